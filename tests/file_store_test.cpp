// The file store: staging with write-behind, publishing without replacing,
// folders made durable whoever made them.
#include "file_store.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/vfs.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;

class FileStore : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("photo-intake-store-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        init_file_store();
    }
    void TearDown() override { fs::remove_all(root); }

    static std::string contents(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // Pages of the file's first `bytes` that are in the page cache.
    static std::size_t cached_pages(const fs::path& p, std::size_t bytes)
    {
        int fd = ::open(p.c_str(), O_RDONLY);
        void* map = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd, 0);
        std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> resident((bytes + page - 1) / page);
        ::mincore(map, bytes, resident.data());
        ::munmap(map, bytes);
        ::close(fd);
        std::size_t n = 0;
        for (auto r : resident)
            n += r & 1;
        return n;
    }
};

TEST_F(FileStore, LargeFileLeavesThePageCacheAsItIsWrittenBack)
{
    StagedFile file;
    file.open(root.string(), false);
    ASSERT_TRUE(file.is_open());
    std::string piece(100 * 1000, 'w');  // network-sized pieces, direct writes
    for (int i = 0; i < 400; ++i) {      // 40 MB
        piece[0] = static_cast<char>(i);
        file.append(piece.data(), piece.size());
    }
    file.finish();
    file.sync();
    ASSERT_TRUE(file.publish(root / "photo.jpg"));
    std::string stored = contents(root / "photo.jpg");
    ASSERT_EQ(stored.size(), 40u * 1000 * 1000);
    for (int i = 0; i < 400; ++i)
        ASSERT_EQ(stored[static_cast<std::size_t>(i) * piece.size()], static_cast<char>(i)) << i;

    struct statfs where {};
    ::statfs(root.c_str(), &where);
    if (where.f_type == TMPFS_MAGIC_NUMBER)
        GTEST_SKIP() << "tmpfs keeps every page in memory";
    // Reading the content back above brought pages in again; stage a second
    // file and look before anything reads it.
    StagedFile second;
    second.open(root.string(), false);
    for (int i = 0; i < 400; ++i)
        second.append(piece.data(), piece.size());
    second.finish();
    second.sync();
    ASSERT_TRUE(second.publish(root / "second.jpg"));
    std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_LT(cached_pages(root / "second.jpg", 40u * 1000 * 1000), 2 * WRITE_BEHIND_STEP / page);
}

TEST_F(FileStore, PublishingNeverReplacesAFile)
{
    StagedFile file;
    file.open(root.string(), false);
    file.append("new", 3);
    file.finish();
    file.sync();
    std::ofstream(root / "taken.jpg") << "old";
    EXPECT_FALSE(file.publish(root / "taken.jpg"));
    EXPECT_EQ(contents(root / "taken.jpg"), "old");
    EXPECT_TRUE(file.publish(root / "free.jpg"));
    EXPECT_EQ(contents(root / "free.jpg"), "new");
    file.discard();
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);  // nothing else left
}

// The digest covers every byte, whether it went straight to the file or was
// gathered first, and only when deduplication asks for it.
TEST_F(FileStore, DigestOfStagedBytesInAnyPieces)
{
    std::string bytes(3 * STAGING_WRITE + 12345, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>(i * 131 + i / 977);
    for (std::size_t piece : {std::size_t(1), std::size_t(4093), STAGING_DIRECT_WRITE, bytes.size()}) {
        SCOPED_TRACE(piece);
        StagedFile file;
        file.open(root.string(), true);
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            file.append(bytes.data() + at, std::min(piece, bytes.size() - at));
        file.finish();
        EXPECT_EQ(file.sha256(), hex_of(sha256(bytes)));
    }
    StagedFile plain;
    plain.open(root.string(), false);
    plain.append("x", 1);
    plain.finish();
    EXPECT_EQ(plain.sha256(), "");
}

TEST_F(FileStore, MovedStagedFileClosesOnce)
{
    std::vector<StagedFile> files;
    for (int i = 0; i < 50; ++i) {  // the vector moves them as it grows
        StagedFile f;
        f.open(root.string(), false);
        f.append("x", 1);
        files.push_back(std::move(f));
    }
    files[0].finish();
    files[0].sync();
    EXPECT_TRUE(files[0].publish(root / "a.jpg"));
    files.clear();
    EXPECT_EQ(contents(root / "a.jpg"), "x");
}

TEST_F(FileStore, EnsureFolderToleratesExistingAndConcurrentCreation)
{
    fs::path deep = fs::path("a") / "b" / "c";
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&] {
            try {
                ensure_folder(root, deep);
            } catch (...) {
                ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(fs::is_directory(root / deep));
    EXPECT_NO_THROW(ensure_folder(root, deep));
    EXPECT_NO_THROW(ensure_folder(root / "new root" / "r", "p"));  // a missing root is made too
    EXPECT_TRUE(fs::is_directory(root / "new root" / "r" / "p"));
}

TEST_F(FileStore, SomethingElseWhereAFolderMustGoIsPermanent)
{
    std::ofstream(root / "file") << "x";
    fs::create_symlink(root / "nowhere", root / "dangling");
    for (const char* inside : {"file/sub", "file", "dangling", "dangling/sub"}) {
        SCOPED_TRACE(inside);
        EXPECT_THROW(ensure_folder(root, inside), NotAFolder);
    }
    EXPECT_FALSE(fs::exists(root / "nowhere"));
}

}  // namespace

namespace {

// Many uploads linking into one folder at once share its syncs; every one
// returns, and a sync that fails fails every caller it was to cover.
TEST(SharedFolderSync, ConcurrentCallersAllReturnAndFailuresReachThem)
{
    fs::path folder = fs::temp_directory_path() / ("photo-intake-shared-sync-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::vector<std::thread> threads;
    std::atomic<int> done{0};
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            for (int j = 0; j < 20; ++j) {
                std::ofstream(folder / ("f" + std::to_string(i) + "-" + std::to_string(j))) << "x";
                sync_folder_shared(folder);
            }
            ++done;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(done.load(), 16);
    fs::remove_all(folder);
    EXPECT_THROW(sync_folder_shared(folder), std::system_error);  // gone: its sync fails
    fs::create_directories(folder);
    EXPECT_NO_THROW(sync_folder_shared(folder));  // a later sync is a new one
    fs::remove_all(folder);
}

}  // namespace

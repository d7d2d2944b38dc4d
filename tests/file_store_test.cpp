// The file store: staging with write-behind, publishing without replacing.
#include "file_store.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class FileStore : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("photo-intake-store-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        UPLOAD_ROOT = root.string();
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
};

TEST_F(FileStore, LargeFileIsWrittenBackAsItArrives)
{
    StagedFile file;
    open_staging(file);
    ASSERT_GE(file.fd, 0);
    const std::string piece(100 * 1000, 'w');  // network-sized pieces, direct writes
    for (int i = 0; i < 400; ++i) {            // 40 MB
        append_staged(file, piece.data(), piece.size());
        ASSERT_EQ(file.write_errno, 0);
        if (file.write_behind) {
            // Never more than two steps (and the piece in hand) not yet known on disk.
            EXPECT_LE(file.written - file.written_back, 2 * WRITE_BEHIND_STEP + piece.size());
        }
    }
    finish_staging(file);
    EXPECT_EQ(file.written, 40u * 1000 * 1000);
    if (file.write_behind) {
        EXPECT_GE(file.written_back, 40u * 1000 * 1000 - 3 * WRITE_BEHIND_STEP);
    }
    sync_staged(file);
    ASSERT_TRUE(publish_staged(file, root / "photo.jpg"));
    EXPECT_EQ(fs::file_size(root / "photo.jpg"), 40u * 1000 * 1000);
    discard_staged(file);
}

TEST_F(FileStore, PublishingNeverReplacesAFile)
{
    StagedFile file;
    open_staging(file);
    append_staged(file, "new", 3);
    finish_staging(file);
    sync_staged(file);
    std::ofstream(root / "taken.jpg") << "old";
    EXPECT_FALSE(publish_staged(file, root / "taken.jpg"));
    EXPECT_EQ(contents(root / "taken.jpg"), "old");
    EXPECT_TRUE(publish_staged(file, root / "free.jpg"));
    EXPECT_EQ(contents(root / "free.jpg"), "new");
    discard_staged(file);
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);  // nothing else left
}

}  // namespace

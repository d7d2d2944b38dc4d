// Resumable uploads on disk: made whole, found while live, held by one
// writer at a time (another asks it to let go), published or removed, and
// expired ones swept.
#include "upload_store.h"

#include "file_store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

class UploadStoreTest : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("photo-intake-uploads-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
    }
    void TearDown() override { fs::remove_all(root); }

    UploadStore store(seconds keep = hours(24), seconds lock_wait = seconds(1)) const
    {
        return UploadStore(root.string(), keep, lock_wait);
    }
    static UploadInfo info(const std::string& device = "dev1", std::uint64_t length = 10)
    {
        return {length, "project cDE=", "p1", device, "ann", "Tab", "a.jpg"};
    }
    // A new upload, made durable and let go of.
    static std::string made(const UploadStore& s, const UploadInfo& i)
    {
        HeldUpload held = std::move(*s.create(i, 1000));
        s.make_durable(held);
        return held.state.id;
    }
    static void append(const UploadStore& s, HeldUpload& held, const std::string& bytes)
    {
        ASSERT_EQ(s.append(held, bytes.data(), bytes.size()), 0);
    }
    std::string read(const UploadStore& s, const std::string& id) const
    {
        std::ifstream in(s.folder() / id / "data", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Sets a file's modification time `age` into the past.
    static void age(const fs::path& path, seconds by)
    {
        fs::last_write_time(path, fs::file_time_type::clock::now() - by);
    }
};

TEST_F(UploadStoreTest, MadeWholeFoundAndHeldByOneWriterAtATime)
{
    UploadStore s = store();
    std::string id = made(s, info());
    EXPECT_TRUE(is_upload_id(id));
    EXPECT_NE(id, made(s, info()));  // ids are never reused

    std::optional<UploadState> found = s.find(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->info.project, "p1");
    EXPECT_EQ(found->info.metadata, "project cDE=");
    EXPECT_EQ(found->offset, 0u);
    EXPECT_GT(found->expires, wall_seconds() + 23 * 3600);
    EXPECT_EQ(s.unfinished_of("dev1"), 2u);
    EXPECT_EQ(s.unfinished_of("dev2"), 0u);

    for (const char* unknown : {"", "0123", "../../etc/passwd", "0123456789abcdef0123456789ABCDEF",
                                "0123456789abcdef0123456789abcdef"})
        EXPECT_FALSE(s.find(unknown)) << unknown;

    std::optional<HeldUpload> held = s.hold(id);
    ASSERT_TRUE(held);
    append(s, *held, "hello");
    s.sync(*held);
    EXPECT_EQ(s.find(id)->offset, 5u);
    append(s, *held, "XYZ");
    s.truncate(*held, 5);  // a chunk taken back
    append(s, *held, "!");
    EXPECT_EQ(read(s, id), "hello!");

    // A second writer asks the first to let go, and gets the upload once it does.
    EXPECT_FALSE(s.asked_to_let_go(id));
    EXPECT_THROW(s.hold(id), std::runtime_error);
    EXPECT_TRUE(s.asked_to_let_go(id));
    std::thread let_go([&] {
        std::this_thread::sleep_for(milliseconds(200));
        held.reset();
    });
    std::optional<HeldUpload> second = s.hold(id);
    let_go.join();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->state.offset, 6u);
    EXPECT_FALSE(s.asked_to_let_go(id));  // the request was for the writer before
}

TEST_F(UploadStoreTest, PublishedUploadKeepsOnlyWhereItsPhotoWent)
{
    UploadStore s = store();
    std::string id = made(s, info("dev1", 5));
    std::optional<HeldUpload> held = s.hold(id);
    append(s, *held, "hello");
    s.sync(*held);
    s.mark_saved(*held, "/photos/p1/photo_1.jpg", false);
    held.reset();

    std::optional<UploadState> done = s.find(id);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->saved_as, "/photos/p1/photo_1.jpg");
    EXPECT_EQ(done->offset, 5u);
    EXPECT_FALSE(s.hold(id));  // nothing more to write
    EXPECT_FALSE(fs::exists(s.folder() / id / "data"));
    EXPECT_EQ(s.unfinished_of("dev1"), 0u);
}

TEST_F(UploadStoreTest, RemovedAndExpiredUploadsAreGone)
{
    UploadStore s = store(hours(1));
    std::string kept = made(s, info()), removed = made(s, info()), stale = made(s, info()),
                stale_done = made(s, info("dev1", 0)), busy = made(s, info());
    s.remove(std::move(*s.hold(removed)));
    EXPECT_FALSE(s.find(removed));
    EXPECT_FALSE(fs::exists(s.folder() / removed));

    std::optional<HeldUpload> done = s.hold(stale_done);
    s.mark_saved(*done, "/photos/x.jpg", false);
    done.reset();
    age(s.folder() / stale / "data", hours(2));
    age(s.folder() / stale_done / "saved.json", hours(2));
    std::optional<HeldUpload> writer = s.hold(busy);  // a writer still at it keeps it
    age(s.folder() / busy / "data", hours(2));
    fs::create_directory(s.folder() / ".0123.new");  // a creation that never finished
    age(s.folder() / ".0123.new", hours(3));

    EXPECT_FALSE(s.find(stale));  // expired is not live, swept or not
    EXPECT_EQ(s.remove_expired(), 2u);
    EXPECT_FALSE(fs::exists(s.folder() / stale));
    EXPECT_FALSE(fs::exists(s.folder() / stale_done));
    EXPECT_FALSE(fs::exists(s.folder() / ".0123.new"));
    EXPECT_TRUE(fs::exists(s.folder() / busy));
    EXPECT_TRUE(s.find(kept));
    EXPECT_EQ(s.unfinished(), 2u);  // kept and busy
}

}  // namespace

// The photo index: what an entry vouches for after every way a crash or an
// operator can leave it, twins waiting on its lock, and expiry.
#include "dedup_index.h"
#include "digest.h"
#include "file_store.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Each test works on real files under a root of its own: it writes photo files, claims identities
// through IndexClaim and then damages or ages the entry files directly. A new claim on the same
// identity shows what the index still believes, because nothing but the files on disk links one
// claim to the next.
class DedupIndex : public ::testing::Test {
protected:
    fs::path root;
    PhotoIndex index;
    void SetUp() override
    {
        // The process id keeps test programs running at the same time apart. Tests in one process
        // share the path, so it is cleared before use, which also removes what a killed run left
        // behind.
        root = fs::temp_directory_path() / ("photo-intake-index-" + std::to_string(::getpid()));
        fs::remove_all(root);
        fs::create_directories(root);
        // The 30 is the retention in days, so an entry dated 31 days back counts as expired below.
        index = PhotoIndex{root.string(), 30};
        init_file_store();
    }
    void TearDown() override { fs::remove_all(root); }

    void write(const fs::path& relative, const std::string& bytes)
    {
        fs::create_directories((root / relative).parent_path());
        // An existing file is truncated, so the same helper also rewrites a photo. The temporary
        // stream closes at the end of the statement, so the bytes are in the file when the helper
        // returns.
        std::ofstream(root / relative, std::ios::binary) << bytes;
    }
    static PhotoIdentity identity(const std::string& bytes, const std::string& device = "cam-1")
    {
        // Size and hash both come from the bytes, so two calls with the same bytes and device name
        // the same photo, and other bytes give an unrelated entry.
        return {"site", device, bytes.size(), hex_of(sha256(bytes))};
    }
    static void backdate(const fs::path& path, int days)
    {
        // The first element is the access time and the second the modification time; both are set
        // to the same moment, the given number of days before now.
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= days * 86400L;
        times[1] = times[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
};

TEST_F(DedupIndex, KeysDifferInEveryField)
{
    PhotoIdentity base{"site", "cam-1", 5, std::string(64, 'a')};
    // The set keeps the key of each variant, so a variant must differ from the earlier variants as
    // well as from the base. The last one joins to the same text as the base, "site" + "cam-1"
    // against "sitecam-1" + "", so plain concatenation would fail here.
    std::set<std::string> keys{identity_key(base)};
    for (auto change : std::vector<std::function<void(PhotoIdentity&)>>{
             [](PhotoIdentity& i) { i.project_folder = "site2"; }, [](PhotoIdentity& i) { i.device_id = "cam-2"; },
             [](PhotoIdentity& i) { i.size = 6; }, [](PhotoIdentity& i) { i.sha256 = std::string(64, 'b'); },
             // fields cannot run into one another
             [](PhotoIdentity& i) { i.project_folder = "sitecam-1"; i.device_id = ""; }}) {
        PhotoIdentity other = base;
        change(other);
        EXPECT_TRUE(keys.insert(identity_key(other)).second);
    }
    EXPECT_EQ(identity_key(base).size(), 64u);
    EXPECT_EQ(entry_path(index, base), root / INDEX_FOLDER / identity_key(base).substr(0, 2) / identity_key(base));
}

// What an entry leads to after each state a crash or an operator leaves.
TEST_F(DedupIndex, EntryVouchesOnlyForThePhotoWithTheseBytes)
{
    // Both texts are 23 characters long and differ only in the last one, so the size cannot tell
    // them apart and only the hash can.
    const std::string bytes = "JPEG bytes of one photo", other = "JPEG bytes of one phot0";
    const fs::path photo = "site/2026-12-16_cam-1/photo_1.jpg";
    struct Case {
        const char* name;
        std::function<void()> prepare;  // after the photo is stored and noted
        bool found;
    };
    const Case cases[] = {
        {"stored and noted", [] {}, true},
        {"photo deleted", [&] { fs::remove(root / photo); }, false},
        {"photo moved", [&] { fs::rename(root / photo, root / "site/elsewhere.jpg"); }, false},
        {"photo rewritten with other bytes", [&] { write(photo, other); }, false},
        {"photo replaced by a link", [&] { fs::remove(root / photo); fs::create_symlink("/etc/hostname", root / photo); }, false},
        {"noted pending, then killed after the link", [&] {
             // The claim is a temporary that ends with the statement and gives up its lock there.
             // A named claim living longer would make the lookup after prepare() time out.
             IndexClaim(index, identity(bytes), seconds(1)).note_pending(photo);
         }, true},
        {"noted pending, killed before the link", [&] {
             // This replaces the entry for photo_1.jpg with a name that was never written. The
             // lookup finds nothing although photo_1.jpg is still in place, since only the named
             // path is tried.
             IndexClaim(index, identity(bytes), seconds(1)).note_pending("site/2026-12-16_cam-1/photo_2.jpg");
         }, false},
        {"entry cut short", [&] { fs::resize_file(entry_path(index, identity(bytes)), 40); }, false},
        {"entry emptied", [&] { fs::resize_file(entry_path(index, identity(bytes)), 0); }, false},
        {"entry names a path that climbs out (even back in)", [&] {
             // The path leads back to the very photo that was stored, with the right bytes, so
             // only its form can be the reason for turning it down.
             IndexClaim(index, identity(bytes), seconds(1)).note_pending(".." / root.filename() / photo);
         }, false},
        {"entry older than the retention", [&] { backdate(entry_path(index, identity(bytes)), 31); }, false},
        {"entry copied from another device's", [&] {
             fs::create_directories(entry_path(index, identity(bytes, "cam-2")).parent_path());
             fs::copy_file(entry_path(index, identity(bytes)), entry_path(index, identity(bytes, "cam-2")),
                           fs::copy_options::overwrite_existing);
             fs::remove(entry_path(index, identity(bytes)));
         }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty store, so no case depends on the damage done by the one
        // before it.
        fs::remove_all(root);
        fs::create_directories(root);
        write(photo, bytes);
        {
            IndexClaim claim(index, identity(bytes), seconds(1));
            // The photo is already on disk here, yet nothing is found: a claim goes by the entry
            // and does not search the store.
            EXPECT_EQ(claim.earlier_photo(), std::nullopt);
            claim.note_pending(photo);
            EXPECT_TRUE(claim.note_stored(photo));
        }
        c.prepare();
        auto found = IndexClaim(index, identity(bytes), seconds(1)).earlier_photo();
        EXPECT_EQ(found.has_value(), c.found);
        if (c.found) {
            EXPECT_EQ(*found, photo);
        }
    }
}

TEST_F(DedupIndex, CheckedPendingEntryBecomesStored)
{
    const std::string bytes = "photo";
    write("site/p.jpg", bytes);
    // Pending with the photo in place is the state after a kill between storing the photo and
    // note_stored(). The next lookup checks the bytes and records the result, which the entry's
    // text shows afterwards.
    IndexClaim(index, identity(bytes), seconds(1)).note_pending("site/p.jpg");
    EXPECT_EQ(IndexClaim(index, identity(bytes), seconds(1)).earlier_photo(), fs::path("site/p.jpg"));
    std::ifstream entry(entry_path(index, identity(bytes)));
    std::string text((std::istreambuf_iterator<char>(entry)), {});
    EXPECT_NE(text.find("\"state\":\"stored\""), std::string::npos) << text;
}

TEST_F(DedupIndex, TwinWaitsForTheClaimAndTimesOut)
{
    const std::string bytes = "twin";
    // Held by pointer so that the test can release the lock in the middle, with reset().
    auto first = std::make_unique<IndexClaim>(index, identity(bytes), seconds(1));
    auto started = steady_clock::now();
    EXPECT_THROW(IndexClaim(index, identity(bytes), seconds(1)), std::runtime_error);
    // The lower bound shows that the second claim waited for its second instead of failing at
    // once; 900 ms leaves some room for timer rounding.
    EXPECT_GE(steady_clock::now() - started, milliseconds(900));
    // Another identity is not held up meanwhile.
    EXPECT_NO_THROW(IndexClaim(index, identity("other"), seconds(1)));

    write("site/t.jpg", bytes);
    auto twin = std::async(std::launch::async, [&] { return IndexClaim(index, identity(bytes), seconds(5)).earlier_photo(); });
    // Gives the twin time to reach the lock, so that it normally waits there while the entry is
    // still being written.
    std::this_thread::sleep_for(milliseconds(200));
    first->note_pending("site/t.jpg");
    first->note_stored("site/t.jpg");
    // Must come before twin.get(): with the lock still held, the twin would run out its five
    // seconds and get() would rethrow its error.
    first.reset();
    EXPECT_EQ(twin.get(), fs::path("site/t.jpg"));
}

// Something else where an entry must go fails the upload (500) without
// blocking or touching it.
TEST_F(DedupIndex, EntryThatIsNoFileIsAnError)
{
    // The bytes serve only to give three different keys, hence three separate entry paths.
    const PhotoIdentity fifo = identity("fifo"), folder = identity("folder"), link = identity("link");
    for (const auto& id : {fifo, folder, link})
        fs::create_directories(entry_path(index, id).parent_path());
    // Opening a FIFO normally blocks until the other end is opened, so a plain open would hang
    // here.
    ASSERT_EQ(::mkfifo(entry_path(index, fifo).c_str(), 0644), 0);
    fs::create_directory(entry_path(index, folder));
    fs::create_symlink("/etc/hostname", entry_path(index, link));
    for (const auto& id : {fifo, folder, link}) {
        auto started = steady_clock::now();
        EXPECT_ANY_THROW(IndexClaim(index, id, seconds(5)));
        // Well below the five seconds allowed for the lock: a wrong file type must fail at once
        // and not be retried like a busy lock.
        EXPECT_LT(steady_clock::now() - started, seconds(1));
    }
}

TEST_F(DedupIndex, SweepRemovesExpiredEntriesOnly)
{
    index.keep_days = 2;
    const PhotoIdentity old_one = identity("old"), fresh = identity("fresh"), held = identity("held");
    // No photo is ever written at site/x.jpg. That the fresh entry survives shows that the sweep
    // goes by age and does not check photos.
    for (const auto& id : {old_one, fresh, held})
        IndexClaim(index, id, seconds(1)).note_pending("site/x.jpg");
    // Backdating has to follow note_pending(), since writing the entry sets its time to now. Three
    // days is past the two kept.
    backdate(entry_path(index, old_one), 3);
    backdate(entry_path(index, held), 3);
    // It lies in the same folder as the expired entry, so the sweep does come across it. It is old
    // enough to expire too, and only its name, which is no key, sets it apart.
    fs::path stranger = entry_path(index, old_one).parent_path() / "notes.txt";
    write(stranger.lexically_relative(root), "an operator's file");
    backdate(stranger, 30);

    std::size_t removed = 0;
    {
        // This entry is as old as the one that gets removed, so the claim alone is what keeps it.
        IndexClaim holding(index, held, seconds(1));  // an upload is deciding on it right now
        for (unsigned part = 0; part < 256; ++part)
            removed += sweep_index_part(index, part);
    }
    EXPECT_EQ(removed, 1u);
    EXPECT_FALSE(fs::exists(entry_path(index, old_one)));
    EXPECT_TRUE(fs::exists(entry_path(index, fresh)));
    EXPECT_TRUE(fs::exists(entry_path(index, held)));
    EXPECT_TRUE(fs::exists(stranger));
    // An empty index, or none at all, is nothing to sweep.
    fs::remove_all(root / INDEX_FOLDER);
    EXPECT_EQ(sweep_index_part(index, 0), 0u);
}

}  // namespace

// The webhook outbox on disk: what a run leaves unsettled comes back after a
// restart with its ids, settled journals go, a cut-short tail is passed
// over, the size is capped, dead letters last and go back, and another
// instance's outbox is taken over only once it has been unattended.
#include "outbox.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

class OutboxTest : public ::testing::Test {
protected:
    fs::path root;
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("photo-intake-outbox-" + std::to_string(::getpid()));
        fs::remove_all(root);
    }
    void TearDown() override { fs::remove_all(root); }

    std::unique_ptr<Outbox> outbox(const std::string& instance, std::uint64_t max = 16 << 20,
                                   milliseconds takeover = milliseconds(0)) const
    {
        auto box = std::make_unique<Outbox>(root, instance, max, takeover);
        box->open();
        return box;
    }
    static OutboxRecord record(const std::string& id, std::size_t body = 100)
    {
        return {id, "http://127.0.0.1:9/hook", std::string(body, 'x'), 1.5};
    }
    static std::set<std::string> ids(const std::vector<OutboxEntry>& entries)
    {
        std::set<std::string> out;
        for (const auto& e : entries)
            out.insert(e.record.id);
        return out;
    }
    std::size_t journals(const std::string& instance) const
    {
        std::size_t n = 0;
        for (const auto& e : fs::directory_iterator(root / OUTBOX_FOLDER / instance))
            n += e.path().extension() == ".log";
        return n;
    }
};

TEST_F(OutboxTest, UnsettledRecordsComeBackAfterARestartWithTheirIdsAndBodies)
{
    {
        auto box = outbox("a");
        auto first = box->append({record("m1"), record("m2")});
        ASSERT_TRUE(first);
        auto second = box->append({record("m3", 5000)});
        ASSERT_TRUE(second);
        box->delivered((*first)[0]);
        box->dead_letter((*first)[1], "HTTP 410");
        EXPECT_TRUE(box->take_loaded().empty());
    }  // as a crash leaves it: nothing else written
    auto box = outbox("a");
    std::vector<OutboxEntry> loaded = box->take_loaded();
    ASSERT_EQ(ids(loaded), std::set<std::string>{"m3"});
    EXPECT_EQ(loaded[0].record.body, std::string(5000, 'x'));
    EXPECT_EQ(loaded[0].record.hook, "http://127.0.0.1:9/hook");
    ASSERT_EQ(box->dead_letters().size(), 1u);
    EXPECT_EQ(box->dead_letters()[0].reason, "HTTP 410");

    // Settled, the old journal goes; only this run's own is left.
    box->delivered(loaded[0]);
    EXPECT_EQ(journals("a"), 1u);
    loaded.clear();
    box.reset();
    box = outbox("a");
    EXPECT_TRUE(box->take_loaded().empty());
    EXPECT_EQ(journals("a"), 1u);
}

TEST_F(OutboxTest, ACutShortTailIsPassedOverAndTheRecordsBeforeItKept)
{
    fs::path journal;
    {
        auto box = outbox("a");
        ASSERT_TRUE(box->append({record("m1")}));
        for (const auto& e : fs::directory_iterator(box->folder()))
            if (e.path().extension() == ".log")
                journal = e.path();
    }
    // A second record cut off before its line end, as a crash mid-write
    // leaves it (that upload was never answered).
    std::string bytes;
    {
        std::ifstream in(journal, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t end = bytes.find('\n') + 1;
    std::string partial = R"({"id":"m2","hook":"http://127.0.0.1:9/hook","at":1,"bo)";
    int fd = ::open(journal.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, partial.data(), partial.size(), static_cast<off_t>(end)), static_cast<ssize_t>(partial.size()));
    ::close(fd);
    auto box = outbox("a");
    EXPECT_EQ(ids(box->take_loaded()), std::set<std::string>{"m1"});
}

TEST_F(OutboxTest, AFullOutboxRefusesNewRecordsAndTakesThemAgainOnceDelivered)
{
    auto box = outbox("a", 4 << 20);  // four journals of 1 MiB
    std::vector<OutboxEntry> kept;
    std::size_t appended = 0;
    for (int i = 0; i < 200; ++i) {
        auto entries = box->append({record("m" + std::to_string(i), 60000)});
        if (!entries)
            break;
        ++appended;
        kept.insert(kept.end(), entries->begin(), entries->end());
    }
    EXPECT_GT(appended, 40u);
    EXPECT_LT(appended, 80u);
    EXPECT_LE(box->bytes_on_disk(), 4u << 20);
    EXPECT_FALSE(box->append({record("late", 60000)}));
    for (const auto& e : kept)
        box->delivered(e);
    kept.clear();
    EXPECT_TRUE(box->append({record("late", 60000)}));
}

TEST_F(OutboxTest, DeadLettersGoBackWithTheirIdsAndStayOutOnceRedelivered)
{
    auto box = outbox("a");
    auto entries = box->append({record("m1"), record("m2")});
    ASSERT_TRUE(entries);
    box->dead_letter((*entries)[0], "HTTP 410");
    box->dead_letter((*entries)[1], "HTTP 404");
    std::vector<OutboxEntry> again = box->redeliver({"m2", "unknown"}, false);
    ASSERT_EQ(ids(again), std::set<std::string>{"m2"});
    ASSERT_EQ(box->dead_letters().size(), 1u);
    EXPECT_EQ(box->dead_letters()[0].record.id, "m1");
    again.clear();
    entries.reset();
    box.reset();
    // After a restart: m2 is pending again (not yet delivered), m1 still dead.
    box = outbox("a");
    EXPECT_EQ(ids(box->take_loaded()), std::set<std::string>{"m2"});
    ASSERT_EQ(box->dead_letters().size(), 1u);
    EXPECT_EQ(ids(box->redeliver({}, true)), std::set<std::string>{"m1"});
    EXPECT_TRUE(box->dead_letters().empty());
}

TEST_F(OutboxTest, AnotherInstancesOutboxIsTakenOverOnlyWhileNobodyAttendsIt)
{
    {
        auto a = outbox("a");
        ASSERT_TRUE(a->append({record("a1"), record("a2")}));
    }
    auto b = outbox("b", 16 << 20, milliseconds(200));
    // Free, but not yet for the takeover time.
    b->look_around();
    EXPECT_TRUE(b->take_loaded().empty());
    // "a" comes back: its own run takes its journals, b never does.
    {
        auto a = outbox("a");
        std::vector<OutboxEntry> own = a->take_loaded();
        EXPECT_EQ(ids(own), (std::set<std::string>{"a1", "a2"}));
        std::this_thread::sleep_for(milliseconds(300));
        b->look_around();
        b->look_around();
        EXPECT_TRUE(b->take_loaded().empty());
    }
    // "a" gone for good: after the takeover time b delivers what it left.
    b->look_around();
    std::this_thread::sleep_for(milliseconds(300));
    b->look_around();
    std::vector<OutboxEntry> taken = b->take_loaded();
    ASSERT_EQ(ids(taken), (std::set<std::string>{"a1", "a2"}));
    for (const auto& e : taken)
        b->delivered(e);
    taken.clear();
    EXPECT_EQ(journals("a"), 0u);
    // Nothing is taken twice.
    std::this_thread::sleep_for(milliseconds(300));
    b->look_around();
    b->look_around();
    EXPECT_TRUE(b->take_loaded().empty());
}

}  // namespace

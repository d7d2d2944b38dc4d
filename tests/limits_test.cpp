// max_photo_bytes and min_free_bytes against the real executable, on a
// small tmpfs store (root only; skipped otherwise).
#include "http_client.h"
#include "refusal.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

constexpr std::size_t MiB = 1024 * 1024;

class Limits : public ::testing::Test {
protected:
    static inline StoreService s;
    static inline bool mounted = false, started = false, ready = false;
    // Started by the first test, as ServiceSuite does (a failure in
    // SetUpTestSuite would only mark the tests skipped).
    static void start_suite()
    {
        s = start_with_store("limits", false, R"({"max_photo_bytes": 2097152, "min_free_bytes": 3145728})");
        mounted = ::mount("tmpfs", s.root.c_str(), "tmpfs", 0, "size=8m") == 0;
        ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
        ready = true;
    }
    static void TearDownTestSuite()
    {
        if (!started)
            return;
        EXPECT_EQ(s.service.stop(SIGTERM), 0);
        if (mounted)
            ::umount(s.root.c_str());
        fs::remove_all(s.base);
    }
    void SetUp() override
    {
        if (!started) {
            started = true;
            start_suite();
        }
        ASSERT_TRUE(ready) << "the suite's service did not start";
        if (!mounted)
            GTEST_SKIP() << "cannot mount a tmpfs here";
        for (auto& e : fs::directory_iterator(s.root))
            fs::remove_all(e.path());
        fs::remove(s.base / "app" / "users.json");
    }

    static std::string chunked(const std::string& body) { return chunked_request(body, 65536); }
    static std::string photo_body(std::size_t size)
    {
        return multipart_body({{"project", "P"}, {"device_id", "lim"}, {"file", std::string(size, 'p'), "a.jpg"}});
    }
    static void expect_nothing_kept()
    {
        EXPECT_EQ(files_below(s.root), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(s.base / "app" / "users.json")) << "recorded a device";
        EXPECT_TRUE(eventually([] {
            auto space = fs::space(s.root);
            return space.available + 64 * 1024 >= space.capacity - filler_bytes;
        })) << "staged bytes still held";
        EXPECT_EQ(get(s.port, "/health").status, 200);
    }
    static inline std::uintmax_t filler_bytes = 0;
};

// Sends only the head and reads the answer: it must come without the body.
HttpReply head_only(int port, std::size_t length)
{
    return send_request(port,
                        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZb0undary\r\n"
                        "Content-Length: " + std::to_string(length) + "\r\n\r\n",
                        {}, microseconds(0), seconds(5));
}

TEST_F(Limits, PhotoTooLarge)
{
    HttpReply r = head_only(s.port, 2 * MiB + 2 * MiB + 1);
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_text(Refusal::photo_too_large));
    expect_nothing_kept();
    // Written where an operator looks, with the sizes.
    EXPECT_TRUE(eventually([&] {
        return s.service.err().find("photo-intake: 413 POST /upload: photo too large; Content-Length " +
                                    std::to_string(4 * MiB + 1) + "; max_photo_bytes " + std::to_string(2 * MiB)) !=
               std::string::npos;
    })) << s.service.err();

    r = send_request(s.port, chunked(photo_body(2 * MiB + 1)));  // no length: found while it streams
    EXPECT_EQ(r.status, 413) << r.body;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_text(Refusal::photo_too_large));
    expect_nothing_kept();

    std::string body = photo_body(2 * MiB + 1);  // a length within the allowance that hides it
    r = send_request(s.port, "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                             "multipart/form-data; boundary=XyZb0undary\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 413) << r.body;
    expect_nothing_kept();

    r = send_request(s.port, multipart_request({{"project", "P"}, {"device_id", "lim"}, {"file", std::string(2 * MiB, 'p'), "a.jpg"}}));
    EXPECT_EQ(r.status, 200) << r.body;  // exactly the limit
}

// Every file part counts toward the limit, not only the one kept as the
// photo: a body without a length cannot carry megabytes past it in another
// part.
TEST_F(Limits, EveryFilePartCountsTowardTheLimit)
{
    auto body_with_extra = [](std::size_t extra) {
        return multipart_body({{"project", "P"}, {"device_id", "lim"}, {"file", std::string(50000, 'p'), "a.jpg"},
                               {"other", std::string(extra, 'o'), "b.bin"}});
    };
    HttpReply r = send_request(s.port, chunked(body_with_extra(MiB + MiB / 2)));
    EXPECT_EQ(r.status, 200) << r.body;  // both parts together within the limit
    for (auto& e : fs::directory_iterator(s.root))
        fs::remove_all(e.path());
    fs::remove(s.base / "app" / "users.json");

    r = send_request(s.port, chunked(body_with_extra(2 * MiB + MiB / 2)));
    ASSERT_EQ(r.status, 413) << r.body << s.service.err();
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_text(Refusal::photo_too_large));
    expect_nothing_kept();

    // Past the limit and the allowance the body is not read to its end.
    r = send_request(s.port, chunked(body_with_extra(12 * MiB)), {}, microseconds(0), seconds(10));
    EXPECT_NE(r.status, 200) << r.body;
    expect_nothing_kept();
}

TEST_F(Limits, FreeSpaceReserve)
{
    // 8 MiB less 4.5 MiB of filler: 3.5 MiB free, 3 MiB of it reserved; the
    // reserve is checked after each MiB of a photo.
    filler_bytes = 4 * MiB + MiB / 2;
    write_file(s.root / ".filler", std::string(filler_bytes, 'f'));
    double no_space = metric(s.port, "photo_intake_upload_refusals_total{reason=\"no_space\"}");
    HttpReply r = head_only(s.port, MiB);
    EXPECT_EQ(r.status, 507);
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), refusal_text(Refusal::no_space));
    EXPECT_TRUE(eventually([&] { return s.service.err().find("photo-intake: 507 POST /upload: not enough free space") !=
                                        std::string::npos; }))
        << s.service.err();
    EXPECT_NE(s.service.err().find("bytes free, min_free_bytes " + std::to_string(3 * MiB)), std::string::npos);
    EXPECT_EQ(metric(s.port, "photo_intake_upload_refusals_total{reason=\"no_space\"}"), no_space + 1);

    r = send_request(s.port, chunked(photo_body(MiB + MiB / 2)));  // no length: the reserve is checked as it streams
    EXPECT_EQ(r.status, 507) << r.body;
    fs::remove(s.root / ".filler");
    filler_bytes = 0;
    expect_nothing_kept();

    r = send_request(s.port, chunked(photo_body(MiB + MiB / 2)));
    EXPECT_EQ(r.status, 200) << r.body;
}

}  // namespace

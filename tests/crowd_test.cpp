// Crowds against the real executable: hundreds of slow uploads at once while
// the store waits on a lock or stalls, more connections than max_connections,
// and the stop with uploads in flight. What each upload hears is checked, and
// what the store holds after.
#include "dedup_index.h"
#include "digest.h"
#include "http_client.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

// One upload sent as a device on a poor link does: the head, then the body
// in `pieces` slices `gap` apart, reading the answer as soon as one comes
// (a refusal before the body is heard, not written over).
struct SlowUpload {
    int status = 0;              // 0: refused at connect, reset, or closed without an answer
    bool connected = false;
    std::string body;             // the answer's body
    std::map<std::string, std::string> headers;
};

SlowUpload slow_upload(int port, const std::string& request, std::size_t head_bytes, int pieces, milliseconds gap,
                       milliseconds timeout = seconds(90))
{
    SlowUpload out;
    int fd = connect_loopback(port);
    if (fd < 0)
        return out;
    out.connected = true;
    std::string reply;
    auto read_some = [&](int wait_ms) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, wait_ms) <= 0)
            return true;
        char buffer[4096];
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        reply.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t body = request.size() - head_bytes;
    std::size_t sent = 0;
    bool open = true;
    for (int i = 0; i <= pieces && open && reply.empty(); ++i) {
        std::size_t until = head_bytes + body * static_cast<std::size_t>(i) / static_cast<std::size_t>(pieces);
        if (until > sent && ::send(fd, request.data() + sent, until - sent, MSG_NOSIGNAL) < 0)
            break;
        sent = std::max(sent, until);
        if (i < pieces)
            open = read_some(static_cast<int>(gap.count()));
    }
    auto deadline = steady_clock::now() + timeout;
    while (open && steady_clock::now() < deadline && reply.find("\r\n\r\n") == std::string::npos)
        open = read_some(100);
    // The rest of the answer's body, which is short.
    if (std::size_t end = reply.find("\r\n\r\n"); end != std::string::npos) {
        std::size_t length = 0;
        std::string lower = reply.substr(0, end);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (std::size_t at = lower.find("content-length:"); at != std::string::npos)
            length = std::stoul(lower.substr(at + 15));
        while (open && reply.size() < end + 4 + length && steady_clock::now() < deadline)
            open = read_some(100);
        if (reply.starts_with("HTTP/1.1 "))
            out.status = std::atoi(reply.c_str() + 9);
        out.body = reply.substr(end + 4);
        std::size_t line = reply.find("\r\n");
        while (line < end) {
            std::size_t next = reply.find("\r\n", line + 2);
            std::string field = lower.substr(line + 2, next - line - 2);
            if (std::size_t colon = field.find(':'); colon != std::string::npos)
                out.headers[field.substr(0, colon)] = reply.substr(line + 2 + colon + 2, next - line - 2 - colon - 2);
            line = next;
        }
    }
    ::close(fd);
    return out;
}

// A whole upload request and the length of its head.
std::pair<std::string, std::size_t> upload_request(const std::string& device, const std::string& photo)
{
    std::string request = multipart_request({{"project", "crowd"}, {"device_id", device}, {"file", photo, "a.jpg"}});
    return {request, request.find("\r\n\r\n") + 4};
}

std::string photo_bytes(int seed, std::size_t size)
{
    std::string bytes(size, '\0');
    unsigned x = 2166136261u ^ static_cast<unsigned>(seed);
    for (char& c : bytes) {
        x = x * 16777619u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return bytes;
}

// The photos below the store (not the index or staging leftovers).
std::vector<fs::path> stored_photos(const fs::path& root)
{
    std::vector<fs::path> out;
    for (const std::string& relative : photos_below(root))
        out.push_back(root / relative);
    return out;
}

double seconds_since(steady_clock::time_point t) { return duration<double>(steady_clock::now() - t).count(); }

// The service's own process below a wrapper (strace) that started it.
pid_t child_of(pid_t parent)
{
    std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
    pid_t child = -1;
    in >> child;
    return child;
}

}  // namespace

// Several hundred slow uploads of one photo by one device all wait for the
// photo's index entry, which another process holds locked. Meanwhile
// /health and another device's upload are answered at once (the bound is
// generous: it is a check of liveness, not of speed); once the lock goes,
// every waiting upload ends 200 with the one stored photo.
TEST(Crowd, ALockHeldElsewhereDelaysOnlyTheUploadsThatNeedIt)
{
    StoreService s = start_with_store(
        "crowd-lock", false, R"({"deduplicate": true, "registry_lock_timeout_seconds": 120, "idle_timeout_seconds": 120})");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    const std::string photo = photo_bytes(1, 64 * 1024);
    const std::string device = "twin";

    // The entry's name, as the index makes it, and its lock taken here.
    fs::path entry = entry_path(PhotoIndex{s.root.string(), 30},
                                PhotoIdentity{"crowd", device, photo.size(), hex_of(sha256(photo))});
    fs::create_directories(entry.parent_path());
    int held = ::open(entry.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &lock), 0);

    constexpr int TWINS = 300;
    auto [request, head] = upload_request(device, photo);
    std::vector<SlowUpload> twins(TWINS);
    std::mutex twins_mutex;  // a twin may end while the others are looked at
    std::vector<std::thread> threads;
    for (int i = 0; i < TWINS; ++i)
        threads.emplace_back([&, i] {
            SlowUpload done = slow_upload(s.port, request, head, 4, milliseconds(100));
            std::lock_guard guard(twins_mutex);
            twins[static_cast<std::size_t>(i)] = std::move(done);
        });
    // Every twin's body is in (the watch shows each waiting in its handler).
    ASSERT_TRUE(eventually([&] { return metric(s.port, "photo_intake_uploads_in_flight") >= TWINS; }, seconds(60)))
        << metric(s.port, "photo_intake_uploads_in_flight");
    std::this_thread::sleep_for(seconds(1));  // and past their last piece

    auto t0 = steady_clock::now();
    EXPECT_EQ(get(s.port, "/health").status, 200);
    EXPECT_LT(seconds_since(t0), 5.0) << "/health waited behind the lock";
    t0 = steady_clock::now();
    EXPECT_EQ(get(s.port, "/ready").status, 200);
    EXPECT_LT(seconds_since(t0), 5.0) << "/ready waited behind the lock";
    t0 = steady_clock::now();
    auto [other, other_head] = upload_request("another", photo_bytes(2, 64 * 1024));
    SlowUpload answered = slow_upload(s.port, other, other_head, 1, milliseconds(0), seconds(30));
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_LT(seconds_since(t0), 5.0) << "another device's upload waited behind the lock";
    {
        std::lock_guard guard(twins_mutex);
        for (const SlowUpload& twin : twins)
            EXPECT_EQ(twin.status, 0) << "answered while the lock was held: " << twin.body;
    }

    ::close(held);  // the lock goes
    for (std::thread& thread : threads)
        thread.join();
    std::set<std::string> saved;
    for (const SlowUpload& twin : twins) {
        EXPECT_EQ(twin.status, 200) << twin.body;
        if (twin.status == 200)
            saved.insert(json::parse(twin.body).value("saved_as", ""));
    }
    EXPECT_EQ(saved.size(), 1u) << "twins stored apart";
    EXPECT_EQ(stored_photos(s.root).size(), 2u);
    ::kill(s.service.pid, SIGTERM);
    EXPECT_EQ(s.service.wait_exit(seconds(40)), 0) << s.service.err();
}

// More devices than max_connections at once: the ones beyond wait in the
// listen backlog or hear 503 with Retry-After before their body; none is
// reset, and every 200 is a photo stored whole.
TEST(Crowd, ConnectionsOverTheLimitAreAnsweredNeverReset)
{
    StoreService s = start_with_store("crowd-limit", false, R"({"max_connections": 20})");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    constexpr int DEVICES = 600;  // more than a fixed table of 512 would take, too
    std::vector<SlowUpload> uploads(DEVICES);
    std::vector<std::thread> threads;
    for (int i = 0; i < DEVICES; ++i)
        threads.emplace_back([&, i] {
            auto [request, head] = upload_request("d" + std::to_string(i), photo_bytes(i, 32 * 1024));
            uploads[static_cast<std::size_t>(i)] = slow_upload(s.port, request, head, 5, milliseconds(100));
        });
    for (std::thread& thread : threads)
        thread.join();
    int ok = 0, busy = 0;
    for (const SlowUpload& u : uploads) {
        EXPECT_TRUE(u.status == 200 || u.status == 503) << u.status << " " << u.body;
        if (u.status == 503) {
            ++busy;
            EXPECT_EQ(u.headers.count("retry-after") ? u.headers.at("retry-after") : "", "5");
            EXPECT_FALSE(json::parse(u.body).value("error", "").empty()) << u.body;
        }
        ok += u.status == 200;
    }
    EXPECT_GT(ok, 20);
    EXPECT_EQ(ok + busy, DEVICES) << "some connection was reset or never answered";
    std::vector<fs::path> photos = stored_photos(s.root);
    EXPECT_EQ(static_cast<int>(photos.size()), ok);
    for (const fs::path& photo : photos)
        EXPECT_EQ(fs::file_size(photo), 32u * 1024);
    ::kill(s.service.pid, SIGTERM);
    EXPECT_EQ(s.service.wait_exit(seconds(40)), 0) << s.service.err();
}

// The stop with a few hundred uploads in flight: each ends 200, or is
// refused before its body (its connection refused, or 503 at the head);
// nothing answered is lost and nothing half-stored is left.
TEST(Crowd, TheStopWithUploadsInFlightLeavesNothingHalfStored)
{
    StoreService s = start_with_store("crowd-stop", false, R"({"stop_grace_seconds": 30})");
    ASSERT_TRUE(s.service.wait_ready()) << s.service.err();
    constexpr int DEVICES = 300;
    constexpr std::size_t SIZE = 48 * 1024;
    std::vector<SlowUpload> uploads(DEVICES);
    std::vector<std::thread> threads;
    for (int i = 0; i < DEVICES; ++i)
        threads.emplace_back([&, i] {
            // Spread over a second and a half, the stop in the middle.
            std::this_thread::sleep_for(milliseconds(5 * i));
            auto [request, head] = upload_request("d" + std::to_string(i), photo_bytes(i, SIZE));
            uploads[static_cast<std::size_t>(i)] = slow_upload(s.port, request, head, 10, milliseconds(100));
        });
    std::this_thread::sleep_for(milliseconds(750));
    ::kill(s.service.pid, SIGTERM);
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(s.service.wait_exit(seconds(40)), 0) << s.service.err();
    int ok = 0;
    std::set<std::string> saved;
    for (const SlowUpload& u : uploads) {
        if (u.status == 200) {
            ++ok;
            saved.insert(json::parse(u.body).value("saved_as", ""));
        } else if (u.connected) {
            EXPECT_EQ(u.status, 503) << "neither stored nor refused before its body: " << u.body;
        }
    }
    EXPECT_GT(ok, 0);
    std::vector<fs::path> photos = stored_photos(s.root);
    EXPECT_EQ(static_cast<int>(photos.size()), ok);
    for (const fs::path& photo : photos) {
        EXPECT_EQ(fs::file_size(photo), SIZE) << photo;
        EXPECT_TRUE(saved.count(photo.string())) << "stored but not answered: " << photo;
    }
}

// The service's own stall is not the client's silence: with openat in the
// upload root delayed past the idle timeout (strace's fault injection), an
// upload whose client sent every byte long ago is answered 200 once the
// store returns, small or large.
TEST(StoreStall, AnUploadSentWholeIsAnsweredAfterTheStoreReturns)
{
    if (run_command("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    fs::path base = fresh_folder("store-stall");
    fs::path root = base / "store";
    fs::create_directories(root);
    int port = free_port();
    std::string config = json{{"upload_root", root.string()}, {"port", port}, {"idle_timeout_seconds", 2}}.dump();
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // LeakSanitizer cannot run under ptrace
    Service service = start_service(base / "app", config.c_str(), base, port, false, {}, -1,
                                    {"strace", "-f", "-qq", "-o", "/dev/null", "-P", root.string(), "-e",
                                     "trace=openat", "-e", "inject=openat:delay_enter=4000000"});
    ::unsetenv("ASAN_OPTIONS");
    service.remove_when_done = base;
    ASSERT_TRUE(service.wait_ready(seconds(30))) << service.err();

    const std::size_t sizes[] = {50 * 1000, 300 * 1000, 1000 * 1000};
    std::vector<SlowUpload> uploads(std::size(sizes));
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        threads.emplace_back([&, i] {
            auto [request, head] = upload_request("d" + std::to_string(i), photo_bytes(static_cast<int>(i), sizes[i]));
            uploads[i] = slow_upload(port, request, head, 1, milliseconds(0), seconds(30));
        });
    for (std::thread& thread : threads)
        thread.join();
    for (std::size_t i = 0; i < std::size(sizes); ++i)
        EXPECT_EQ(uploads[i].status, 200) << sizes[i] << " bytes: " << uploads[i].body;
    EXPECT_EQ(stored_photos(root).size(), std::size(sizes));

    pid_t own = child_of(service.pid);
    ASSERT_GT(own, 0);
    ::kill(own, SIGTERM);
    EXPECT_EQ(service.wait_exit(seconds(30)), 0) << service.err();
}

// The store stalls under an export: every read of the stored photo is held
// 6 s (strace's fault injection, on a service started over the store once
// the photo is in). The archive's blocks are read by store workers, so the
// event threads go on answering /health at once, whichever of them a
// connection lands on, and the archive arrives whole.
TEST(StoreStall, AnExportThatWaitsForTheDiskKeepsTheEventThreadsFree)
{
    if (run_command("command -v strace").empty())
        GTEST_SKIP() << "strace is not installed";
    fs::path base = fresh_folder("export-stall");
    fs::path root = base / "store";
    fs::create_directories(root);
    int port = free_port();
    std::string config =
        json{{"upload_root", root.string()}, {"port", port}, {"status_page", true}, {"export", true}}.dump();
    std::string saved_as;
    {
        Service plain = start_service(base / "app", config.c_str(), base, port);
        ASSERT_TRUE(plain.wait_ready()) << plain.err();
        auto [request, head] = upload_request("stall", photo_bytes(7, 200000));
        HttpReply stored = send_request(port, request);
        ASSERT_EQ(stored.status, 200) << stored.body;
        saved_as = json::parse(stored.body)["saved_as"].get<std::string>();
        // The photo's digests for the archive are worked out after it is
        // stored, and kept; the stop waits for them.
        EXPECT_EQ(plain.stop(SIGTERM), 0) << plain.err();
    }
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // LeakSanitizer cannot run under ptrace
    Service service = start_service(base / "app", config.c_str(), base, port, false, {}, -1,
                                    {"strace", "-f", "-qq", "-o", "/dev/null", "-P", saved_as, "-e", "trace=pread64",
                                     "-e", "inject=pread64:delay_enter=6000000"});
    ::unsetenv("ASAN_OPTIONS");
    service.remove_when_done = base;
    ASSERT_TRUE(service.wait_ready(seconds(30))) << service.err();

    // Connections opened before the export, spread over the event threads
    // as they were taken: with forty of them, some share the export's
    // thread (a connection opened later would be taken by a free one).
    std::vector<int> held;
    auto health_on = [](int fd) {
        const std::string request = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
            return false;
        std::string reply;
        auto deadline = steady_clock::now() + seconds(10);
        while (reply.find("\r\n\r\n") == std::string::npos && steady_clock::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            char buffer[512];
            if (::poll(&p, 1, 100) == 1) {
                ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return false;
                reply.append(buffer, static_cast<std::size_t>(n));
            }
        }
        // The short body of /health comes with its head.
        return reply.starts_with("HTTP/1.1 200");
    };
    for (int i = 0; i < 40; ++i) {
        held.push_back(connect_loopback(port));
        ASSERT_TRUE(health_on(held.back()));
    }

    HttpReply archive;
    std::thread exporting([&] {
        archive = send_request(port, "GET /export.zip?project=crowd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                               {}, microseconds(0), seconds(60));
    });
    std::this_thread::sleep_for(milliseconds(500));  // the archive's first read is held now
    std::vector<double> took;
    for (int fd : held) {
        auto asked = steady_clock::now();
        EXPECT_TRUE(health_on(fd));
        took.push_back(seconds_since(asked));
    }
    exporting.join();
    for (int fd : held)
        ::close(fd);
    // Held, the read would keep its thread for over 5 s; the bound is
    // generous for a loaded machine.
    EXPECT_LT(*std::max_element(took.begin(), took.end()), 2.5) << "an event thread waited for the disk";
    EXPECT_EQ(archive.status, 200) << archive.body.substr(0, 300);
    EXPECT_NE(archive.body.find(read_file(saved_as)), std::string::npos) << "the photo is not in the archive whole";

    pid_t own = child_of(service.pid);
    ASSERT_GT(own, 0);
    ::kill(own, SIGTERM);
    EXPECT_EQ(service.wait_exit(seconds(30)), 0) << service.err();
}

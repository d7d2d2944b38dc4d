// Slow, idle and stalled clients against the real executable.
#include "http_client.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono;

namespace {

void send_text(int fd, const std::string& s)
{
    ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

long status_number(pid_t pid, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(field))
            return std::atol(line.c_str() + line.find(':') + 1);
    return -1;
}

// Seconds until the server closes fd, or -1 if it is still open at the limit.
double seconds_until_closed(int fd, seconds limit)
{
    auto t0 = steady_clock::now();
    char buffer[4096];
    while (steady_clock::now() - t0 < limit) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return duration<double>(steady_clock::now() - t0).count();
    }
    return -1;
}

class Load : public ::testing::Test {
protected:
    fs::path base;
    Service service;
    int port = 0;
    std::string extra_keys = "{}";  // config.json keys of the test's service
    void SetUp() override
    {
        StoreService s = start_with_store("load", false, extra_keys);
        base = s.base;
        service = std::move(s.service);
        port = s.port;
        ASSERT_TRUE(service.wait_ready()) << service.err();
    }
    void TearDown() override
    {
        EXPECT_EQ(service.stop(SIGTERM), 0);
        fs::remove_all(base);
    }
};

// The idle timeout made short, so that dropping a silent client takes
// seconds; a client stalling half as long still completes.
class LoadShortIdle : public Load {
protected:
    LoadShortIdle() { extra_keys = R"({"idle_timeout_seconds": 6})"; }
};

TEST_F(Load, SlowAndIdleClientsDoNotStarveOthers)
{
    const std::string file_head = "--XyZb0undary\r\nContent-Disposition: form-data; name=\"file\"; filename=\"s.jpg\"\r\n\r\n";
    std::vector<int> slow, idle;
    for (int i = 0; i < 200; ++i) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        send_text(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=XyZb0undary\r\n"
                      "Content-Length: 50000000\r\n\r\n" + file_head);
        slow.push_back(fd);
    }
    for (int i = 0; i < 200; ++i) {
        int fd = connect_loopback(port);
        ASSERT_GE(fd, 0);
        send_text(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");  // answered, then kept alive
        idle.push_back(fd);
    }
    std::atomic<bool> trickling{true};
    std::thread trickle([&] {
        while (trickling) {
            for (int fd : slow)
                send_text(fd, "abc");
            std::this_thread::sleep_for(milliseconds(500));
        }
    });
    std::this_thread::sleep_for(seconds(1));

    std::vector<double> health_ms, upload_ms;
    for (int i = 0; i < 20; ++i) {
        auto t0 = steady_clock::now();
        ASSERT_EQ(get(port, "/health").status, 200);
        health_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
        t0 = steady_clock::now();
        HttpReply r = send_request(port, multipart_request({{"project", "P"}, {"device_id", "fast"},
                                                            {"file", std::string(100000, 'f'), "f.jpg"}}));
        ASSERT_EQ(r.status, 200) << r.body;
        upload_ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
    }
    long threads = status_number(service.pid, "Threads"), rss = status_number(service.pid, "VmRSS");
    std::sort(health_ms.begin(), health_ms.end());
    std::sort(upload_ms.begin(), upload_ms.end());
    std::printf("[ load     ] 200 slow + 200 idle: /health median %.2f ms max %.2f ms; upload median %.2f ms max %.2f ms;"
                " server threads %ld, VmRSS %ld kB\n",
                health_ms[10], health_ms.back(), upload_ms[10], upload_ms.back(), threads, rss);
    EXPECT_LE(threads, 540);  // one per connection, within the connection limit and its reserve
    // Liveness, not speed: nothing waits behind the slow and idle clients.
    EXPECT_LT(health_ms.back(), 2000.0);
    EXPECT_LT(upload_ms.back(), 5000.0);

    trickling = false;
    trickle.join();
    for (int fd : slow)
        ::close(fd);
    for (int fd : idle)
        ::close(fd);
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(files_below(base / "store").size(), 20u);  // only the fast uploads; nothing staged is left
}

TEST_F(LoadShortIdle, StalledClientsAreToleratedThenDropped)
{
    // One client stalls 3 s mid-body and then finishes; another stops
    // sending entirely and must be dropped after the 6 s idle timeout.
    std::string request = multipart_request({{"project", "P"}, {"device_id", "stall"},
                                             {"file", std::string(50000, 's'), "s.jpg"}});
    HttpReply stalled;
    std::thread staller([&] { stalled = send_request(port, request, {request.size() / 2}, seconds(3), seconds(60)); });

    int dead = connect_loopback(port);
    ASSERT_GE(dead, 0);
    send_text(dead, request.substr(0, request.size() / 3));
    double dropped_after = seconds_until_closed(dead, seconds(30));
    ::close(dead);
    staller.join();

    EXPECT_EQ(stalled.status, 200) << stalled.body;
    EXPECT_GT(dropped_after, 0) << "a silent connection was never dropped";
    EXPECT_GT(dropped_after, 5.5) << "dropped before the inactivity timeout";
    EXPECT_LT(dropped_after, 15.0);
    std::printf("[ load     ] a silent connection was dropped after %.1f s\n", dropped_after);
}

}  // namespace

// Holds many slow uploads (and idle keep-alive connections) open against a
// running service and measures how quickly /health and a normal upload are
// answered meanwhile.
//
//   slow_clients_bench PORT SLOW IDLE [SERVER_PID] [ROUNDS] [health|metrics]
//
// ROUNDS (default 20) requests of each kind; "health" leaves out the uploads,
// to probe /health while another tool loads the service; "metrics" probes
// /metrics the same way.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

int port = 0;

// Failed requests are the entries equal to -1.0. They stay in n and sort ahead of real times, so
// they also shift the ranks that the median and p99 are read from.
void report(const char* what, std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    int failed = static_cast<int>(std::count(ms.begin(), ms.end(), -1.0));
    // Both ranks are plain indexes into the sorted values. With 20 requests the median is entry
    // 10, the upper of the two middle ones, and p99 is entry 20 * 99 / 100 = 19, which is also the
    // maximum; p99 and max differ only from 101 requests on.
    std::printf("%-28s n=%zu median=%.2f ms p99=%.2f ms max=%.2f ms failed=%d\n", what, ms.size(), ms[ms.size() / 2],
                ms[ms.size() * 99 / 100], ms.back(), failed);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s PORT SLOW IDLE [SERVER_PID] [ROUNDS] [health|metrics]\n", argv[0]);
        return 2;
    }
    port = std::atoi(argv[1]);
    int slow = std::atoi(argv[2]), idle = std::atoi(argv[3]);
    int pid = argc > 4 ? std::atoi(argv[4]) : 0;
    int rounds = argc > 5 ? std::atoi(argv[5]) : 20;
    // The probe: "health", "metrics", or any path ("/status.json").
    std::string mode = argc > 6 ? argv[6] : "";
    // A sixth argument of whatever value drops the uploads and shortens the pause between rounds.
    // A mode other than the two known words is used as the request path unchanged, so it needs its
    // leading slash.
    bool health_only = !mode.empty();
    std::string probe = mode.empty() || mode == "health" ? "/health" : mode == "metrics" ? "/metrics" : mode;

    const std::string boundary = "b0undary";
    // Opens the file part but does not end it. The slow uploads stop here and trickle picture
    // bytes; the normal upload puts its fields in front and the closing boundary behind.
    const std::string head_of_body = "--" + boundary +
                                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"slow.jpg\"\r\n\r\n";
    std::vector<int> slow_fds, idle_fds;
    for (int i = 0; i < slow; ++i) {
        int fd = connect_loopback(port);
        if (fd < 0)
            continue;
        // The promised 100,000,000 bytes keep the request unfinished: at 3 bytes every 500 ms they
        // would take more than 190 days.
        std::string h = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                        "\r\nContent-Length: 100000000\r\n\r\n" + head_of_body;
        ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        slow_fds.push_back(fd);
    }
    for (int i = 0; i < idle; ++i) {
        int fd = connect_loopback(port);
        if (fd < 0)
            continue;
        std::string h = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";  // keep-alive: the connection stays open
        ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        idle_fds.push_back(fd);
    }
    std::printf("holding %zu slow uploads and %zu idle keep-alive connections\n", slow_fds.size(), idle_fds.size());

    std::atomic<bool> running{true};
    // Reads slow_fds without a lock, which holds because the list is complete before this thread
    // starts and is left alone until it has been joined.
    std::thread trickle([&] {  // a few bytes per second on every slow upload
        while (running) {
            for (int fd : slow_fds)
                ::send(fd, "xyz", 3, MSG_NOSIGNAL);
            std::this_thread::sleep_for(milliseconds(500));
        }
    });
    // Gives the slow uploads time to reach the service, so that the first probe already meets
    // them.
    if (slow > 0)
        std::this_thread::sleep_for(seconds(1));

    std::vector<double> health, uploads;
    std::string health_req = "GET " + probe + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\nbench\r\n--" +
                       boundary + "\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nbench-1\r\n" +
                       head_of_body + std::string(100000, 'p') + "\r\n--" + boundary + "--\r\n";
    std::string upload_req = "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Type: "
                             "multipart/form-data; boundary=" + boundary + "\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
    for (int i = 0; i < rounds; ++i) {
        health.push_back(timed_request(port, health_req));
        if (!health_only)
            uploads.push_back(timed_request(port, upload_req));
        std::this_thread::sleep_for(milliseconds(health_only ? 20 : 50));
    }
    report(("GET " + probe).c_str(), health);
    if (!health_only)
        report("POST /upload (100 KB)", uploads);
    // Read while the held connections are still open, so the figures include what they cost the
    // service.
    if (pid > 0)
        std::printf("server threads:%s  VmRSS:%s  VmHWM:%s\n", proc_status_field(pid, "Threads").c_str(),
                    proc_status_field(pid, "VmRSS").c_str(), proc_status_field(pid, "VmHWM").c_str());
    // The flag must fall before the join, which can then wait out one 500 ms sleep. The
    // descriptors are closed only afterwards, or the thread could write to closed ones.
    running = false;
    trickle.join();
    for (int fd : slow_fds)
        ::close(fd);
    for (int fd : idle_fds)
        ::close(fd);
}

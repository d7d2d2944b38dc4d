// A site's crowd at the end of a shift: N devices connect within two
// seconds, each sends one photo in equal slices every half second, and
// reads its answer. Meanwhile /health is asked every 100 ms (service mode),
// and the server's peak resident memory and threads are sampled.
//
//   crowd_bench service|nginx PORT N [SECONDS] [PHOTO_BYTES] [PID...]
//
// service: POST /upload, a form with project, device_id and the photo.
// nginx: PUT /up/<device>.jpg with the photo as the body.
// PIDs: the server's processes (summed: nginx's master and workers).
// Prints one line of counts: answered 200 (201 for nginx), other answers, resets (the
// connection refused, reset or closed without an answer), and the figures.
#include "loopback.h"

#include <fcntl.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;
using Clock = steady_clock;

namespace {

// One simulated client, driven by the single loop in main. It goes from waiting to sending once
// its connect has begun, to reading once sent reaches the end of request, and to done in finish,
// which can also come straight from any earlier state. While it sends, sent <= due <=
// request.size() holds: due grows with the clock, sent follows as the socket accepts bytes.
struct Device {
    int fd = -1;
    std::string request;      // head and body
    std::size_t head = 0;     // bytes of the head
    std::size_t sent = 0;     // bytes sent so far
    std::size_t due = 0;      // bytes that should have been sent by now
    int slices = 0;           // slices released so far
    Clock::time_point start;  // when it connected
    std::string reply;
    enum { waiting, sending, reading, done } state = waiting;
    int status = 0;          // 0: reset or closed without an answer
};

// Returns before the handshake is over, so one thread can open every connection. EINPROGRESS is
// the normal case; the outcome shows later through epoll, as writability or as an error from recv.
// The caller owns the descriptor; -1 means there is none to close.
int nonblocking_connect(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    // Without this the kernel could hold back the small tail of a slice until earlier data is
    // acknowledged, which would blur the half-second pacing.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// atol skips the blanks after the colon and stops at the unit, so "  2048 kB" gives 2048. A
// process that has gone yields "?", hence 0, and adds nothing to the sum. For Threads the number
// is a plain count.
long status_kb(int pid, const char* field)
{
    return std::atol(proc_status_field(pid, field).c_str());
}

// timed_request reads until the peer closes, so the header asking for a close is what ends a probe
// before its timeout.
const std::string HEALTH_REQUEST = "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s service|nginx PORT N [SECONDS] [PHOTO_BYTES] [PID...]\n", argv[0]);
        return 2;
    }
    bool service = std::strcmp(argv[1], "service") == 0;
    int port = std::atoi(argv[2]);
    int n = std::atoi(argv[3]);
    double seconds = argc > 4 ? std::atof(argv[4]) : 30;
    std::size_t photo_bytes = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 1000000;
    std::vector<int> pids;
    for (int i = 6; i < argc; ++i)
        pids.push_back(std::atoi(argv[i]));
    const auto interval = milliseconds(500);
    // At least one slice, since the count is a divisor below. 30 seconds give 60 slices, the last
    // released 29.5 s after connecting; 0.3 seconds would give 0 without the max.
    const int slices = std::max(1, static_cast<int>(seconds * 1000 / 500));

    // The fixed seed gives every run the same photo bytes, so runs can be compared.
    std::mt19937_64 random(42);
    std::string photo(photo_bytes, '\0');
    for (char& c : photo)
        c = static_cast<char>(random());
    // Every device holds its whole request, photo included, before the clock starts: 1,000 devices
    // with 1,000,000-byte photos take about 1 GB in this process. Building them up front keeps
    // that work out of the measured time.
    std::vector<Device> devices(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        Device& d = devices[static_cast<std::size_t>(i)];
        std::string id = "crowd-" + std::to_string(i);
        std::string body;
        if (service) {
            std::string b = "CrowdB0undary";
            body = "--" + b + "\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\ncrowd\r\n--" + b +
                   "\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\n" + id + "\r\n--" + b +
                   "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + id +
                   ".jpg\"\r\nContent-Type: image/jpeg\r\n\r\n" + photo + "\r\n--" + b + "--\r\n";
            d.request = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                        b + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        } else {
            body = photo;
            d.request = "PUT /up/" + id + ".jpg HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
        }
        // A byte of its own, so that no two photos are alike.
        body[body.size() / 2] = static_cast<char>(i);
        // Must be taken before the body is appended: the slices are computed from the bytes after
        // head.
        d.head = d.request.size();
        d.request += body;
    }

    // Ends both helper threads. What they gather (health, peak_rss, peak_threads) has no lock, so
    // main reads it only after joining them.
    std::atomic<bool> over{false};
    std::vector<double> health;
    std::thread prober;
    if (service)
        prober = std::thread([&] {
            while (!over.load()) {
                health.push_back(timed_request(port, HEALTH_REQUEST));
                std::this_thread::sleep_for(milliseconds(100));
            }
        });
    long peak_rss = 0, peak_threads = 0;
    std::thread sampler([&] {
        while (!over.load()) {
            long rss = 0, threads = 0;
            for (int pid : pids) {
                rss += status_kb(pid, "VmRSS");
                threads += status_kb(pid, "Threads");
            }
            // The maximum of the sums, not the sum of each process's own maximum. With no PIDs
            // given both figures stay 0.
            peak_rss = std::max(peak_rss, rss);
            peak_threads = std::max(peak_threads, threads);
            std::this_thread::sleep_for(milliseconds(200));
        }
    });

    int ep = ::epoll_create1(0);
    auto begin = Clock::now();
    int connected = 0, finished = 0;
    // Must run once per device, because the main loop ends when finished reaches n; callers
    // therefore test for done first. The status is read from whatever reply has arrived: in
    // "HTTP/1.1 413 ..." the code starts at offset 9. Without a status line it stays 0 and counts
    // as a reset.
    auto finish = [&](Device& d) {
        if (d.fd >= 0) {
            ::epoll_ctl(ep, EPOLL_CTL_DEL, d.fd, nullptr);
            ::close(d.fd);
            d.fd = -1;
        }
        if (d.reply.starts_with("HTTP/1."))
            d.status = std::atoi(d.reply.c_str() + 9);
        d.state = Device::done;
        ++finished;
    };
    // Sends up to due and no further. When the socket is full or still connecting it returns with
    // sent unchanged, and the next writable event or the next slice resumes from there. It may
    // finish the device, so callers must check the state before using fd again.
    auto pump = [&](Device& d) {
        while (d.sent < d.due) {
            ssize_t w = ::send(d.fd, d.request.data() + d.sent, d.due - d.sent, MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)
                    return;
                finish(d);  // reset: whatever answer came first still counts
                return;
            }
            d.sent += static_cast<std::size_t>(w);
        }
        if (d.sent == d.request.size())
            d.state = Device::reading;
    };
    std::vector<epoll_event> events(1024);
    while (finished < n) {
        auto now = Clock::now();
        // Connections open evenly over the first two seconds.
        int should = std::min<long>(n, static_cast<long>(n * duration<double>(now - begin).count() / 2.0) + 1);
        // With 1,000 devices, 0.5 s after the start 1000 * 0.5 / 2 + 1 = 251 should be open. A
        // slow turn of the loop is caught up here by opening several at once.
        for (; connected < should; ++connected) {
            Device& d = devices[static_cast<std::size_t>(connected)];
            d.fd = nonblocking_connect(port);
            d.start = now;
            if (d.fd < 0) {
                finish(d);
                continue;
            }
            epoll_event ev{};
            // Edge-triggered, because an idle connected socket is nearly always writable and would
            // otherwise make each epoll_wait return at once between slices. The price is that
            // reads must drain the socket.
            ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP;
            ev.data.u32 = static_cast<uint32_t>(connected);
            ::epoll_ctl(ep, EPOLL_CTL_ADD, d.fd, &ev);
            d.state = Device::sending;
            d.due = d.head;
        }
        for (int i = 0; i < connected; ++i) {
            Device& d = devices[static_cast<std::size_t>(i)];
            if (d.state != Device::sending)
                continue;
            // The first slice is due at once, then one more per interval; a late turn releases all
            // that have fallen due.
            int released = std::min<int>(slices, static_cast<int>((now - d.start) / interval) + 1);
            if (released > d.slices) {
                d.slices = released;
                std::size_t body = d.request.size() - d.head;
                // Computed from the total rather than added up, so rounding loses no bytes: a body
                // of 1,000,000 in 60 slices is due to 16,666, then 33,333, and at slice 60 to
                // exactly 1,000,000.
                d.due = d.head + body * static_cast<std::size_t>(released) / static_cast<std::size_t>(slices);
                // Called directly, since a socket that has stayed writable raises no new edge.
                pump(d);
            }
        }
        // The 10 ms limit keeps the loop turning when no socket is ready, so that connections and
        // slices are released on time.
        int ready = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 10);
        for (int k = 0; k < ready; ++k) {
            Device& d = devices[events[static_cast<std::size_t>(k)].data.u32];
            if (d.state == Device::done)
                continue;
            if (events[static_cast<std::size_t>(k)].events & EPOLLOUT && d.state == Device::sending)
                pump(d);
            // pump may just have finished the device and closed its descriptor.
            if (d.state == Device::done)
                continue;
            char buf[4096];
            // Reads until EAGAIN, as bytes left behind would raise no further event. This also
            // runs while the device is still sending, so an early refusal is kept in reply even if
            // the connection then breaks.
            for (;;) {
                ssize_t r = ::recv(d.fd, buf, sizeof buf, 0);
                if (r > 0) {
                    d.reply.append(buf, static_cast<std::size_t>(r));
                    continue;
                }
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
                    finish(d);
                break;
            }
        }
        if (duration<double>(Clock::now() - begin).count() > seconds + 120)
            break;  // whatever is left counts as no answer
    }
    // Covers devices cut off by the time limit, including those never connected, whose fd is still
    // -1.
    for (Device& d : devices)
        if (d.state != Device::done)
            finish(d);
    over = true;
    if (prober.joinable())
        prober.join();
    sampler.join();

    int ok = 0, resets = 0;
    std::map<int, int> others;
    for (const Device& d : devices) {
        if (d.status == 200 || d.status == 201)  // nginx answers a PUT 201
            ++ok;
        else if (d.status == 0)
            ++resets;
        else
            ++others[d.status];
    }
    std::string other_text;
    int other_count = 0;
    // The map is ordered by status, so the text reads like "1x413 3x503".
    for (auto [status, count] : others) {
        other_text += (other_text.empty() ? "" : " ") + std::to_string(count) + "x" + std::to_string(status);
        other_count += count;
    }
    std::printf("devices %d: answered 200/201 %d, other answers %d%s%s%s, resets %d, %.1f s; peak RSS %ld MB, threads %ld",
                n, ok, other_count, other_text.empty() ? "" : " (", other_text.c_str(), other_text.empty() ? "" : ")",
                resets, duration<double>(Clock::now() - begin).count(), peak_rss / 1024, peak_threads);
    if (service && !health.empty()) {
        // Comparing with -1.0 exactly works because timed_request returns that very value for a
        // failure. Failures are left out of the percentiles.
        int failed = static_cast<int>(std::count(health.begin(), health.end(), -1.0));
        std::vector<double> ms;
        for (double h : health)
            if (h >= 0)
                ms.push_back(h);
        std::sort(ms.begin(), ms.end());
        // With 200 answered probes, p50 is ms[100] and p99 is ms[198]; the index stays below the
        // size for any non-empty list.
        if (!ms.empty())
            std::printf("; /health p50 %.1f ms, p99 %.1f ms, max %.1f ms (%zu asked, %d unanswered)",
                        ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back(), health.size(), failed);
        else
            std::printf("; /health never answered (%zu asked)", health.size());
    }
    std::printf("\n");
    return 0;
}

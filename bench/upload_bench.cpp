// Uploads 500 KB-class pictures over keep-alive connections as fast as the
// service answers, without a scripting client in the way: the body is built
// once, and in "distinct" mode 32 bytes of the picture are rewritten before
// each send so that no two uploads carry the same bytes.
//
//   upload_bench PORT CONNECTIONS SECONDS PICTURE_BYTES distinct|same [MAX_UPLOADS]
//
// Prints uploads/s, latency percentiles and the count of answers other than
// 200. MAX_UPLOADS (default: no limit) ends the run early once reached.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace {

// Reads one answer; its status, or 0 when the connection broke.
int read_answer(int fd, std::string& buffer)
{
    // The caller passes the same string for each answer, so it is emptied first; its memory can be
    // used again.
    buffer.clear();
    char chunk[4096];
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::size_t at = buffer.find("Content-Length:");
    if (at == std::string::npos)
        at = buffer.find("content-length:");
    // The 15 covers the name and colon; strtoul skips the blank after them. A match beyond the
    // head is body text and is ignored.
    if (at != std::string::npos && at < head_end)
        length = std::strtoul(buffer.c_str() + at + 15, nullptr, 10);
    // Waits for the whole body, so that the next answer on this keep-alive connection starts at
    // the front of an empty buffer.
    while (buffer.size() < head_end + 4 + length) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return 0;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    // Skips the 9 characters of "HTTP/1.1 ", so "HTTP/1.1 200 OK" gives 200.
    return std::atoi(buffer.c_str() + 9);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 6) {
        std::fprintf(stderr, "usage: upload_bench PORT CONNECTIONS SECONDS PICTURE_BYTES distinct|same [MAX_UPLOADS]\n");
        return 2;
    }
    int port = std::atoi(argv[1]), connections = std::atoi(argv[2]);
    double seconds = std::atof(argv[3]);
    std::size_t picture_bytes = std::strtoul(argv[4], nullptr, 10);
    bool distinct = std::strcmp(argv[5], "distinct") == 0;
    long max_uploads = argc > 6 ? std::atol(argv[6]) : -1;

    std::string picture(picture_bytes, '\0');
    // The fixed seed makes the same picture for the same size in every run. The bytes come from
    // the higher bits of the state, since the lowest bits of such a generator repeat after very
    // few steps.
    unsigned state = 12345;
    for (auto& c : picture)
        c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    const std::string boundary = "b0undaryb0undary";
    std::string head_of_body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"project\"\r\n\r\nbench\r\n--" +
                               boundary + "\r\nContent-Disposition: form-data; name=\"device_id\"\r\n\r\nbench-1\r\n--" +
                               boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"p.jpg\"\r\n\r\n";
    std::string tail = "\r\n--" + boundary + "--\r\n";
    // Must equal the bytes sent after the blank line. Rewriting the tag leaves the picture's size
    // alone, so one head serves every upload.
    std::size_t body_size = head_of_body.size() + picture.size() + tail.size();
    std::string head = "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
                       boundary + "\r\nContent-Length: " + std::to_string(body_size) + "\r\n\r\n" + head_of_body;

    std::atomic<long> started{0}, done{0}, failed{0};
    std::mutex mutex;
    std::vector<double> latencies;
    // The clock starts before the threads do, so starting them and opening their connections
    // counts toward the uploads per second.
    auto begin = steady_clock::now();
    auto deadline = begin + duration<double>(seconds);
    std::vector<std::thread> threads;
    for (int t = 0; t < connections; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has its own copy of the picture, because distinct mode writes into it
            // while other threads are sending theirs.
            std::string mine = picture, answer;
            std::vector<double> local;
            int fd = -1;
            // The deadline is looked at only between uploads; one already under way is finished
            // and counted, so the run can last longer than asked.
            for (long n = 0; steady_clock::now() < deadline; ++n) {
                // Each attempt takes one number, so the threads share the limit without a lock:
                // with 100, the numbers 0 to 99 go ahead and whoever draws 100 stops. Failed
                // attempts use up a number too.
                if (max_uploads >= 0 && started++ >= max_uploads)
                    break;
                if (distinct) {
                    char tag[33];
                    // Thread and round together make the tag unique within a run: thread 3 in
                    // round 7 writes 00000003, a dash and 7 padded to 22 digits. That is 31
                    // characters, and the closing zero byte is the 32nd copied.
                    std::snprintf(tag, sizeof tag, "%08d-%022ld", t, n);
                    std::memcpy(mine.data(), tag, 32);
                }
                // Connects on the first round and again after a failure; otherwise the open
                // connection is reused.
                if (fd < 0 && (fd = connect_loopback(port)) < 0) {
                    ++failed;
                    continue;
                }
                // Taken after connecting, so a latency covers sending the upload and reading its
                // whole answer.
                auto t0 = steady_clock::now();
                // The three pieces go out in one call without being joined into a new string
                // first.
                iovec parts[3] = {{head.data(), head.size()}, {mine.data(), mine.size()}, {tail.data(), tail.size()}};
                msghdr message{};
                message.msg_iov = parts;
                message.msg_iovlen = 3;
                bool sent = true;
                std::size_t left = head.size() + mine.size() + tail.size();
                // sendmsg may send part of it; the rest goes by plain sends.
                ssize_t w = ::sendmsg(fd, &message, MSG_NOSIGNAL);
                if (w < 0)
                    sent = false;
                else if (static_cast<std::size_t>(w) < left) {
                    // Joined only when the first call fell short, so that the rest can start at
                    // offset w whichever piece that falls in.
                    std::string all = head + mine + tail;
                    sent = send_all(fd, all.data() + w, all.size() - static_cast<std::size_t>(w));
                }
                int status = sent ? read_answer(fd, answer) : 0;
                if (status != 200) {
                    // After an error or a refusal the connection may still hold unread or
                    // half-sent data, so it is dropped and the next round opens a new one.
                    ++failed;
                    ::close(fd);
                    fd = -1;
                    continue;
                }
                ++done;
                // Only answers with 200 are timed; failures appear in the count alone.
                local.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
            }
            if (fd >= 0)
                ::close(fd);
            // The threads merge their times once, at the end, so no upload waits for this lock.
            std::lock_guard lock(mutex);
            latencies.insert(latencies.end(), local.begin(), local.end());
        });
    }
    for (auto& t : threads)
        t.join();
    double took = duration<double>(steady_clock::now() - begin).count();
    std::sort(latencies.begin(), latencies.end());
    // Takes the entry at p times the count: of 10 latencies, p50 is entry 5, the sixth smallest.
    // The cap keeps the index inside the list, and an empty list gives 0.
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0 : latencies[std::min(latencies.size() - 1, static_cast<std::size_t>(p * latencies.size()))];
    };
    std::printf("%ld uploads in %.2f s: %.0f/s, p50 %.1f ms, p99 %.1f ms, %ld not 200\n", done.load(), took,
                static_cast<double>(done.load()) / took, pct(0.5), pct(0.99), failed.load());
    return failed.load() == 0 ? 0 : 1;
}

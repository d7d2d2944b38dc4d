// The durable limit of this machine, for comparison: a receiver that does
// nothing but what any durable receiver must. Per connection a thread reads
// each request (head, then Content-Length bytes through a 1 MiB buffer),
// writes the body to a new file, fsyncs the file and its folder, and answers
// 200. No parsing of the body, no names, no registry.
// With "ordered", it keeps the order a receiver needs so that a crash never
// leaves a half-written file under its name: the body goes to an unnamed
// file, which is fsynced, then linked under its name, then the folder is
// fsynced. That costs a second journal commit per body.
//   durable_receiver <port> <folder> [ordered]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "loopback.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<unsigned long> next_file{0};
bool ordered = false;

void serve(int client, std::string folder, int folder_fd)
{
    std::vector<char> buffer(1 << 20);
    std::size_t have = 0;  // bytes of the next request already read
    for (;;) {
        // The head.
        std::size_t head_end = 0;
        for (;;) {
            std::string_view got(buffer.data(), have);
            if (auto at = got.find("\r\n\r\n"); at != std::string_view::npos) {
                head_end = at + 4;
                break;
            }
            if (have == buffer.size())
                return;
            ssize_t n = ::recv(client, buffer.data() + have, buffer.size() - have, 0);
            if (n <= 0)
                return;
            have += static_cast<std::size_t>(n);
        }
        std::string head(buffer.data(), head_end);
        std::size_t length = 0;
        for (const char* name : {"Content-Length: ", "content-length: "})
            if (auto at = head.find(name); at != std::string::npos)
                length = std::strtoul(head.c_str() + at + std::strlen(name), nullptr, 10);
        // The body, into a new file.
        std::string path = folder + "/body-" + std::to_string(next_file++);
        int out = ordered ? ::open(folder.c_str(), O_WRONLY | O_TMPFILE | O_CLOEXEC, 0644)
                          : ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (out < 0)
            return;
        std::size_t body_here = std::min(length, have - head_end);
        if (::write(out, buffer.data() + head_end, body_here) != static_cast<ssize_t>(body_here))
            return;
        std::size_t left = length - body_here;
        std::size_t rest = have - head_end - body_here;  // the next request's first bytes
        std::memmove(buffer.data(), buffer.data() + head_end + body_here, rest);
        have = rest;
        while (left > 0) {
            ssize_t n = ::recv(client, buffer.data() + have, std::min(buffer.size() - have, left), 0);
            if (n <= 0)
                return;
            if (::write(out, buffer.data() + have, static_cast<std::size_t>(n)) != n)
                return;
            left -= static_cast<std::size_t>(n);
        }
        if (::fsync(out) != 0)
            return;
        if (ordered) {
            std::string self = "/proc/self/fd/" + std::to_string(out);
            if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return;
        }
        if (::close(out) != 0 || ::fsync(folder_fd) != 0)
            return;
        static const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (!send_all(client, answer, sizeof answer - 1))
            return;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "ordered")) {
        std::fprintf(stderr, "usage: durable_receiver <port> <folder> [ordered]\n");
        return 2;
    }
    ordered = argc == 4;
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1024) != 0) {
        std::perror("durable_receiver: listen");
        return 1;
    }
    std::string folder = argv[2];
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        if (client < 0)
            continue;
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([client, folder] {
            // Each connection its own folder descriptor, as each upload would open it.
            int folder_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            serve(client, folder, folder_fd);
            ::close(folder_fd);
            ::close(client);
        }).detach();
    }
}

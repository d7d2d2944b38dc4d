// The benchmark clients' connection to the service on 127.0.0.1, and whole sends.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

// Connected with TCP_NODELAY, or -1.
inline int connect_loopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Sends all bytes (no SIGPIPE); false when the connection broke.
inline bool send_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// One request on a fresh connection, read until the service closes it:
// milliseconds, or -1 unless it was answered 200. A reply silent for
// `timeout_s` counts as failed.
inline double timed_request(int port, const std::string& request, int timeout_s = 5)
{
    auto t0 = std::chrono::steady_clock::now();
    int fd = connect_loopback(port);
    if (fd < 0)
        return -1;
    timeval tv{timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    send_all(fd, request.data(), request.size());
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
        reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (!reply.starts_with("HTTP/1.1 200"))
        return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// A field of /proc/<pid>/status ("VmRSS", "Threads"), as written there
// after its colon, or "?".
inline std::string proc_status_field(int pid, const char* name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line, prefix = std::string(name) + ":";
    while (std::getline(in, line))
        if (line.starts_with(prefix))
            return line.substr(prefix.size());
    return "?";
}

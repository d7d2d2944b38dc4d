// The connection watchdog: a request's head (request line and headers) must
// be in within a deadline of the connection's start, or of the end of the
// previous request on it. The idle timeout alone restarts at every byte, so
// a client sending one byte a minute would keep its connection for ever.
#pragma once

#include <chrono>
#include <mutex>
#include <unordered_map>

class ConnectionWatchdog {
public:
    explicit ConnectionWatchdog(std::chrono::seconds head_deadline) : head_deadline_(head_deadline) {}
    ConnectionWatchdog(const ConnectionWatchdog&) = delete;
    ConnectionWatchdog& operator=(const ConnectionWatchdog&) = delete;

    // Shuts down the sockets of heads that are late; the connection's
    // event thread then sees the end of the stream. Run by a loop every
    // CHECK_PERIOD.
    void check();
    static constexpr std::chrono::milliseconds CHECK_PERIOD{250};

    // A connection (any key, with its socket; -1: nothing to watch).
    void opened(const void* connection, int fd);
    void closed(const void* connection);
    // Its head is in: the body may be as slow as it likes.
    void request_began(const void* connection);
    // Its answer is sent: the next head's deadline runs from now.
    void request_ended(const void* connection);

    // Shuts the connection's socket down now (if it is still open): its
    // thread sees the end of the stream and the request ends.
    void cut(const void* connection);

    int open_connections() const;

private:
    using Clock = std::chrono::steady_clock;
    struct State {
        int fd = -1;
        Clock::time_point head_deadline;
        bool in_request = false;
        bool cut = false;
    };
    std::chrono::seconds head_deadline_;
    mutable std::mutex mutex_;
    std::unordered_map<const void*, State> connections_;
};

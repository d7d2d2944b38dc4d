/*
 * Tracks connections under one mutex and shuts down sockets whose next request head is overdue. A
 * connection enters through opened, switches between waiting and in-request, and leaves through
 * closed, which must run before its socket is closed, or a shutdown could hit a reused descriptor.
 */
#include "connection_watchdog.h"

#include <sys/socket.h>

void ConnectionWatchdog::check()
{
    std::lock_guard lock(mutex_);
    auto now = Clock::now();
    for (auto& [connection, state] : connections_) {
        if (!state.in_request && !state.cut && now >= state.head_deadline) {
            // Under the lock the socket is still open: a connection is
            // removed here before it is closed.
            ::shutdown(state.fd, SHUT_RDWR);
            state.cut = true;
        }
    }
}

void ConnectionWatchdog::opened(const void* connection, int fd)
{
    std::lock_guard lock(mutex_);
    State state;
    state.fd = fd;
    state.head_deadline = Clock::now() + head_deadline_;
    state.in_request = fd < 0;  // nothing to watch
    connections_[connection] = state;
}

void ConnectionWatchdog::closed(const void* connection)
{
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
}

void ConnectionWatchdog::request_began(const void* connection)
{
    std::lock_guard lock(mutex_);
    // Looks the key up without inserting, so a call for a connection already removed does not
    // bring its entry back.
    if (auto it = connections_.find(connection); it != connections_.end())
        it->second.in_request = true;
}

void ConnectionWatchdog::request_ended(const void* connection)
{
    std::lock_guard lock(mutex_);
    if (auto it = connections_.find(connection); it != connections_.end()) {
        it->second.in_request = false;
        it->second.head_deadline = Clock::now() + head_deadline_;
    }
}

void ConnectionWatchdog::cut(const void* connection)
{
    std::lock_guard lock(mutex_);
    // Unlike check, this also acts in the middle of a request. The flag makes a second cut do
    // nothing.
    if (auto it = connections_.find(connection); it != connections_.end() && it->second.fd >= 0 && !it->second.cut) {
        ::shutdown(it->second.fd, SHUT_RDWR);  // under the lock the socket is still open
        it->second.cut = true;
    }
}

int ConnectionWatchdog::open_connections() const
{
    std::lock_guard lock(mutex_);
    return static_cast<int>(connections_.size());
}

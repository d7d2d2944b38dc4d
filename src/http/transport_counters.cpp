/*
 * Keeps three process-wide counters that threads can bump and read without a lock.
 */
#include "transport_counters.h"

#include <atomic>

namespace {

// Each opened or began call needs its closed or ended partner, or the count stays off for the rest
// of the run.
std::atomic<std::int64_t> connections{0}, in_flight{0};
std::atomic<std::uint64_t> file_bytes{0};

}  // namespace

// Relaxed order is enough for a bare count: the add is still atomic but orders no other memory.
void connection_opened() { connections.fetch_add(1, std::memory_order_relaxed); }
void connection_closed() { connections.fetch_sub(1, std::memory_order_relaxed); }
std::int64_t open_connections() { return connections.load(); }

void upload_began() { in_flight.fetch_add(1, std::memory_order_relaxed); }
void upload_ended() { in_flight.fetch_sub(1, std::memory_order_relaxed); }
std::int64_t uploads_in_flight() { return in_flight.load(); }

void count_file_bytes(std::uint64_t bytes) { file_bytes.fetch_add(bytes, std::memory_order_relaxed); }
std::uint64_t file_bytes_received() { return file_bytes.load(); }

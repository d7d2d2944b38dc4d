// What the transport itself counts: open connections, uploads being received
// or handled, bytes of file parts. Atomics bumped on the request path; the
// operator surfaces read them when /metrics is scraped or the service stops.
#pragma once

#include <cstdint>

void connection_opened();
void connection_closed();
std::int64_t open_connections();

void upload_began();
void upload_ended();
std::int64_t uploads_in_flight();

void count_file_bytes(std::uint64_t bytes);
std::uint64_t file_bytes_received();

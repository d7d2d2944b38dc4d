// The HTTP adapter: thin libmicrohttpd glue. It reads each request's head
// and body, runs the pipeline's stages (framing and the connection limit
// first, then the registered head checks, form assembly with its body
// observers, the route's handler, the outcome observers) and sends the
// answer; it bounds connections (per client, heads that arrive too slowly).
#pragma once

#include "cors.h"
#include "form_assembly.h"
#include "pipeline.h"
#include "routes.h"

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <string>
#include <vector>

// Connections for uploads; beyond them a few more are taken so that /health
// still answers and other requests hear 503 rather than a reset.
inline constexpr unsigned CONNECTION_LIMIT = 512;
inline constexpr unsigned RESERVED_CONNECTIONS = 16;
// Read buffer (half of it) and bookkeeping. A 500 KB photo then arrives in
// two reads and two writes rather than eight of each, which, with many
// devices sending at once, is worth some 10 % of the rate; an open
// connection costs about 0.5 MiB of resident memory for it.
inline constexpr std::size_t CONNECTION_MEMORY = 512 * 1024;

struct HttpService {
    const std::vector<Route>& routes;
    const Pipeline& pipeline;
    Staging staging;
    std::string listen = "0.0.0.0";           // IPv4 address
    int port = 5001;
    unsigned idle_timeout_seconds = 60;
    std::chrono::seconds header_timeout{30};
    unsigned max_connections_per_client = 0;  // 0: no limit
    int listen_socket = -1;                   // a listening socket handed over (systemd), used instead of binding
    const CorsPolicy* cors = nullptr;         // pages on other origins; none: only the service's own
    std::vector<SwitchedOff> switched_off = {};  // answered 404 naming the key that switches them on
    std::uint64_t max_photo_bytes = 0;        // named by a 413 for the photo's size
};

// Listens and serves from threads of its own. Returns false (errno set)
// when the port cannot be listened on. The service must outlive the serving.
bool start_http(const HttpService& service);

// Stops taking connections, gives requests in flight up to `grace_seconds`
// to finish (then ends their lock waits), then closes everything. Returns
// false when some request was still running and could not be stopped within
// a few more seconds.
bool stop_http(int grace_seconds);

// The HTTP adapter: thin libmicrohttpd glue. A few event threads (one per
// core) hold every connection and read bytes as they arrive; anything that
// may wait on the disk or a lock (the head checks, the body's staged
// writes, the route's handler) runs on a bounded pool of store workers
// while its connection is suspended, and the connection is resumed with
// the answer. It runs the pipeline's stages (framing and the connection
// limit first, then the registered head checks, form assembly with its
// body observers, the route's handler, the outcome observers) and bounds
// connections (in all, per client, heads that arrive too slowly).
#pragma once

#include "connection_watchdog.h"
#include "cors.h"
#include "form_assembly.h"
#include "pipeline.h"
#include "routes.h"
#include "worker_pool.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

// Beyond max_connections a few more are taken so that /health and /ready
// still answer and other requests hear 503 rather than wait.
inline constexpr unsigned RESERVED_CONNECTIONS = 16;
// The most a connection's buffers may take by default: the read buffer
// (half of it) and bookkeeping. A 500 KB photo sent at full speed then
// arrives in two reads; the memory is mapped, not touched, so a connection
// that trickles holds only what it has buffered. A crowd whose connections
// wait for the store fills each buffer while it waits: a smaller one
// (connection_buffer_kib) holds less per connection, in more, smaller
// reads for a client that sends at full speed.
inline constexpr std::size_t CONNECTION_MEMORY = 512 * 1024;
// Store workers: at most this many threads, and new requests are refused
// (503, Retry-After) before their body while this many jobs wait for one.
inline constexpr unsigned STORE_WORKERS = 512;
inline constexpr std::size_t STORE_QUEUE_LIMIT = 4096;
// The listen backlog, where connections over the limit wait (the kernel's
// net.core.somaxconn caps it).
inline constexpr int LISTEN_BACKLOG = 4096;
// Descriptors kept for everything but connections (store, registry, logs).
inline constexpr unsigned SPARE_DESCRIPTORS = 64;
// Each connection may hold its socket and, while uploading, a staged file.
inline constexpr unsigned DESCRIPTORS_PER_CONNECTION = 2;

struct HttpService {
    const std::vector<Route>& routes;
    const Pipeline& pipeline;
    Staging staging;
    std::string listen = "0.0.0.0";           // IPv4 address
    int port = 5001;
    unsigned idle_timeout_seconds = 60;
    std::chrono::seconds header_timeout{30};
    unsigned max_connections_per_client = 0;  // 0: no limit
    unsigned max_connections = 1000;          // uploads and other requests at once
    int listen_socket = -1;                   // a listening socket handed over (systemd), used instead of binding
    const CorsPolicy* cors = nullptr;         // pages on other origins; none: only the service's own
    std::vector<SwitchedOff> switched_off = {};  // answered 404 naming the key that switches them on
    std::uint64_t max_photo_bytes = 0;        // named by a 413 for the photo's size
    std::size_t connection_memory = CONNECTION_MEMORY;  // the most one connection's buffers may take
};

// The connections max_connections may be for a descriptor limit, and the
// limit its value needs.
unsigned connections_for_descriptors(unsigned long long descriptor_limit);
unsigned long long descriptors_for_connections(unsigned connections);

class HttpServer {
public:
    // The service must outlive the server.
    explicit HttpServer(const HttpService& service);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens and serves from threads of its own. Returns false (errno set)
    // when the port cannot be listened on.
    bool start();

    // The stop, in order: no new connections (the listener closes); new
    // requests on open connections answered 503; up to `grace` for the
    // requests in flight to finish; then their lock waits end, and the
    // store workers get a few more seconds. Returns false when some store
    // work was still running then: the caller ends the process without it.
    bool quiesce_and_drain(std::chrono::seconds grace);
    // Closes every connection (after quiesce_and_drain said true).
    void close_connections();

    ConnectionWatchdog& watchdog() { return watchdog_; }
    const WorkerPool& store_workers() const { return workers_; }

    // Internal to the adapter's callbacks.
    struct Callbacks;

private:
    const HttpService& service_;
    ConnectionWatchdog watchdog_;
    WorkerPool workers_;
    WorkerPool probes_;  // /ready and /metrics: never behind the store's queue
    std::atomic<int> requests_in_flight_{0};
    std::atomic<bool> stopping_{false};
    struct MHD_Daemon* daemon_ = nullptr;
    // Accepts what waits in the listening socket's backlog and hands it to
    // the daemon; how many were taken.
    std::size_t take_backlog(int listener);
    int quiesced_listener_ = -1;  // closed once the daemon has stopped: its threads may still look at it
};

// The HTTP adapter: libmicrohttpd serving the route table. It checks each
// request's framing, assembles the request (headers, form fields, staged
// file parts), dispatches it to its route and sends the answer; it bounds
// connections (per client, request heads that arrive too slowly).
#pragma once

#include <cstddef>
#include <cstdint>

// Limits of the forms a request may carry. Names and file names count
// toward the same limits as values.
inline constexpr std::size_t MAX_FIELD_BYTES = 64 * 1024;       // one text field's value
inline constexpr std::size_t MAX_FORM_NAME_BYTES = 1024;        // one field or file name
inline constexpr std::size_t MAX_FORM_BYTES = 1024 * 1024;      // all names and values
inline constexpr std::size_t MAX_FORM_PARTS = 20000;            // fields plus file parts
// What a body may hold beside the photo when max_photo_bytes is set: the
// text fields, part headers and boundaries.
inline constexpr std::uint64_t FORM_ALLOWANCE = 2 * 1024 * 1024;
// While a photo streams in, the free-space reserve is checked this often.
inline constexpr std::uint64_t SPACE_CHECK_STEP = 1024 * 1024;

// Connections for uploads; beyond them a few more are taken so that /health
// still answers and other requests hear 503 rather than a reset.
inline constexpr unsigned CONNECTION_LIMIT = 512;
inline constexpr unsigned RESERVED_CONNECTIONS = 16;
inline constexpr std::size_t CONNECTION_MEMORY = 128 * 1024;     // read buffer and bookkeeping

// Listens on LISTEN_ADDRESS at `port` and serves from threads of its own.
// Returns false (errno set) when the port cannot be listened on.
bool start_http(int port);

// Stops taking connections, gives requests in flight up to `grace_seconds`
// to finish, then closes everything. Returns false when some request was
// still running and could not be stopped within a few more seconds.
bool stop_http(int grace_seconds);

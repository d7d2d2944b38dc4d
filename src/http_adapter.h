// The HTTP adapter: libmicrohttpd serving the route table. It assembles each
// request (headers, form fields, staged file parts), dispatches it to its
// route and sends the answer.
#pragma once

#include <cstddef>

// Limits of the forms a request may carry.
inline constexpr std::size_t MAX_FIELD_BYTES = 64 * 1024;       // one text field
inline constexpr std::size_t MAX_FORM_BYTES = 1024 * 1024;      // all text fields
inline constexpr std::size_t MAX_FORM_PARTS = 20000;            // fields plus file parts

inline constexpr unsigned CONNECTION_LIMIT = 512;
inline constexpr unsigned IDLE_TIMEOUT_SECONDS = 60;
inline constexpr std::size_t CONNECTION_MEMORY = 128 * 1024;     // read buffer and bookkeeping

// Listens on all IPv4 interfaces at `port` and serves from threads of its
// own. Returns false (errno set) when the port cannot be listened on.
bool start_http(int port);

// Stops taking connections, gives requests in flight up to `grace_seconds`
// to finish, then closes everything.
void stop_http(int grace_seconds);

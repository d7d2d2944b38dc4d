// Test support: a raw loopback HTTP client, multipart bodies, and the real
// executable started in a folder of its own.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

struct HttpReply {
    int status = 0;  // 0 when the connection closed without an answer
    std::map<std::string, std::string> headers;  // names in lower case; a field of several lines joined by "\n"
    std::string body;
};

// Sends `request` (raw bytes) to 127.0.0.1:port in the given pieces (sizes;
// the rest goes in one piece), waiting `gap` after each, and reads the answer.
HttpReply send_request(int port, const std::string& request, const std::vector<std::size_t>& pieces = {},
                   std::chrono::microseconds gap = std::chrono::microseconds(200),
                   std::chrono::milliseconds timeout = std::chrono::seconds(20));

HttpReply get(int port, const std::string& path);

// Reads the answer to a request sent on `fd` (a connection of the test's
// own, sent in steps the test chooses), as send_request does; status 0 when
// no whole answer came within `timeout`. The socket stays open.
HttpReply read_reply(int fd, bool head_only = false, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A header value's percent-encoding undone (Photo-Saved-As and the like).
std::string percent_decoded(const std::string& text);
// Where a tus answer says its photo went: Photo-Saved-As, decoded.
std::string saved_as_of(HttpReply& reply);

struct Part {
    std::string name;
    std::string value;
    const char* filename = nullptr;  // nullptr: a text field
};

std::string multipart_body(const std::vector<Part>& parts, const std::string& boundary = "XyZb0undary");

// POST /upload with the multipart body sent chunked, in chunks of `piece`.
std::string chunked_request(const std::string& body, std::size_t piece, const std::string& boundary = "XyZb0undary");

// A whole POST request with a multipart body.
std::string multipart_request(const std::vector<Part>& parts, const std::string& path = "/upload",
                              const std::string& boundary = "XyZb0undary");

// A tus request: Tus-Resumable: 1.0.0 unless `headers` name it (an empty
// value leaves a header out), and Content-Length for a body, a PATCH or a
// POST unless `body_length` is false.
using Headers = std::vector<std::pair<std::string, std::string>>;
std::string tus_request(const std::string& method, const std::string& path, const Headers& headers,
                        const std::string& body = "", bool body_length = true);

// A port no other test gets while this one runs, and no client connection
// takes: from below the kernel's range for outgoing connections, claimed for
// this process (see http_client.cpp).
int free_port();

// The built executable copied into `folder` with its config.json, started
// with `cwd` as working directory; standard output and error go to files.
// The handle owns the process: whatever happens in a test (a failed ASSERT
// included), a process still running when the handle goes is killed, and
// the `remove_when_done` folder, if set, is removed.
struct Service {
    std::filesystem::path folder;
    std::filesystem::path cwd;
    int port = 0;
    pid_t pid = -1;
    std::filesystem::path remove_when_done;

    Service() = default;
    Service(Service&& other) noexcept;
    Service& operator=(Service&& other) noexcept;
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;
    ~Service();

    std::string out() const;  // standard output so far
    std::string err() const;
    bool wait_ready(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int stop(int signal_number = 15);  // returns the exit status, or -signal
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
};

// config: the text of config.json (nullptr: none written). no_tmpfile: the
// service runs as on a file system without O_TMPFILE (open answers
// EOPNOTSUPP to it), as NFS does.
// wrapper: a command that runs the service (strace with its options, say);
// the handle then owns the wrapper's process.
Service start_service(const std::filesystem::path& folder, const char* config,
                      const std::filesystem::path& cwd, int port, bool no_tmpfile = false,
                      const std::vector<std::string>& args = {}, int listen_socket = -1,
                      const std::vector<std::string>& wrapper = {});

// A service in a fresh folder: executable, config.json and users.json in
// base/app, the upload root at base/store (created), port free.
struct StoreService {
    std::filesystem::path base, root;
    Service service;
    int port = 0;
};
// extra_keys: more config.json keys, as JSON object text ("{...}").
StoreService start_with_store(const std::string& tag, bool no_tmpfile = false, const std::string& extra_keys = "{}");

// Sends `request` and reads whatever comes back until the server closes the
// connection or `timeout` passes; `closed` tells which.
struct RawExchange {
    std::string bytes;
    bool closed = false;
};
RawExchange exchange_raw(int port, const std::string& request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Connected (TCP_NODELAY) to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// A fresh empty folder under the system's temp folder.
std::filesystem::path fresh_folder(const std::string& tag);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// How many times `needle` occurs in `text` (trace lines, for one).
std::size_t occurrences(const std::string& text, const std::string& needle);

// Whether `predicate` comes true within `timeout`, asked every 20 ms: for
// what the service does on its own time, in place of a fixed sleep.
bool eventually(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(5));

// One sample of GET /metrics ("photo_intake_uploads_in_flight"), or -1.
double metric(int port, const std::string& sample);

// Runs a shell command; its standard output.
std::string run_command(const std::string& command);

// Every regular file below the folder, relative paths.
std::vector<std::string> files_below(const std::filesystem::path& folder);
// The photos among them (not the index, the staging or the caches).
std::vector<std::string> photos_below(const std::filesystem::path& folder);

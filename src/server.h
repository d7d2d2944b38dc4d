// Start-up, process-wide settings, the HTTP layer and the route table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// ---- Process-wide settings: fixed during start-up, read-only afterwards ----

inline std::filesystem::path BASE_DIR;
inline std::filesystem::path CONFIG_PATH;
inline std::string UPLOAD_ROOT;
inline long long PORT = 5001;
inline std::filesystem::path USERS_PATH;

// What config.json says, before it becomes the settings above.
struct Config {
    std::string upload_root;
    long long port = 5001;
};

// Parses the text of config.json (a leading UTF-8 byte-order mark is skipped).
// Throws std::runtime_error naming the missing key or the bad value.
Config parse_config(std::string_view text);

// Reads and parses the file; throws std::runtime_error naming the path or the
// cause when it cannot be used.
Config read_config(const std::filesystem::path& path);

// ---- Shared text helpers ----

// The text with leading and trailing Unicode white space removed.
std::string trimmed(std::string_view text);

bool is_valid_utf8(std::string_view text);

// fsync of a folder, so that entries just made in it survive a crash.
// Throws std::system_error.
void sync_folder(const std::filesystem::path& folder);

// Writes one whole line to standard output at once and flushes it, so lines
// of concurrent requests never interleave and pipes see them live.
void trace(std::string_view line);

// ---- The parsed request as handlers see it ----

// A file part of a multipart body. Only the parts a route asks to keep have
// their content staged on disk (fd >= 0); the rest are known by name only.
struct FilePart {
    std::string name;
    std::string filename;
    int fd = -1;                           // staged content, or -1
    std::filesystem::path staged_path;     // set when staged under a visible name
    std::uint64_t size = 0;
    int write_errno = 0;                   // first error while staging, or 0
    std::vector<char> pending;             // bytes not yet written to fd
};

struct Request {
    std::vector<std::pair<std::string, std::string>> fields;  // in arrival order
    std::vector<FilePart> files;                              // in arrival order

    // First value of a text field, or `fallback` when absent.
    std::string field(std::string_view name, std::string_view fallback = "") const;
    // First file part of that name, or nullptr.
    const FilePart* file(std::string_view name) const;
};

// Moves the staged content of `part` to `dest` without ever replacing an
// existing file, and makes both the content and the new folder entry durable.
// Returns false when `dest` already exists; throws std::system_error on any
// other failure, leaving nothing at `dest`.
bool save_file_part(const FilePart& part, const std::filesystem::path& dest);

// Closes and removes whatever is staged for the request.
void discard_staged(Request& request);

// ---- Answers and routes ----

struct Answer {
    unsigned status = 200;
    nlohmann::json body = nlohmann::json::object();
};

// The error form of an answer: {"error": message}.
Answer error_answer(unsigned status, std::string_view message);

using Handler = std::function<Answer(const Request&)>;

struct Route {
    const char* method;
    const char* path;
    Handler handler;
    std::vector<std::string> kept_files;  // file parts whose content is staged
};

const std::vector<Route>& route_table();

Answer health(const Request& request);

// ---- Limits of the HTTP layer ----

inline constexpr std::size_t MAX_FIELD_BYTES = 64 * 1024;       // one text field
inline constexpr std::size_t MAX_FORM_BYTES = 1024 * 1024;      // all text fields
inline constexpr std::size_t MAX_FORM_PARTS = 20000;            // fields plus file parts

// Smaller pieces of a file part are gathered into writes of STAGING_WRITE.
inline constexpr std::size_t STAGING_DIRECT_WRITE = 32 * 1024;
inline constexpr std::size_t STAGING_WRITE = 256 * 1024;

inline constexpr unsigned CONNECTION_LIMIT = 512;
inline constexpr unsigned IDLE_TIMEOUT_SECONDS = 60;
inline constexpr std::size_t CONNECTION_MEMORY = 128 * 1024;     // read buffer and bookkeeping
inline constexpr int STOP_GRACE_SECONDS = 30;                   // for requests in flight at SIGTERM

// Runs start-up and serves until SIGINT or SIGTERM; returns the exit status.
int run_service();

// The process-wide settings, fixed during start-up and read-only afterwards,
// and reading config.json, which they come from.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

inline std::filesystem::path BASE_DIR;
inline std::filesystem::path CONFIG_PATH;
inline std::string UPLOAD_ROOT;
inline long long PORT = 5001;
inline std::filesystem::path USERS_PATH;

// Operator knobs; the defaults are the behaviour without the key.
inline std::string LISTEN_ADDRESS = "0.0.0.0";        // "listen": IPv4 address to bind
inline long long IDLE_TIMEOUT_SECONDS = 60;           // a silent connection is closed
inline long long HEADER_TIMEOUT_SECONDS = 30;         // request line and headers must be in by then
inline long long MAX_CONNECTIONS_PER_CLIENT = 0;      // per client address; 0: no limit
inline long long REGISTRY_LOCK_TIMEOUT_SECONDS = 10;  // wait for another instance's registry lock
inline long long STOP_GRACE_SECONDS = 30;             // uploads in flight may finish when stopping
inline std::filesystem::path DEVICE_KEYS_PATH;        // "device_keys": empty, or the keys file
inline long long MAX_PHOTO_BYTES = 0;                 // a photo larger is refused (413); 0: no limit
inline long long MIN_FREE_BYTES = 0;                  // free space kept on the store's disk (507); 0: none
inline bool STATUS_PAGE = false;                      // GET /status and /status.json
inline bool DEDUPLICATE = false;                      // a photo sent again is answered with the stored one
inline long long DEDUPLICATE_DAYS = 30;               // for this long after it was stored

// What config.json says, before it becomes the settings above.
struct Config {
    std::string upload_root;
    long long port = 5001;
    std::string listen = "0.0.0.0";
    long long idle_timeout_seconds = 60;
    long long header_timeout_seconds = 30;
    long long max_connections_per_client = 0;
    long long registry_lock_timeout_seconds = 10;
    long long stop_grace_seconds = 30;
    std::string device_keys;  // empty: every device may upload
    long long max_photo_bytes = 0;
    long long min_free_bytes = 0;
    bool status_page = false;
    bool deduplicate = false;
    long long deduplicate_days = 30;
};

// Parses the text of config.json (a leading UTF-8 byte-order mark is skipped).
// Throws std::runtime_error naming the missing key or the bad value.
Config parse_config(std::string_view text);

// Reads and parses the file; throws std::runtime_error naming the path or the
// cause when it cannot be used.
Config read_config(const std::filesystem::path& path);

// Fixes the settings: BASE_DIR from the running executable, then config.json
// beside it. Throws std::runtime_error naming the cause when it cannot.
void load_settings();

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

// Fixes the settings: BASE_DIR from the running executable, then config.json
// beside it. Throws std::runtime_error naming the cause when it cannot.
void load_settings();

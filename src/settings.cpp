/*
 * Turns config.json beside the running executable into the process-wide settings. load_settings
 * finds the folder, read_config loads the text, and parse_config checks each known key through the
 * small *_from_json helpers and fills a Config, which load_settings then copies into the globals.
 * A bad value ends the chain with std::runtime_error, which run_service reports before exiting
 * with status 2. The globals are plain variables without a lock, so load_settings has to finish
 * before other threads read them.
 */
#include "settings.h"

#include "bounded_json.h"
#include "text.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Accepts an integer, a float or a decimal string, so 5001, 5001.9 and " 5001 " all give 5001.
// Only the form is checked: 70000 passes here and is refused later by run_service, which requires
// 1 to 65535.
long long port_from_json(const json& value)
{
    auto bad = [&] { return std::runtime_error("config.json: \"port\" is not a whole number: " + value.dump()); };
    if (value.is_number_integer()) {
        // get<long long>() does not check the range, so an unsigned value above its maximum would
        // come out negative.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<long long>::max()))
            throw bad();
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());  // 5001.9 -> 5001, -3.5 -> -3
        // Casting a double outside the range of long long is undefined behaviour; 9.2e18 lies just
        // below the limit of about 9.223e18.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            throw bad();
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        std::string s = trimmed(value.get<std::string>());
        std::size_t i = 0;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negative = s[i++] == '-';
        // Reached with no digits left for "", "+" and "-", which would otherwise count as 0.
        if (i == s.size())
            throw bad();
        long long n = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9')
                throw bad();
            // Checked before multiplying, since signed overflow is undefined. The largest n let
            // through is 922337203685477579, and with a final 9 it becomes 9223372036854775799,
            // which still fits.
            if (n > (std::numeric_limits<long long>::max() - 9) / 10)
                throw bad();
            n = n * 10 + (s[i] - '0');
        }
        return negative ? -n : n;
    }
    throw bad();
}

// A whole number of seconds or a count within [low, high], given as a JSON
// number (a string is a mistake here, unlike the older "port").
long long count_from_json(const json& doc, const char* key, long long fallback, long long low, long long high)
{
    auto it = doc.find(key);
    if (it == doc.end())
        return fallback;
    std::string range = std::to_string(low) + " to " + std::to_string(high);
    // Dereferences the iterator when called, so it may be used only after the missing-key return
    // above.
    auto bad = [&] {
        return std::runtime_error(std::string("config.json: \"") + key + "\" must be a whole number from " + range +
                                  ": " + it->dump());
    };
    // Compared as unsigned because a huge value would turn negative in the signed read below. This
    // needs a non-negative high: a negative one would convert to an enormous bound.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(high))
        throw bad();
    // A float is refused even when whole: 30.0 fails here, though port would take it.
    if (!it->is_number_integer())
        throw bad();
    long long n = it->get<long long>();
    if (n < low || n > high)
        throw bad();
    return n;
}

// A missing key means false; 1 and "true" are refused rather than converted.
bool flag_from_json(const json& doc, const char* key)
{
    auto it = doc.find(key);
    if (it == doc.end())
        return false;
    if (!it->is_boolean())
        throw std::runtime_error(std::string("config.json: \"") + key + "\" is not true or false: " + it->dump());
    return it->get<bool>();
}

std::string address_from_json(const json& doc)
{
    auto it = doc.find("listen");
    if (it == doc.end())
        return "0.0.0.0";
    in_addr parsed{};
    // inet_pton serves only as a check, and the text itself is returned. It takes dotted IPv4
    // alone, so "localhost" and "::1" are refused. The string test comes first because
    // get<std::string>() throws a different exception type on other values.
    if (!it->is_string() || ::inet_pton(AF_INET, it->get<std::string>().c_str(), &parsed) != 1)
        throw std::runtime_error("config.json: \"listen\" is not an IPv4 address such as \"127.0.0.1\": " + it->dump());
    return it->get<std::string>();
}

}  // namespace

// Stops at the first bad value and touches no global. Keys that are not looked up here are
// ignored, so a misspelt optional key silently leaves its default in force.
Config parse_config(std::string_view text)
{
    BoundedJson parsed = parse_bounded_json(text);
    if (parsed.too_deep)
        throw std::runtime_error("config.json is nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
    if (!parsed.ok)
        throw std::runtime_error("config.json is not valid JSON");
    const json& doc = parsed.value;
    if (!doc.is_object())
        throw std::runtime_error("config.json does not hold a JSON object");
    auto root = doc.find("upload_root");
    if (root == doc.end())
        throw std::runtime_error("config.json has no \"upload_root\"");
    if (!root->is_string())
        throw std::runtime_error("config.json: \"upload_root\" is not a string: " + root->dump());
    // An empty root would file photos in whatever folder the service was
    // started from, and answer with relative paths.
    if (root->get<std::string>().empty())
        throw std::runtime_error("config.json: \"upload_root\" is empty; name the folder for the photos");

    Config config;
    config.upload_root = root->get<std::string>();
    if (auto port = doc.find("port"); port != doc.end())
        config.port = port_from_json(*port);
    constexpr long long day = 24 * 3600;
    config.listen = address_from_json(doc);
    // The fallback passed here overrides the initializer in Config, so a changed default must be
    // changed in both places.
    config.idle_timeout_seconds = count_from_json(doc, "idle_timeout_seconds", 60, 1, day);
    config.header_timeout_seconds = count_from_json(doc, "header_timeout_seconds", 30, 1, day);
    config.max_connections_per_client = count_from_json(doc, "max_connections_per_client", 0, 0, 100000);
    config.registry_lock_timeout_seconds = count_from_json(doc, "registry_lock_timeout_seconds", 10, 1, day);
    config.stop_grace_seconds = count_from_json(doc, "stop_grace_seconds", 30, 0, day);
    // The LL suffix matters: shifting a plain int by 60 bits would be undefined.
    constexpr long long exabyte = 1LL << 60;
    config.max_photo_bytes = count_from_json(doc, "max_photo_bytes", 0, 0, exabyte);
    config.min_free_bytes = count_from_json(doc, "min_free_bytes", 0, 0, exabyte);
    config.status_page = flag_from_json(doc, "status_page");
    config.deduplicate = flag_from_json(doc, "deduplicate");
    config.deduplicate_days = count_from_json(doc, "deduplicate_days", 30, 1, 36500);
    if (auto keys = doc.find("device_keys"); keys != doc.end()) {
        // Empty means that every device may upload, so a key that is present but blank is an error
        // instead of silently lifting the restriction.
        if (!keys->is_string() || keys->get<std::string>().empty())
            throw std::runtime_error("config.json: \"device_keys\" is not the path of a keys file: " + keys->dump());
        config.device_keys = keys->get<std::string>();
    }
    return config;
}

Config read_config(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("cannot read " + path.string());
    // Adds the full path to the parser's message, which names just config.json.
    try {
        return parse_config(text.str());
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

namespace {

// Follows the Linux link to the running binary, so the result does not depend on the working
// directory.
fs::path executable_folder()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw std::runtime_error("cannot find the running executable: " + ec.message());
    return exe.parent_path();
}

}  // namespace

void load_settings()
{
    BASE_DIR = executable_folder();
    CONFIG_PATH = BASE_DIR / "config.json";
    // Parsed into a local first: if this throws, the settings assigned below keep their defaults.
    // A device_keys value that is an absolute path replaces BASE_DIR when joined at the end, so
    // the file may also lie elsewhere.
    Config config = read_config(CONFIG_PATH);
    UPLOAD_ROOT = config.upload_root;
    PORT = config.port;
    USERS_PATH = BASE_DIR / "users.json";
    LISTEN_ADDRESS = config.listen;
    IDLE_TIMEOUT_SECONDS = config.idle_timeout_seconds;
    HEADER_TIMEOUT_SECONDS = config.header_timeout_seconds;
    MAX_CONNECTIONS_PER_CLIENT = config.max_connections_per_client;
    REGISTRY_LOCK_TIMEOUT_SECONDS = config.registry_lock_timeout_seconds;
    STOP_GRACE_SECONDS = config.stop_grace_seconds;
    MAX_PHOTO_BYTES = config.max_photo_bytes;
    MIN_FREE_BYTES = config.min_free_bytes;
    STATUS_PAGE = config.status_page;
    DEDUPLICATE = config.deduplicate;
    DEDUPLICATE_DAYS = config.deduplicate_days;
    // A relative keys file lies beside the executable, like users.json.
    DEVICE_KEYS_PATH = config.device_keys.empty() ? fs::path() : BASE_DIR / config.device_keys;
}

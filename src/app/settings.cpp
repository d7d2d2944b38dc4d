/*
 * Turns config.json into a checked Settings value, or throws with a message that names the bad
 * key. load_settings finds the folder of the running executable, read_config loads the text, and
 * parse_config parses it and passes the document to small readers for each kind of value. Those
 * readers leave their target untouched when the key is absent, so a default survives until a valid
 * value replaces it. Rules that tie two settings together are tested after both have been read.
 * The paths that depend on where the files lie are filled in last, by load_settings.
 */
#include "settings.h"

#include "bounded_json.h"
#include "text.h"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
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

// Accepts an integer, a fraction or a string of digits, and ends in the last throw for a boolean,
// null, array or object. The result may be zero, negative or above 65535: the TCP range is tested
// later, by run_service before it listens.
long long port_from_json(const json& value)
{
    auto bad = [&] { return std::runtime_error("config.json: \"port\" is not a whole number: " + value.dump()); };
    if (value.is_number_integer()) {
        // Above the signed maximum the conversion below would come out negative, so the unsigned
        // value is compared first.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<long long>::max()))
            throw bad();
        return value.get<long long>();
    }
    if (value.is_number_float()) {
        double d = std::trunc(value.get<double>());  // 5001.9 -> 5001, -3.5 -> -3
        // The limits sit just inside the range of long long (about 9.22e18), because casting a
        // double outside that range is undefined. A port of 1e30 is refused here.
        if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18)
            throw bad();
        return static_cast<long long>(d);
    }
    if (value.is_string()) {
        std::string s = trimmed(value.get<std::string>());
        std::size_t i = 0;
        bool negative = false;
        // At most one sign is taken: " +5001 " gives 5001 once trimmed, while "+-5" fails in the
        // digit loop.
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            negative = s[i++] == '-';
        // Reached with i at the end for an empty or blank string and for a lone sign; without this
        // they would pass as port 0.
        if (i == s.size())
            throw bad();
        long long n = 0;
        for (; i < s.size(); ++i) {
            if (s[i] < '0' || s[i] > '9')
                throw bad();
            // Tested before multiplying, since signed overflow is undefined. With n at most (max -
            // 9) / 10, n * 10 plus any digit up to 9 still fits.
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
void count_from_json(const json& doc, const char* key, long long& out, long long low, long long high)
{
    // An absent key returns early, so the caller's default stays. A key that is present but null
    // is not absent and is refused as no integer.
    auto it = doc.find(key);
    if (it == doc.end())
        return;
    std::string range = std::to_string(low) + " to " + std::to_string(high);
    auto bad = [&] {
        return std::runtime_error(std::string("config.json: \"") + key + "\" must be a whole number from " + range +
                                  ": " + it->dump());
    };
    // Must come before the signed conversion, which would turn 18446744073709551615 into -1 and
    // make the range test judge the wrong number. The cast of high relies on it not being
    // negative.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(high))
        throw bad();
    // Goes by the JSON type, not the value: 30 passes, but 30.0 is a floating-point number and is
    // refused.
    if (!it->is_number_integer())
        throw bad();
    long long n = it->get<long long>();
    if (n < low || n > high)
        throw bad();
    out = n;
}

// Only the JSON literals true and false count; 1, 0 and "true" throw. An absent key keeps the
// default.
void flag_from_json(const json& doc, const char* key, bool& out)
{
    auto it = doc.find(key);
    if (it == doc.end())
        return;
    if (!it->is_boolean())
        throw std::runtime_error(std::string("config.json: \"") + key + "\" is not true or false: " + it->dump());
    out = it->get<bool>();
}

// The address is parsed only to prove it valid, and the text itself is kept. inet_pton wants four
// decimal parts, so a host name such as "localhost" or an IPv6 address is refused. The type is
// tested first because get<std::string> throws the library's own error on any other type.
void address_from_json(const json& doc, std::string& out)
{
    auto it = doc.find("listen");
    if (it == doc.end())
        return;
    in_addr parsed{};
    if (!it->is_string() || ::inet_pton(AF_INET, it->get<std::string>().c_str(), &parsed) != 1)
        throw std::runtime_error("config.json: \"listen\" is not an IPv4 address such as \"127.0.0.1\": " + it->dump());
    out = it->get<std::string>();
}

// "scheme://host[:port]" as a browser sends it in Origin: http or https,
// a host, no path, no trailing "/".
bool is_origin(const std::string& text)
{
    std::size_t colon = text.find("://");
    if (colon == std::string::npos)
        return false;
    std::string scheme = text.substr(0, colon);
    std::string host = text.substr(colon + 3);
    if ((scheme != "http" && scheme != "https") || host.empty() || host.size() > 255)
        return false;
    // A slash is not among these characters, which is what rules out a path or a trailing "/"; so
    // are "?", "#" and "@". The colon and brackets let a port or an IPv6 literal through. The cast
    // is needed because isalnum is undefined for negative char values.
    for (char c : host)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == ':' || c == '[' || c == ']'))
            return false;
    return true;
}

// Fills the list with either the single entry "*" or the listed origins in lower case. An empty
// array is accepted and adds nothing.
void origins_from_json(const json& doc, std::vector<std::string>& out)
{
    auto it = doc.find("cors_origins");
    if (it == doc.end())
        return;
    auto bad = [&](const std::string& why) {
        return std::runtime_error("config.json: \"cors_origins\" " + why + ": " + it->dump());
    };
    if (it->is_string() && *it == "*") {
        out = {"*"};
        return;
    }
    if (!it->is_array() || it->size() > 100)
        throw bad("is not \"*\" or a list of at most 100 origins such as \"https://app.example.com\"");
    for (const auto& origin : *it) {
        // An entry that is not a string becomes empty text, which is_origin refuses, so it gets
        // the same error as a malformed origin.
        std::string text = origin.is_string() ? origin.get<std::string>() : "";
        std::transform(text.begin(), text.end(), text.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // A list holding just "*" is reduced to the same form as the plain string, which
        // parse_config compares against when device keys are set. Beside other origins "*" fails
        // is_origin and throws.
        if (text == "*" && it->size() == 1) {
            out = {"*"};
            return;
        }
        if (!is_origin(text))
            throw bad("holds " + origin.dump() + ", which is no origin (scheme://host[:port], no path)");
        out.push_back(text);
    }
}

}  // namespace

// Stops at the first problem, so one run reports one mistake. Unknown keys are the exception: they
// are collected for the caller to report.
Settings parse_config(std::string_view text)
{
    BoundedJson parsed = parse_bounded_json(text);
    // Tested ahead of the general failure so that deep nesting gets its own message.
    if (parsed.too_deep)
        throw std::runtime_error("config.json is nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
    if (!parsed.ok)
        throw std::runtime_error("config.json is not valid JSON" +
                                 (parsed.error_byte ? " (" + line_and_column(text, parsed.error_byte) + ")" : ""));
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

    Settings config;
    config.upload_root = root->get<std::string>();
    // A new setting has to be added here as well as read below; otherwise it takes effect and is
    // still reported as unknown. Webhook keys are looked up in their own list.
    static const char* const KNOWN[] = {
        "upload_root", "port", "listen", "idle_timeout_seconds", "header_timeout_seconds",
        "max_connections_per_client", "max_connections", "connection_buffer_kib", "registry_lock_timeout_seconds", "stop_grace_seconds", "max_photo_bytes",
        "min_free_bytes", "status_page", "deduplicate", "deduplicate_days", "resumable", "resumable_expire_hours",
        "upload_page", "folder_date", "device_keys", "export", "export_max_concurrent",
        "resumable_max_unfinished", "cors_origins", "previews", "preview_workers", "preview_memory_mb",
        "preview_seconds", "viewer_keys"};
    for (const auto& [key, value] : doc.items())
        if (std::find(std::begin(KNOWN), std::end(KNOWN), key) == std::end(KNOWN) &&
            std::find(webhook_setting_keys().begin(), webhook_setting_keys().end(), key) == webhook_setting_keys().end())
            config.unknown_keys.push_back(key);
    if (auto port = doc.find("port"); port != doc.end())
        config.port = port_from_json(*port);
    constexpr long long day = 24 * 3600;
    address_from_json(doc, config.listen);
    count_from_json(doc, "idle_timeout_seconds", config.idle_timeout_seconds, 1, day);
    count_from_json(doc, "header_timeout_seconds", config.header_timeout_seconds, 1, day);
    count_from_json(doc, "max_connections_per_client", config.max_connections_per_client, 0, 100000);
    count_from_json(doc, "max_connections", config.max_connections, 0, 1000000);
    count_from_json(doc, "connection_buffer_kib", config.connection_buffer_kib, 64, 4096);
    count_from_json(doc, "registry_lock_timeout_seconds", config.registry_lock_timeout_seconds, 1, day);
    count_from_json(doc, "stop_grace_seconds", config.stop_grace_seconds, 0, day);
    // 2 to the power 60, which leaves room below the long long maximum of about 2 to the power 63.
    constexpr long long exabyte = 1LL << 60;
    count_from_json(doc, "max_photo_bytes", config.max_photo_bytes, 0, exabyte);
    count_from_json(doc, "min_free_bytes", config.min_free_bytes, 0, exabyte);
    flag_from_json(doc, "status_page", config.status_page);
    flag_from_json(doc, "deduplicate", config.deduplicate);
    count_from_json(doc, "deduplicate_days", config.deduplicate_days, 1, 36500);
    flag_from_json(doc, "resumable", config.resumable);
    flag_from_json(doc, "upload_page", config.upload_page);
    count_from_json(doc, "resumable_expire_hours", config.resumable_expire_hours, 1, 8760);
    flag_from_json(doc, "export", config.export_zip);
    count_from_json(doc, "export_max_concurrent", config.export_max_concurrent, 1, 64);
    // The export is for whoever may see the status page, guarded alike.
    if (config.export_zip && !config.status_page)
        throw std::runtime_error("config.json: \"export\" needs \"status_page\": true");
    count_from_json(doc, "resumable_max_unfinished", config.resumable_max_unfinished, 1, 100000);
    origins_from_json(doc, config.cors_origins);
    if (auto folder_date = doc.find("folder_date"); folder_date != doc.end()) {
        if (!folder_date->is_string() || (*folder_date != "arrival" && *folder_date != "capture"))
            throw std::runtime_error("config.json: \"folder_date\" is not \"arrival\" or \"capture\": " + folder_date->dump());
        config.folder_date = folder_date->get<std::string>();
    }
    flag_from_json(doc, "previews", config.previews);
    count_from_json(doc, "preview_workers", config.preview_workers, 1, 16);
    count_from_json(doc, "preview_memory_mb", config.preview_memory_mb, 64, 16384);
    count_from_json(doc, "preview_seconds", config.preview_seconds, 1, 600);
    if (config.previews && !config.status_page)
        throw std::runtime_error("config.json: \"previews\" needs \"status_page\": true (the gallery is part of it)");
    // An empty string is refused, not taken as "off": run_service loads the keys only when the
    // path is not empty, so "" would silently leave them out. Leaving out the key is how to go
    // without.
    if (auto keys = doc.find("viewer_keys"); keys != doc.end()) {
        if (!keys->is_string() || keys->get<std::string>().empty())
            throw std::runtime_error("config.json: \"viewer_keys\" is not the path of a keys file: " + keys->dump());
        config.viewer_keys = keys->get<std::string>();
    }
    if (auto keys = doc.find("device_keys"); keys != doc.end()) {
        if (!keys->is_string() || keys->get<std::string>().empty())
            throw std::runtime_error("config.json: \"device_keys\" is not the path of a keys file: " + keys->dump());
        config.device_keys = keys->get<std::string>();
    }
    // A key must never be given away to any page that asks.
    if (!config.device_keys.empty() && config.cors_origins == std::vector<std::string>{"*"})
        throw std::runtime_error("config.json: \"cors_origins\": \"*\" cannot be used with \"device_keys\"; "
                                 "list the origins of the pages that may upload");
    parse_webhook_settings(doc, config.webhooks);
    return config;
}

// Throws runtime_error both when the file cannot be opened and when its content is refused, naming
// the path either way. An empty file reaches parse_config as empty text and fails there as invalid
// JSON.
Settings read_config(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        throw std::runtime_error("cannot read " + path.string());
    try {
        return parse_config(text.str());
    } catch (const std::runtime_error& e) {
        // The messages name the file "config.json": named by its path instead.
        std::string what = e.what();
        // Only a leading "config.json" is replaced, so a message that starts otherwise passes
        // unchanged, as does a later mention of the name.
        if (what.starts_with("config.json"))
            what.replace(0, std::string_view("config.json").size(), path.string());
        throw std::runtime_error(what);
    }
}

namespace {

// Follows the kernel's link to the running program, so the result depends neither on the working
// directory nor on how the program was called.
fs::path executable_folder()
{
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec)
        throw std::runtime_error("cannot find the running executable: " + ec.message());
    return exe.parent_path();
}

}  // namespace

Settings load_settings()
{
    fs::path base_dir = executable_folder();
    // Must come before the assignments below, because it replaces the whole Settings value.
    Settings settings = read_config(base_dir / "config.json");
    settings.base_dir = base_dir;
    settings.config_path = base_dir / "config.json";
    settings.users_path = base_dir / "users.json";
    // A relative keys file lies beside config.json as found, its link
    // followed (/etc/photo-intake with the package), where an operator
    // writing the one next to the other expects it.
    for (fs::path* keys : {&settings.device_keys, &settings.viewer_keys})
        if (!keys->empty() && keys->is_relative()) {
            std::error_code ec;
            // If config.json links to /etc/photo-intake/config.json, "keys.json" becomes
            // /etc/photo-intake/keys.json. When the link cannot be resolved, the executable's
            // folder is used. Absolute paths stay as written, and empty ones stay empty because
            // that means no keys file.
            fs::path real_config = fs::canonical(settings.config_path, ec);
            *keys = (ec ? base_dir : real_config.parent_path()) / *keys;
        }
    return settings;
}

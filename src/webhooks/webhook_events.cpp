/*
 * Shapes what the webhook sender exchanges with a receiver and judges what comes back, keeping no
 * state between calls. An event starts as the JSON text of a stored photo, gets an id and, at each
 * attempt, a signature over id, time and body. The receiver's status then becomes a verdict, and a
 * retry verdict a wait in seconds. The current time is passed in by the caller.
 */
#include "webhook_events.h"

#include "digest.h"
#include "photo_naming.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>

using json = nlohmann::json;
namespace fs = std::filesystem;

bool project_matches(const std::vector<std::string>& patterns, std::string_view project)
{
    if (patterns.empty())
        return true;
    std::string folder = project_folder(project);
    for (const auto& p : patterns) {
        // The pattern "Bridge*" leaves the prefix "Bridge", which the folder "Bridge 12" starts
        // with; a lone "*" leaves an empty prefix, which every folder starts with.
        if (p.ends_with('*')) {
            std::string prefix = p.substr(0, p.size() - 1);
            while (prefix.starts_with("./"))
                prefix.erase(0, 2);
            if (folder.starts_with(prefix))
                return true;
        } else if (project_folder(p) == folder) {
            return true;
        }
    }
    return false;
}

std::string utc_time(double seconds)
{
    // floor and not a plain cast, so that a time before 1970 keeps a positive fraction: -0.25
    // gives second -1 and 750 ms.
    std::time_t whole = static_cast<std::time_t>(std::floor(seconds));
    int ms = static_cast<int>((seconds - std::floor(seconds)) * 1000);
    std::tm tm{};
    ::gmtime_r(&whole, &tm);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, std::min(ms, 999));
    return text;
}

std::string photo_stored_body(const StoredPhoto& stored, const std::string& upload_root, const std::string& instance,
                              double now)
{
    const PhotoToPublish& photo = stored.photo;
    // The saved path may be absolute or relative. With the root "uploads", "uploads/a/1.jpg" has
    // no relative path from the absolute root, so the root as configured is tried next and gives
    // "a/1.jpg".
    fs::path inside = stored.saved_as.lexically_relative(fs::absolute(upload_root).lexically_normal());
    if (inside.empty() || inside.begin()->string() == "..")
        inside = stored.saved_as.lexically_relative(fs::path(upload_root));
    json data = {
        {"project", photo.project},
        {"device_id", photo.device_id},
        {"device_label", photo.device_label},
        {"username", photo.username},
        {"path", inside.generic_string()},
        {"folder", inside.parent_path().generic_string()},
        {"name", inside.filename().string()},
        {"size", photo.content.size()},
        {"sha256", photo.content.sha256().empty() ? json(nullptr) : json(photo.content.sha256())},
        {"captured_at", photo.capture && photo.capture->source != DateSource::none ? json(photo.capture->day)
                                                                                 : json(nullptr)},
        {"date_source", photo.capture ? source_name(photo.capture->source) : "arrival"},
        {"instance", instance},
    };
    if (stored.repeat)
        data["repeat"] = true;
    json event = {{"type", "photo.stored"}, {"timestamp", utc_time(now)}, {"data", data}};
    // Bytes that are not valid UTF-8 become the replacement character; the default error handler
    // would throw.
    return event.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string webhook_signature(std::string_view key, std::string_view id, long long timestamp, std::string_view body)
{
    std::string signed_text;
    // 24 covers the two dots and a timestamp of up to 20 characters.
    signed_text.reserve(id.size() + body.size() + 24);
    signed_text.append(id).append(".").append(std::to_string(timestamp)).append(".").append(body);
    return "v1," + base64_encoded(hmac_sha256(key, signed_text));
}

std::string new_webhook_id()
{
    return "msg_" + random_hex(16);
}

Verdict verdict_of(long status, bool answered)
{
    if (!answered)
        return Verdict::retry;
    if (status >= 200 && status < 300)
        return Verdict::delivered;
    if (status == 408 || status == 429 || status >= 500 || status < 200)
        return Verdict::retry;
    return status >= 400 ? Verdict::dead : Verdict::retry;
}

double retry_delay_seconds(unsigned failures)
{
    static const double steps[] = {10, 60, 300, 1800};
    return failures >= 1 && failures <= 4 ? steps[failures - 1] : 3600;
}

std::optional<double> retry_after_seconds(std::string_view value, double now, long long (*date)(const char*))
{
    std::string v = trimmed(value);
    if (v.empty())
        return std::nullopt;
    // Ten digits or more become 1e9 unparsed, so a long run of digits cannot make stod throw.
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return v.size() > 9 ? 1e9 : std::stod(v);
    long long at = date ? date(v.c_str()) : -1;
    if (at < 0)
        return std::nullopt;
    // A date already past gives 0, an immediate retry, and not a negative wait.
    return std::max(0.0, static_cast<double>(at) - now);
}

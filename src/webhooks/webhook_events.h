// What webhooks send, as pure functions: the events' bodies, which projects
// a webhook is for, the Standard Webhooks signature, and how an answer is
// judged and a retry spaced.
#pragma once

#include "photo_publisher.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Whether `project` is one of the patterns (exact names, or a prefix with a
// trailing '*'); every project when there are none. Names are compared in
// their folder form ("./Bridge 12/" is "Bridge 12").
bool project_matches(const std::vector<std::string>& patterns, std::string_view project);

// A UTC time with milliseconds: "2026-12-17T21:40:00.123Z".
std::string utc_time(double seconds);

// The photo.stored event's JSON text.
std::string photo_stored_body(const StoredPhoto& stored, const std::string& upload_root, const std::string& instance,
                              double now);

// "v1," and the base64 HMAC-SHA256 of "id.timestamp.body" under `key`.
std::string webhook_signature(std::string_view key, std::string_view id, long long timestamp, std::string_view body);

// A fresh webhook-id.
std::string new_webhook_id();

enum class Verdict { delivered, retry, dead };
// A 2xx is delivered; no answer, 408, 429 and 5xx are tried again; any
// other status (3xx, 4xx) ends in the dead letters.
Verdict verdict_of(long status, bool answered);

// The wait before the next attempt after `failures` failed ones: 10 s,
// 1 min, 5 min, 30 min, then every hour.
double retry_delay_seconds(unsigned failures);
inline constexpr double RETRY_FOR_SECONDS = 24 * 3600;

// A Retry-After value (seconds, or an HTTP date read by `date`, which gives
// seconds since the epoch or -1) as seconds from `now`.
std::optional<double> retry_after_seconds(std::string_view value, double now, long long (*date)(const char*));

// The "webhooks" of config.json: where events go, which events and
// projects, the file holding each webhook's secret, and the outbox's and
// sender's settings. Parsed with the other settings at start-up.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

inline constexpr const char* EVENT_PHOTO_STORED = "photo.stored";
inline constexpr const char* EVENT_DAY_SUMMARY = "day.summary";

struct WebhookConfig {
    std::string url;                      // http:// or https://
    std::vector<std::string> events;      // EVENT_PHOTO_STORED, EVENT_DAY_SUMMARY
    std::vector<std::string> projects;    // exact names or "prefix*"; empty: every project
    std::filesystem::path secret_file;    // as written (relative to config.json's folder)
    bool repeats = false;                 // photo.stored also for a repeat (with deduplication)
    bool wants(std::string_view event) const;
};

struct WebhookSettings {
    std::vector<WebhookConfig> hooks;
    std::string summary_time;                        // "HH:MM" local, for day.summary
    long long outbox_max_bytes = 16LL * 1024 * 1024; // the outbox's size on disk
    long long takeover_seconds = 600;                // another instance's outbox unattended this long is taken over
    double retry_scale = 1.0;                        // for tests only: back-off, timeouts and takeover scaled
    std::string instance;                            // names this instance's outbox; empty: host name and port
};

// The config.json keys read here.
const std::vector<std::string>& webhook_setting_keys();

// Reads the webhook keys of config.json's object. Throws std::runtime_error
// ("config.json: ...") naming the key and the bad value; a URL is named
// without its query, which may carry a token.
void parse_webhook_settings(const nlohmann::json& doc, WebhookSettings& out);

// The URL as shown to operators: without query, fragment or user info.
std::string shown_url(std::string_view url);

// The key of a Standard Webhooks secret file: "whsec_" and base64, with
// surrounding white space. Throws std::runtime_error naming the file (never
// its content) when it cannot be read or is not such a secret.
std::string read_webhook_secret(const std::filesystem::path& file);

// The instance name used when none is configured: the host name and the
// port, reduced to letters, digits, '.', '-' and '_'.
std::string default_instance_name(long long port);

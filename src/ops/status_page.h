// The status page for site leads: today's photos per project and each
// device's last upload (from the activity record), recent refusals and
// failures kept since the start; and that page as HTML and as JSON.
#pragma once

#include "registry_format.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

// Called as uploads end, when the page is configured: a refusal or failure
// (4xx, 5xx).
void status_refusal(unsigned status, const std::string& device_id, const std::string& error);

// The registry's devices in id order, with their positions: built once per
// read of the file, so that a page costs the same with 10,000 devices as
// with ten.
struct RegistryIndex {
    std::vector<DeviceEntry> by_id;
    std::unordered_map<std::string, std::size_t> position;
};
std::shared_ptr<const RegistryIndex> registry_index(std::vector<DeviceEntry> entries);

// A section that a feature adds to the page: a heading and its HTML (made
// safe by the feature), and the same under `key` in the JSON.
struct StatusSection {
    std::string key, title, html;
    nlohmann::json json;
};

// What the page shows beside what it keeps itself.
struct StatusInput {
    std::string version;
    double uptime_seconds = 0;
    std::string upload_root;
    bool space_known = false;
    std::uint64_t free_bytes = 0, total_bytes = 0, reserve_bytes = 0;
    std::shared_ptr<const RegistryIndex> registry;  // as last saved (may be null)
    double now = 0;                     // seconds since the epoch
    std::optional<std::size_t> uploads_in_progress;  // unfinished resumable uploads, when they are on
    std::uint64_t registry_set_asides = 0;           // users.json found unreadable and kept aside
    bool export_links = false;                       // with "export": each project links its day's ZIP
    std::vector<StatusSection> sections;             // after the refusals, in this order
    bool refresh = true;   // the page says it refreshes itself (the caller sends the Refresh header)
    bool gallery = false;  // projects link to their day in the gallery
};

inline constexpr std::size_t STATUS_DEVICE_ROWS = 500;
inline constexpr std::size_t STATUS_RECENT_REFUSALS = 50;

std::string status_html(const StatusInput& input);
std::string status_json(const StatusInput& input);

// The registry as last saved, read without its lock, again only when the
// file has changed and the copy is older than 30 s.
struct RegistryFile;
std::shared_ptr<const RegistryIndex> registry_for_status(const RegistryFile& registry);

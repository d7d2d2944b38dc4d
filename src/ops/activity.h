// What devices did since the start: each device's last upload and today's
// photos, and today's photos per project. One record, kept in memory, that
// /metrics and the status page both read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr std::size_t MAX_DEVICES_KEPT = 10000;   // the most recently seen
inline constexpr std::size_t MAX_PROJECTS_TODAY = 1000;  // the rest count as "(other projects)"

// A photo stored under `project_folder` (in normal form).
void activity_photo_stored(const std::string& project_folder, const std::string& device_id,
                           const std::string& username, const std::string& device_label, std::uint64_t bytes);
// An upload answered with the photo stored earlier.
void activity_repeat(const std::string& device_id);

struct DeviceActivity {
    std::string device_id, username, device_label;
    double last_upload = 0;  // stored or repeat, seconds since the epoch
    double last_stored = 0;  // 0: no photo stored since the start
    std::uint64_t photos_today = 0;
};
// Most recently seen first; the photos of days gone by count for nothing.
std::vector<DeviceActivity> device_activity(double now);

struct ProjectToday {
    std::string project;
    std::uint64_t photos = 0, bytes = 0;
};
// By name.
std::vector<ProjectToday> projects_today(double now);


/*
 * Keeps two tallies in memory behind one mutex: devices ordered by their last upload, and photo
 * counts per project for one local day. A stored photo updates both, a repeat only its device. The
 * two read functions return copies, so callers format them without holding the lock. No timer runs
 * at midnight; a new day is noticed by the next call that compares days.
 */
#include "activity.h"

#include "posix_file.h"

#include <chrono>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <unordered_map>

namespace {

struct Device {
    std::string device_id, username, device_label;
    double last_upload = 0, last_stored = 0;
    std::string day;  // of photos_today
    std::uint64_t photos_today = 0;
};

struct Project {
    std::uint64_t photos = 0, bytes = 0;
};

std::mutex mutex;
std::list<Device> recent;  // most recently seen first
// List iterators survive changes to other elements and splicing, so the map can point into
// `recent`. Both must hold the same devices, changed together under the mutex.
std::unordered_map<std::string, std::list<Device>::iterator> by_id;
std::string today;
std::map<std::string, Project> projects;

// The device's record, moved to the front; the least recently seen goes
// once there are too many.
Device& seen(const std::string& device_id, double now)
{
    auto it = by_id.find(device_id);
    if (it != by_id.end()) {
        recent.splice(recent.begin(), recent, it->second);
    } else {
        recent.push_front(Device{device_id, {}, {}, 0, 0, {}, 0});
        by_id.emplace(device_id, recent.begin());
        if (recent.size() > MAX_DEVICES_KEPT) {
            // The map entry goes first, while its key can still be read from the last record.
            by_id.erase(recent.back().device_id);
            recent.pop_back();
        }
    }
    recent.front().last_upload = now;
    return recent.front();
}

void roll_day(const std::string& day)
{
    if (day != today) {
        today = day;
        projects.clear();
    }
}

}  // namespace

void activity_photo_stored(const std::string& project_folder, const std::string& device_id,
                           const std::string& username, const std::string& device_label, std::uint64_t bytes)
{
    double now = wall_seconds();
    std::string day = local_day(now);
    std::lock_guard lock(mutex);
    roll_day(day);
    auto p = projects.find(project_folder);
    // With 1000 names present, the next new one goes to the shared entry; emplace returns that
    // entry if it exists, so later new names add to the same counts.
    if (p == projects.end())
        p = projects.emplace(projects.size() < MAX_PROJECTS_TODAY ? project_folder : "(other projects)", Project{}).first;
    p->second.photos += 1;
    p->second.bytes += bytes;

    Device& d = seen(device_id, now);
    d.username = username;
    d.device_label = device_label;
    d.last_stored = now;
    // Each device carries its own day, so one last active yesterday restarts at 0 here and this
    // photo makes 1.
    if (d.day != day) {
        d.day = day;
        d.photos_today = 0;
    }
    d.photos_today += 1;
}

void activity_repeat(const std::string& device_id)
{
    double now = wall_seconds();
    std::lock_guard lock(mutex);
    seen(device_id, now);
}

std::vector<DeviceActivity> device_activity(double now)
{
    std::string day = local_day(now);
    std::lock_guard lock(mutex);
    std::vector<DeviceActivity> out;
    out.reserve(recent.size());
    for (const Device& d : recent)
        out.push_back({d.device_id, d.username, d.device_label, d.last_upload, d.last_stored,
                       d.day == day ? d.photos_today : 0});
    return out;
}

std::vector<ProjectToday> projects_today(double now)
{
    std::string day = local_day(now);
    std::lock_guard lock(mutex);
    roll_day(day);
    std::vector<ProjectToday> out;
    for (const auto& [name, p] : projects)
        out.push_back({name, p.photos, p.bytes});
    return out;
}

// The device registry: users.json at USERS_PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

struct DeviceEntry {
    std::string device_id;
    std::string username;
    std::string device_label;

    bool operator==(const DeviceEntry&) const = default;
};

// The registry as the file holds it now, in either of its forms; anything
// unreadable reads as an empty list. Never throws.
std::vector<DeviceEntry> load_users();

// Normalises the list (trimmed values, no blank or repeated ids, first one
// wins) and atomically replaces the whole file with it. Throws
// std::system_error when the file cannot be written; the old file then stays.
void save_users(const std::vector<DeviceEntry>& entries);

// Adds the device or refreshes its entry (empty username or label keep the
// stored ones). Does nothing when device_id is empty. Returns once the change
// is on stable storage; throws when it cannot be saved.
void record_device(const std::string& device_id, const std::string& username, const std::string& device_label);

// How long a save waits for the registry lock that other processes (other
// instances sharing the registry file) hold before it fails.
inline constexpr std::chrono::seconds REGISTRY_LOCK_TIMEOUT{10};

// Removes temporary registry files that dead processes left beside the
// registry; never one that a live process is writing.
void remove_registry_leftovers();

// The exact bytes save_users writes for an already normalised list.
std::string registry_text(const std::vector<DeviceEntry>& entries);

// How a file's bytes read as a registry. `readable` is false when the bytes
// exist but are no registry (they are then set aside before the next save).
struct RegistryRead {
    std::vector<DeviceEntry> entries;
    bool readable = true;
};
RegistryRead parse_registry(const std::string& bytes);

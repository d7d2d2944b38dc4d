// The device registry users.json at USERS_PATH: loading it, saving it
// atomically and durably, and record_device, which batches concurrent
// changes into one save under a lock shared with other instances.
#pragma once

#include "registry_format.h"

#include <string>
#include <vector>

// The registry as the file holds it now, in either of its forms; anything
// unreadable reads as an empty list. Never throws.
std::vector<DeviceEntry> load_users();

// Normalises the list and atomically replaces the whole file with it.
// Throws std::system_error when the file cannot be written; the old file
// then stays.
void save_users(const std::vector<DeviceEntry>& entries);

// Adds the device or refreshes its entry (empty username or label keep the
// stored ones). Does nothing when device_id is empty. Returns once the change
// is on stable storage. Throws when it cannot be saved, and when the file
// cannot be read (an I/O error, or something other than a regular file in
// its place): the file is then left exactly as it is. Content that is no
// registry is set aside beside it and replaced.
void record_device(const std::string& device_id, const std::string& username, const std::string& device_label);

// Removes temporary registry files that dead processes left beside the
// registry; never one that a live process is writing.
void remove_registry_leftovers();

// The device registry users.json: loading it, saving it atomically and
// durably, and the Registry that records devices, batching concurrent
// changes into one save under a lock shared with other instances.
#pragma once

#include "posix_file.h"
#include "registry_format.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class RegistrySnapshot;

// Which registry file (a link is followed: the file behind it is replaced),
// and how long a save waits for another instance's lock.
struct RegistryFile {
    std::filesystem::path path;
    std::chrono::seconds lock_timeout{10};
};

// The registry as the file holds it now, in either of its forms; anything
// unreadable reads as an empty list. Never throws.
std::vector<DeviceEntry> load_users(const RegistryFile& registry);

// How often this process found users.json unreadable and kept it aside
// (as users.json.unreadable-<ms>) before saving a new one.
std::uint64_t registry_set_asides();

// Normalises the list and atomically replaces the whole file with it.
// Throws std::system_error when the file cannot be written; the old file
// then stays.
void save_users(const RegistryFile& registry, const std::vector<DeviceEntry>& entries);

// What tells whether the file changed since it was last read.
FileIdentity registry_identity(const RegistryFile& registry);

class Registry {
public:
    // Called after each save with its seconds (the lock wait included) and
    // the number of devices saved.
    using SaveObserver = std::function<void(double seconds, std::size_t devices)>;

    explicit Registry(RegistryFile file, SaveObserver on_save = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    const RegistryFile& file() const { return file_; }

    // Adds the device or refreshes its entry (empty username or label keep
    // the stored ones). Does nothing when device_id is empty. Returns once
    // the change is on stable storage. Throws when it cannot be saved, and
    // when the file cannot be read (an I/O error, or something other than a
    // regular file in its place): the file is then left exactly as it is.
    // Content that is no registry is set aside beside it and replaced.
    void record_device(const std::string& device_id, const std::string& username, const std::string& device_label);

    // Removes temporary registry files that dead processes left beside the
    // registry; never one that a live process is writing.
    void remove_leftovers() const;

private:
    struct Change;
    struct OwnFile {
        UniqueFd fd;            // none when the file is not the one written last here
        bool writable = false;  // opened for writing (else read-only to us)
    };
    OwnFile open_if_written_here(const std::filesystem::path& file) const;
    void save_batch(const std::deque<std::shared_ptr<Change>>& batch);

    RegistryFile file_;
    SaveObserver on_save_;
    std::mutex mutex_;
    std::condition_variable save_finished_;
    std::deque<std::shared_ptr<Change>> queued_;
    bool saving_ = false;
    std::unique_ptr<RegistrySnapshot> snapshot_;  // touched by the one saving thread only
};

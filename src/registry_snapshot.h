// The registry as this process last wrote it: its entries with the text of
// each, and the identity of the file that holds them, so that a save after
// our own needs neither to parse the file nor to print unchanged entries.
#pragma once

#include "posix_file.h"
#include "registry_format.h"

#include <string>
#include <unordered_map>
#include <vector>

class RegistrySnapshot {
public:
    // Whether the file with this identity is the one last written from here.
    bool holds(const FileIdentity& file) const { return valid_ && file == written_; }

    // Takes normalised entries (as read from a file and changed).
    void assign(std::vector<DeviceEntry> entries);

    // Adds the device or refreshes its entry, as record_device describes.
    void apply(const DeviceEntry& change);

    // The whole file's bytes, as registry_text would write the entries.
    std::string text() const { return registry_text_of(texts_); }

    const std::vector<DeviceEntry>& entries() const { return entries_; }

    // The text was written to the file with this identity.
    void written(const FileIdentity& file);

    // Nothing is known of the file any more (a failed save, say).
    void clear();

private:
    std::vector<DeviceEntry> entries_;
    std::vector<std::string> texts_;
    std::unordered_map<std::string, std::size_t> index_;  // device_id -> position
    FileIdentity written_;
    bool valid_ = false;
};

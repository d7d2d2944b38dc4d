// The registry as this process last wrote it: the text of each entry and the
// identity of the file that holds them, so that a save after our own needs
// neither to parse the file nor to print the entries that did not change.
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
    void assign(const std::vector<DeviceEntry>& entries);

    // Adds the device or refreshes its entry, as record_device describes.
    // Returns whether that changed the text.
    bool apply(const DeviceEntry& change);

    // Writes the whole file's bytes (as registry_text would give them for
    // the entries) to `fd` in large writes straight from the entry texts.
    // Returns 0 or the errno of the write that failed.
    int write_to(int fd) const;

    std::size_t size() const { return texts_.size(); }

    // The same bytes as one text, and the entries they hold (for tests).
    std::string text() const;
    std::vector<DeviceEntry> entries() const;

    // The text was written to the file with this identity.
    void written(const FileIdentity& file);

    // Nothing is known of the file any more (a failed save, say).
    void clear();

private:
    // Entries are kept as their text only; the few that change are read
    // back from it. About twice the file's size in memory.
    std::vector<std::string> texts_;
    std::unordered_map<std::string, std::size_t> index_;  // device_id -> position
    FileIdentity written_;
    bool valid_ = false;
};

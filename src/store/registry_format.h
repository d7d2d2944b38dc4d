// The text of users.json: reading both of its forms, normalising the
// entries, and the exact bytes that are written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct DeviceEntry {
    std::string device_id;
    std::string username;
    std::string device_label;

    bool operator==(const DeviceEntry&) const = default;
};

// How a file's bytes read as a registry. `readable` is false when the bytes
// are no registry (they are then set aside before the next save).
struct RegistryRead {
    std::vector<DeviceEntry> entries;
    bool readable = true;
};
RegistryRead parse_registry(const std::string& bytes);

// The same read through a whole parsed document: slower and larger, and what
// parse_registry falls back on for values that are not text.
RegistryRead parse_registry_tree(const std::string& bytes);

// Trimmed values, no blank or repeated ids (the first one wins).
std::vector<DeviceEntry> normalised(const std::vector<DeviceEntry>& entries);

// The exact bytes written for an already normalised list.
std::string registry_text(const std::vector<DeviceEntry>& entries);

// The same bytes in pieces: one entry's text, and the whole file made of
// entry texts, so that a save rewrites only what changed. The file is
// REGISTRY_START, the entry texts joined by REGISTRY_SEPARATOR, then
// REGISTRY_END; without entries, REGISTRY_EMPTY.
std::string entry_text(const DeviceEntry& entry);
std::string registry_text_of(const std::vector<std::string>& entry_texts);
inline constexpr std::string_view REGISTRY_START = "{\n  \"users\": [\n";
inline constexpr std::string_view REGISTRY_SEPARATOR = ",\n";
inline constexpr std::string_view REGISTRY_END = "\n  ]\n}";
inline constexpr std::string_view REGISTRY_EMPTY = "{\n  \"users\": []\n}";

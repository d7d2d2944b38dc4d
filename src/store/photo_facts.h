// What an export needs to know of a stored photo beyond its size (its
// CRC-32 and SHA-256, the date it says it was taken), worked out once and
// kept in a hidden folder below the upload root: one small file per photo,
// named by the photo's path, valid only while the photo is the very file
// it was worked out for (inode, size, modification and change time). An
// edit in place changes the change time, so it is worked out again.
#pragma once

#include "posix_file.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// The hidden folder below the upload root that holds the facts.
inline constexpr const char* FACTS_FOLDER = ".photo-intake-digests";

struct PhotoFacts {
    std::uint32_t crc32 = 0;
    std::string sha256;          // 64 hex digits
    std::string capture_day;     // YYYY-MM-DD, empty when the file says none
    std::string capture_source;  // "exif", "quicktime", "mp4"; empty with no day
    bool operator==(const PhotoFacts&) const = default;
};

// <upload root>/FACTS_FOLDER/<two hex digits>/<64 hex digits of the path>.
std::filesystem::path facts_path(const std::filesystem::path& upload_root, const std::filesystem::path& relative);

// The facts kept for the photo at `relative` (below the upload root), if
// they were kept for the file `photo` is. Never throws; a missing, torn or
// stale file is none.
std::optional<PhotoFacts> kept_facts(const std::filesystem::path& upload_root, const std::filesystem::path& relative,
                                     const FileIdentity& photo);

// Keeps the facts (a new file renamed over the old one; not synced: lost
// facts are only worked out again). False when they could not be written.
bool keep_facts(const std::filesystem::path& upload_root, const std::filesystem::path& relative,
                const FileIdentity& photo, const PhotoFacts& facts) noexcept;

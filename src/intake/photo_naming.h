// The naming of the photo store: project and day folders, photo names and
// extensions, and which names may be made at all.
#pragma once

#include "refusal.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// UTF-8 without NUL: text that can become a name on disk or a registry entry.
bool usable_text(std::string_view text);
// Usable text without control characters.
bool usable_name(std::string_view text);
// Whether `name` fits one name and the whole path the file system limits.
bool name_fits(const std::filesystem::path& folder, std::string_view name);

// The extension of the stored photo, from the file name the client sent:
// the last "." of the last path component ("/" or "\") onwards, if that dot
// follows something other than dots; ".jpg" otherwise.
std::string extension_of(std::string_view filename);

// The project's folder below the upload root, in normal form ("a/./b/" and
// "a/b" are one folder): part of a photo's identity for deduplication.
std::string project_folder(std::string_view project);

// "<date>_<label>", the day folder of one device.
std::string date_user_folder(std::string_view date, std::string_view label_for_folder);

// Today's local date as YYYY-MM-DD.
std::string local_date();

// "photo_<timestamp><extension>".
std::string photo_name(long long timestamp, std::string_view extension);

// Where a project's day folder lies under the upload root, with "." and ".."
// resolved; `refusal` says why there is none (the folder would lie outside
// the root or outside its project's folder, or a name is one the file
// system cannot take or that holds control characters, or it lies more
// than 32 folders deep).
struct Target {
    std::filesystem::path folder;   // upload_root / inside
    std::filesystem::path inside;
    std::optional<Refusal> refusal;
};
Target target_folder(std::string_view upload_root, std::string_view project, std::string_view day_folder);

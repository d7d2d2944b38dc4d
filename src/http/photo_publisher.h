// Publishing a staged photo: the one way every photo, however it arrived,
// gets its day folder and its name in the store, durably, recognised as a
// repeat when deduplication is on, traced and recorded as activity.
#pragma once

#include "capture_date.h"
#include "dedup_index.h"
#include "file_store.h"
#include "refusal.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct PhotoToPublish;

// A photo just given its name (or answered as a repeat), for a feature that
// must know of it before the upload is answered (webhooks).
struct StoredPhoto {
    const PhotoToPublish& photo;
    const std::filesystem::path& saved_as;
    bool repeat = false;
};

// The store photos are published into.
struct PhotoStore {
    std::string upload_root;
    std::optional<PhotoIndex> index;        // with deduplication
    std::chrono::seconds lock_timeout{10};  // how long a twin waits for the photo's entry
    std::vector<std::string> own_folders;   // the service's folders below the root, which are no project
    // Told of a photo as soon as its name exists (before its folder is
    // synced, which the work begun may overlap), or of a repeat; what it
    // returns (if anything) is called with true once the photo is durable,
    // before publish_photo returns, or with false when storing it failed.
    std::function<std::function<void(bool)>(const StoredPhoto&)> on_linked;
};

// A photo whose bytes are staged and finished, with the trimmed fields that
// name its place.
struct PhotoToPublish {
    const std::string& project;
    const std::string& device_id;
    const std::string& username;
    const std::string& device_label;
    const StagedFile& content;
    const std::string& filename;  // as the client sent it: gives the extension
    const CaptureDate* capture = nullptr;  // with "folder_date": "capture": the day it was taken
};

struct Published {
    std::optional<Refusal> refusal;  // nothing was made
    std::filesystem::path saved_as;
    bool repeat = false;             // the photo stored earlier with these bytes
};

// Checks the day folder and the name, finds a repeat, makes the folders,
// syncs the content and links it under the first free photo name, then
// traces "Saved file to: …" (or the repeat). Throws std::system_error (or
// std::runtime_error for a lock not obtained) when the photo cannot be
// stored; nothing half-made is left.
Published publish_photo(const PhotoStore& store, const PhotoToPublish& photo);

// Why a photo with these fields could not be published, if it could not:
// the checks of its place that publish_photo makes first, for a feature
// that must refuse before it keeps anything.
std::optional<Refusal> place_refusal(const PhotoStore& store, const std::string& project, const std::string& device_id,
                                     const std::string& device_label, const std::string& filename);

// Resumable uploads on disk: each one a folder below the upload root that
// holds what it was created with, its bytes so far (the offset is their
// count) and, once published, where its photo went. Every instance sharing
// the store sees the same uploads; one writer at a time holds an upload by
// a lock on its bytes, and a writer elsewhere may ask it to let go.
#pragma once

#include "posix_file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// The hidden folder below the upload root:
//   <id>/info.json   the upload as created
//   <id>/data        its bytes so far
//   <id>/saved.json  once its photo is published
//   <id>/takeover    a writer asks the holder to let go
//   devices/<key>/<id>  one empty file per unfinished upload of a device
inline constexpr const char* UPLOADS_FOLDER = ".photo-intake-uploads";

// Whether `id` has the form of an upload id: 32 lower-case hex digits.
bool is_upload_id(std::string_view id);

struct UploadInfo {
    std::uint64_t length = 0;
    std::string metadata;  // as the client sent it
    std::string project, device_id, username, device_label, filename;
};

struct UploadState {
    std::string id;
    UploadInfo info;
    std::uint64_t offset = 0;
    std::optional<std::string> saved_as;  // published
    bool repeat = false;                  // published as the photo stored earlier
    double expires = 0;                   // seconds since the epoch
};

// An upload held for writing: its bytes open (positioned at their end) and
// locked until the object goes.
struct HeldUpload {
    UploadState state;
    UniqueFd data;
    std::filesystem::path data_path;
};

class UploadStore {
public:
    UploadStore(std::string upload_root, std::chrono::seconds keep, std::chrono::seconds lock_wait);

    const std::filesystem::path& folder() const { return folder_; }
    std::chrono::seconds keep() const { return keep_; }

    // Makes a new upload with no bytes, durably, and returns its id (32
    // hex digits from the system's CSPRNG). Throws std::system_error.
    std::string create(const UploadInfo& info) const;

    // The live upload of that id: nullopt for an id that is malformed,
    // unknown, removed or expired.
    std::optional<UploadState> find(std::string_view id) const;

    // Takes the upload's lock, first asking a writer that holds it to let go
    // and waiting for it at most lock_wait. nullopt when there is no live
    // unfinished upload of that id; throws std::runtime_error when the lock
    // is not had in time.
    std::optional<HeldUpload> hold(std::string_view id) const;
    // Whether another writer asked for the upload since it was held.
    bool asked_to_let_go(std::string_view id) const;

    // Makes the bytes durable and marks the upload active now.
    void sync(const HeldUpload& upload) const;
    // After its photo is published: notes where (the answer for later
    // requests) and removes the upload's own name of the bytes.
    void mark_saved(HeldUpload& upload, const std::string& saved_as, bool repeat) const;
    // Removes the upload and its bytes.
    void remove(HeldUpload&& upload) const;

    // Unfinished uploads of a device, and of every device.
    std::size_t unfinished_of(const std::string& device_id) const;
    std::size_t unfinished() const;

    // Removes uploads that expired (and leftovers of creations that never
    // finished); returns how many uploads went.
    std::size_t remove_expired() const;

private:
    std::optional<UploadState> state_of(std::string_view id, bool even_expired) const;
    std::filesystem::path device_folder(const std::string& device_id) const;

    std::string upload_root_;
    std::filesystem::path folder_;
    std::chrono::seconds keep_;
    std::chrono::seconds lock_wait_;
};

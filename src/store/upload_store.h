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
//   <id>/publishing  the photo name about to be linked, noted before each
//                    try: a crash between the link and saved.json leaves
//                    the upload knowing its photo
//   <id>/unchecked   the offset where bytes not yet checked against their
//                    Upload-Checksum begin: cut back to it when the upload
//                    is taken again after a crash
//   <id>/takeover    a writer asks the holder to let go
//   devices/<key>/<id>  one empty file per unfinished upload of a device
//   devices/<key>.lock  held while a creation counts and adds to those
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
    bool durable = true;            // false: made by create, not yet synced
    std::uint64_t size = 0;         // of the bytes, as written
    std::uint64_t held_at = 0;      // their size when taken
    std::uint64_t writeback_from = 0;  // writeback started below this offset
    std::optional<std::uint64_t> unchecked_from;  // begin_unchecked noted this offset
};

class UploadStore {
public:
    UploadStore(std::string upload_root, std::chrono::seconds keep, std::chrono::seconds lock_wait);

    const std::filesystem::path& folder() const { return folder_; }
    std::chrono::seconds keep() const { return keep_; }

    // Makes a new upload with no bytes and holds it; its id is 32 hex
    // digits from the system's CSPRNG. It is not durable yet: a creation
    // whose photo is published at once never needs it to be. nullopt when
    // the device has `max_unfinished` unfinished uploads already (counted
    // under a lock of the device's, so that creations at once, from any
    // instance, never pass it). Throws std::system_error, LockHeldElsewhere
    // or LockWaitStopped.
    std::optional<HeldUpload> create(const UploadInfo& info, std::size_t max_unfinished) const;
    // Makes a new upload's folder and record durable (once).
    void make_durable(HeldUpload& upload) const;

    // The live upload of that id: nullopt for an id that is malformed,
    // unknown, removed or expired.
    std::optional<UploadState> find(std::string_view id) const;

    // Takes the upload's lock, first asking a writer that holds it to let go
    // and waiting for it at most lock_wait. nullopt when there is no live
    // unfinished upload of that id, or when taking it found that its photo
    // was published (by a process that died before noting so: it is noted
    // now). Bytes left unchecked by a dead writer are cut back first.
    // Throws LockHeldElsewhere when the lock is not had in time,
    // LockWaitStopped, or std::system_error.
    std::optional<HeldUpload> hold(std::string_view id) const;
    // Whether another writer asked for the upload since it was held.
    bool asked_to_let_go(std::string_view id) const;

    // Adds bytes at the end, starting their writeback as they come so that
    // sync has little left to wait for. Returns 0 or the errno.
    int append(HeldUpload& upload, const char* data, std::size_t size) const;
    // Makes the bytes (and a new upload) durable and marks the upload active.
    void sync(HeldUpload& upload) const;
    // Takes the bytes back to `size` (durably).
    void truncate(HeldUpload& upload, std::uint64_t size) const;
    // Notes durably, before bytes that come with a checksum are added, where
    // they begin; checked() removes the note (durably, once the bytes are),
    // unchecked() cuts the bytes back to it and removes it.
    void begin_unchecked(HeldUpload& upload) const;
    void checked(HeldUpload& upload) const;
    void unchecked(HeldUpload& upload) const;
    // Notes durably the name the upload's photo is about to be linked as.
    void note_publishing(const HeldUpload& upload, const std::string& saved_as) const;
    // After its photo is published: notes where (the answer for later
    // requests, durable for an upload that was durable) and removes the
    // upload's own name of the bytes.
    void mark_saved(HeldUpload& upload, const std::string& saved_as, bool repeat) const;
    // Removes the upload and its bytes.
    void remove(HeldUpload&& upload) const;
    // Removes a published upload's record (its photo stays).
    void forget(const UploadState& published) const;

    // Unfinished uploads of a device, and of every device.
    std::size_t unfinished_of(const std::string& device_id) const;
    std::size_t unfinished() const;

    // Removes uploads that expired (and leftovers of creations that never
    // finished); returns how many uploads went.
    std::size_t remove_expired() const;

private:
    std::optional<UploadState> state_of(std::string_view id, bool even_expired) const;
    bool take_up_published(HeldUpload& upload) const;
    void cut_back_unchecked(HeldUpload& upload) const;
    std::optional<std::uint64_t> unchecked_offset(const std::filesystem::path& upload_folder) const;
    std::filesystem::path device_folder(const std::string& device_id) const;

    std::string upload_root_;
    std::filesystem::path folder_;
    std::chrono::seconds keep_;
    std::chrono::seconds lock_wait_;
};

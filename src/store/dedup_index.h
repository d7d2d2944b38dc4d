// The index of stored photos by identity (project folder, device_id, size,
// SHA-256), for "deduplicate": one small entry file per identity inside the
// upload root, so that every instance sharing the store finds what any of
// them stored; the lock twins wait on, and the removal of expired entries.
#pragma once

#include "posix_file.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct stat;

// The hidden folder below the upload root that holds the index.
inline constexpr const char* INDEX_FOLDER = ".photo-intake-index";

// The index of one photo store: where it lives, how long an entry counts.
struct PhotoIndex {
    std::string upload_root;
    long long keep_days = 30;
};

struct PhotoIdentity {
    std::string project_folder;  // below the upload root, in normal form
    std::string device_id;
    std::uint64_t size = 0;
    std::string sha256;  // of the bytes, hex
};

// 64 hex digits naming the identity's entry.
std::string identity_key(const PhotoIdentity& identity);

// <upload root>/INDEX_FOLDER/<first two digits of the key>/<key>.
std::filesystem::path entry_path(const PhotoIndex& index, const PhotoIdentity& identity);

// One identity's entry, held under an exclusive lock from the lookup until
// the photo is stored and noted: twins on any instance wait here, then find
// the photo the first one stored. Closing the entry (also by a crash)
// releases the lock.
class IndexClaim {
public:
    // Waits at most `timeout` for another holder. Throws std::system_error,
    // or std::runtime_error on timeout.
    IndexClaim(const PhotoIndex& index, const PhotoIdentity& identity, std::chrono::seconds timeout);
    ~IndexClaim();
    IndexClaim(const IndexClaim&) = delete;
    IndexClaim& operator=(const IndexClaim&) = delete;

    // The earlier photo with exactly these bytes, below the upload root, if
    // the entry names one that is still there and the entry is younger than
    // keep_days. A photo the entry cannot vouch for (noted only as about to
    // be stored, or changed since) is read and its digest checked, and made
    // durable before it is vouched for.
    std::optional<std::filesystem::path> earlier_photo();

    // Before the photo is linked at `relative` (below the upload root): a
    // crash after this leaves an entry naming a photo that may not be there,
    // which earlier_photo then checks. Throws std::system_error.
    void note_pending(const std::filesystem::path& relative);

    // After the photo at `relative` is stored; false when the note could
    // not be written (the pending note still leads to the photo).
    bool note_stored(const std::filesystem::path& relative);

    // After the photo at `relative` is linked: noted stored at once when
    // the file has no other name; otherwise when the claim is released,
    // by which time its holder has dropped that name (as a resumable upload
    // drops its bytes' own name once its record says where the photo is).
    // Dropping a name changes the file's change time, by which the entry
    // vouches for it: noted before, the entry would never vouch. Returns
    // whether the note waits for the release.
    bool note_linked(const std::filesystem::path& relative);
    // Whether a note waits for the release.
    bool notes_on_release() const { return note_on_release_.has_value(); }

private:
    // The entry naming `relative`: pending, or stored as the file `stored`.
    void write_entry(const std::filesystem::path& relative, const struct stat* stored);

    PhotoIndex index_;
    PhotoIdentity identity_;
    std::filesystem::path path_;
    UniqueFd fd_;
    std::size_t entry_bytes_ = 0;  // the entry file's length when locked, or as last written
    bool entry_expired_ = false;   // older than keep_days when locked
    std::optional<std::filesystem::path> note_on_release_;  // linked, still with another name
};

// The photo stored with this identity, below the upload root, when its
// entry vouches for it without reading it (noted as stored, the file
// untouched since, younger than keep_days). Takes no lock and writes
// nothing: a photo only pending, or changed, is none.
std::optional<std::filesystem::path> stored_photo(const PhotoIndex& index, const PhotoIdentity& identity);

// Removes the entries of one of the 256 subfolders of the index (0 to 255)
// that are older than keep_days and that no claim holds. Returns how many it
// removed.
std::size_t sweep_index_part(const PhotoIndex& index, unsigned part);

// Starts a thread that sweeps one part after another, one every `pause`
// (the whole index every 256 pauses), until the process ends.
void start_index_sweeper(const PhotoIndex& index, std::chrono::seconds pause);

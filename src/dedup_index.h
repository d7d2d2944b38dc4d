// The index of stored photos by identity (project folder, device_id, size,
// SHA-256), for "deduplicate": one small entry file per identity inside the
// upload root, so that every instance sharing the store finds what any of
// them stored; the lock twins wait on, and the removal of expired entries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct stat;

// The hidden folder below UPLOAD_ROOT that holds the index.
inline constexpr const char* INDEX_FOLDER = ".photo-intake-index";

struct PhotoIdentity {
    std::string project_folder;  // below UPLOAD_ROOT, in normal form
    std::string device_id;
    std::uint64_t size = 0;
    std::string sha256;  // of the bytes, hex
};

// 64 hex digits naming the identity's entry.
std::string identity_key(const PhotoIdentity& identity);

// UPLOAD_ROOT/INDEX_FOLDER/<first two digits of the key>/<key>.
std::filesystem::path entry_path(const PhotoIdentity& identity);

// One identity's entry, held under an exclusive lock from the lookup until
// the photo is stored and noted: twins on any instance wait here, then find
// the photo the first one stored. Closing the entry (also by a crash)
// releases the lock.
class IndexClaim {
public:
    // Waits at most `timeout` for another holder. Throws std::system_error,
    // or std::runtime_error on timeout.
    IndexClaim(const PhotoIdentity& identity, std::chrono::seconds timeout);
    ~IndexClaim();
    IndexClaim(const IndexClaim&) = delete;
    IndexClaim& operator=(const IndexClaim&) = delete;

    // The earlier photo with exactly these bytes, below UPLOAD_ROOT, if the
    // entry names one that is still there and the entry is younger than
    // DEDUPLICATE_DAYS. A photo the entry cannot vouch for (noted only as
    // about to be stored, or changed since) is read and its digest checked.
    std::optional<std::filesystem::path> earlier_photo() const;

    // Before the photo is linked at `relative` (below UPLOAD_ROOT): a crash
    // after this leaves an entry naming a photo that may not be there, which
    // earlier_photo then checks. Throws std::system_error.
    void note_pending(const std::filesystem::path& relative) const;

    // After the photo at `relative` is stored; false when the note could
    // not be written (the pending note still leads to the photo).
    bool note_stored(const std::filesystem::path& relative) const;

private:
    // The entry naming `relative`: pending, or stored as the file `stored`.
    void write_entry(const std::filesystem::path& relative, const struct stat* stored) const;

    PhotoIdentity identity_;
    std::filesystem::path path_;
    int fd_ = -1;
    mutable std::size_t entry_bytes_ = 0;  // the entry file's length when locked, or as last written
    bool entry_expired_ = false;            // older than DEDUPLICATE_DAYS when locked
};

// Removes the entries of one of the 256 subfolders of the index (0 to 255)
// that are older than DEDUPLICATE_DAYS and that no claim holds. Returns how
// many it removed.
std::size_t sweep_index_part(unsigned part);

// Starts a thread that sweeps one part after another, one every `pause`
// (the whole index every 256 pauses), until the process ends.
void start_index_sweeper(std::chrono::seconds pause);

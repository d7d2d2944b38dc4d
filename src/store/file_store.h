// The photo store on disk: staging an arriving file, publishing it under its
// final name durably and without ever replacing a file, folders, and the
// removal of what dead writers left.
#pragma once

#include "digest.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <stdexcept>
#include <string_view>
#include <vector>

// Smaller pieces of a file part are gathered into writes of STAGING_WRITE.
inline constexpr std::size_t STAGING_DIRECT_WRITE = 32 * 1024;
inline constexpr std::size_t STAGING_WRITE = 256 * 1024;
// Writeback of a staged file is started after every step of this size.
inline constexpr std::uint64_t WRITE_BEHIND_STEP = 8 * 1024 * 1024;

// The content of an arriving file part, in a file that has no name in the
// store yet. Closing (and removing) it is the object's own business.
class StagedFile {
public:
    StagedFile() = default;
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile() { discard(); }

    // Opens an anonymous file beside the upload root. A failure is kept,
    // told by staging_error and reported when the file is synced. With
    // `digest` the bytes' SHA-256 is taken as they arrive.
    void open(std::string_view upload_root, bool digest);
    // The finished content of a file that has a name of its own outside the
    // photo folders (a resumable upload's bytes): the descriptor is
    // duplicated, publishing links that name, discarding leaves it. With
    // `sha256` (hex) the content's digest is known. Throws std::system_error.
    static StagedFile of_named_file(int fd, const std::filesystem::path& name, std::uint64_t size,
                                    std::string sha256 = "");

    bool is_open() const { return fd_ >= 0; }
    // The errno of the first failure while opening or writing, or 0: the
    // content is then incomplete.
    int staging_error() const { return write_errno_; }
    std::uint64_t size() const { return written_ + pending_.size(); }

    // Adds bytes; write errors are kept and reported when the file is synced.
    void append(const char* data, std::size_t size);

    // At the end of the part: writes out what is gathered and starts the
    // writeback of what is not on disk yet, without waiting for it.
    void finish();

    // After finish, when opened with `digest`: the SHA-256 of the content in hex;
    // empty otherwise.
    const std::string& sha256() const { return sha256_; }

    // The SHA-256 of the content as written, read back from the file: for a
    // digest asked for only after the bytes went by. Throws std::system_error.
    std::string read_sha256() const;

    // Reads `size` bytes at `offset` of the content as written into `out`;
    // false when they are not all there. For small reads of metadata.
    bool read_at(std::uint64_t offset, std::size_t size, std::string& out) const;

    // Makes the content durable (fsync). Throws std::system_error, also for
    // an error met while staging.
    void sync() const;

    // Gives the synced content the name `dest` without ever replacing an
    // existing file, and makes the new folder entry durable; a staging name
    // of this object's own then goes, so `dest` is the content's only name
    // (the name of of_named_file stays). Returns false when `dest` already
    // exists; throws std::system_error on any other failure, leaving
    // nothing at `dest`.
    bool publish(const std::filesystem::path& dest) const;

    // Closes and removes whatever is staged.
    void discard();

private:
    void write_out(const char* data, std::size_t size);
    void flush();
    void write_behind();
    void drop_cached(std::uint64_t from, std::uint64_t to) const;
    bool copy_to(const std::filesystem::path& dest) const;

    int fd_ = -1;                          // staged content, or -1
    std::filesystem::path staged_path_;    // set when staged under a visible name
    std::uint64_t written_ = 0;            // bytes written to fd_
    std::uint64_t writeback_from_ = 0;     // writeback started below this offset
    std::uint64_t written_back_ = 0;       // and known to be done below this one
    bool write_behind_ = true;             // false where the file system lacks sync_file_range
    bool keep_name_ = false;               // staged_path_ is not this object's to remove
    mutable bool staged_name_gone_ = false;  // staged_path_ removed once published
    int write_errno_ = 0;                  // first error while staging, or 0
    std::vector<char> pending_;            // bytes not yet written to fd_
    std::optional<Sha256Stream> hasher_;   // with a digest, until finish
    std::string sha256_;                   // set by finish
};

// Free space and inodes of the file system that photos are staged and
// stored on (for unprivileged users); known is false when it cannot be read.
struct StoreSpace {
    bool known = false;
    std::uint64_t free_bytes = 0, free_inodes = 0, total_bytes = 0;
};
StoreSpace store_space(std::string_view upload_root);

// Whether an errno says the store's file system is full (of bytes or
// inodes, or the user's quota).
inline bool store_full(int err) { return err == ENOSPC || err == EDQUOT; }

// Takes the mode of new files from the process's umask; called once at
// start-up, before any thread creates a file.
void init_file_store();

// How photos are staged where they arrive, found by trying: in unnamed files
// (O_TMPFILE), in hidden named files where the file system lacks them (NFS,
// GlusterFS, CephFS), or that staging fails there and why. One phrase for
// the start-up line.
std::string staging_check(std::string_view upload_root);

// fsync of a folder, so that entries just made in it survive a crash.
// Throws std::system_error.
void sync_folder(const std::filesystem::path& folder);

// The same for an entry just made, shared by the threads of this process:
// returns once a sync that began after the call has completed, which may be
// another thread's covering every entry made in the folder before it began
// (uploads into one day folder at once wait for one sync, not one each).
// Throws std::system_error when the sync that covers the call failed.
void sync_folder_shared(const std::filesystem::path& folder);

// Removes files in `folder` named `prefix`...`suffix` that no live writer
// holds (writers hold an OFD lock on their file while they write it): one
// whose lock can be taken and that is older than a few seconds (a writer
// takes its lock just after creating the file).
void remove_leftovers(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix);

// The same at most once a minute per folder, for callers on a busy path.
void remove_leftovers_now_and_then(const std::filesystem::path& folder, std::string_view prefix,
                                   std::string_view suffix);

// Removes named staging files that dead processes left in the staging
// folder of the upload root.
void remove_staging_leftovers(std::string_view upload_root);

// Thrown by ensure_folder when a folder cannot be made for a reason that a
// retry does not mend (a file, or a dangling link, where a folder must be).
struct NotAFolder : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Creates root/inside and every missing folder on the way; folders that
// exist already, or that another request creates meanwhile, are fine. On
// return every folder below root on the way has its entry on stable storage,
// whichever thread or process made it. Throws NotAFolder or
// std::system_error.
void ensure_folder(const std::filesystem::path& root, const std::filesystem::path& inside);

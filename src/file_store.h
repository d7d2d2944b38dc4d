// The photo store on disk: staging an arriving file, publishing it under its
// final name durably and without ever replacing a file, and folders.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

// The content of an arriving file part, in a file that has no name in the
// store yet.
struct StagedFile {
    int fd = -1;                           // staged content, or -1
    std::filesystem::path staged_path;     // set when staged under a visible name
    std::uint64_t size = 0;                // bytes received
    std::uint64_t written = 0;             // bytes written to fd
    std::uint64_t writeback_from = 0;      // writeback started below this offset
    std::uint64_t written_back = 0;        // and known to be done below this one
    bool write_behind = true;              // false where the file system lacks sync_file_range
    int write_errno = 0;                   // first error while staging, or 0
    std::vector<char> pending;             // bytes not yet written to fd
};

// Smaller pieces of a file part are gathered into writes of STAGING_WRITE.
inline constexpr std::size_t STAGING_DIRECT_WRITE = 32 * 1024;
inline constexpr std::size_t STAGING_WRITE = 256 * 1024;
// Writeback of a staged file is started after every step of this size.
inline constexpr std::uint64_t WRITE_BEHIND_STEP = 8 * 1024 * 1024;

// Takes the mode of new files from the process's umask; called once at
// start-up, before any thread creates a file.
void init_file_store();

// Opens an anonymous file for a part's content near UPLOAD_ROOT. A failure
// is kept in write_errno and reported when the file is saved.
void open_staging(StagedFile& file);

// Adds bytes to the staged content; write errors are kept in write_errno.
void append_staged(StagedFile& file, const char* data, std::size_t size);

// Writes out what append_staged gathered.
void flush_staged(StagedFile& file);

// At the end of the part: writes out what is gathered and starts the
// writeback of what is not on disk yet, without waiting for it.
void finish_staging(StagedFile& file);

// Makes the staged content durable (fsync). Throws std::system_error, also
// for an error met while staging.
void sync_staged(const StagedFile& file);

// Gives the synced content the name `dest` without ever replacing an
// existing file, and makes the new folder entry durable. Returns false when
// `dest` already exists; throws std::system_error on any other failure,
// leaving nothing at `dest`.
bool publish_staged(const StagedFile& file, const std::filesystem::path& dest);

// Closes and removes whatever is staged.
void discard_staged(StagedFile& file);

// fsync of a folder, so that entries just made in it survive a crash.
// Throws std::system_error.
void sync_folder(const std::filesystem::path& folder);

// ---- Files that a writer holds while it writes them ----

// Takes an exclusive OFD lock on the whole open file without waiting;
// false when another open file (in any process, or on any machine sharing
// the file system) holds one. A writer holds such a lock on its temporary
// file for as long as it writes it, so that cleaners can tell it from one a
// dead process left.
bool try_lock_file(int fd);

// Removes files in `folder` named `prefix`...`suffix` that no live writer
// holds: one whose lock can be taken and that is older than a few seconds
// (a writer takes its lock just after creating the file).
void remove_leftovers(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix);

// The same at most once a minute per folder, for callers on a busy path.
void remove_leftovers_now_and_then(const std::filesystem::path& folder, std::string_view prefix,
                                   std::string_view suffix);

// Removes named staging files that dead processes left in the staging
// folder of UPLOAD_ROOT.
void remove_staging_leftovers();

// Creates the folder and every missing parent; folders that exist already,
// or that another request creates meanwhile, are fine. New folders are made
// durable. Throws std::system_error on failure.
void ensure_folder(const std::filesystem::path& folder);

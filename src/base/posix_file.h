// Low-level POSIX file work shared by the store and the registry: a file
// descriptor that closes itself, the errno-carrying exception, whole writes
// and reads, OFD locks, "is this name still my file", the clock.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

// An open file descriptor, closed when the object goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Throws std::system_error for `err`. Callers capture errno into a variable
// before building the message, since building it may change errno.
[[noreturn]] void throw_errno(int err, const std::string& what);

// Writes all bytes, retrying short writes and EINTR. Returns 0, or the errno
// of the write that failed.
int write_all(int fd, const void* data, std::size_t size);

// What tells one file (or one version of a file) from another: a rewrite
// in place changes the change time at least, a replacement the inode.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    timespec changed{};
    bool operator==(const FileIdentity& other) const;
};
FileIdentity identity_of(const struct stat& st);

// Whether `name` (not followed if a link) is still the open file `fd`: a
// file removed or replaced under a holder's feet is not.
bool names_file(int fd, const std::filesystem::path& name);

// Reads until `size` bytes or the end, retrying EINTR. Returns the count
// read, or -1 (errno set).
ssize_t read_up_to(int fd, void* data, std::size_t size);

// Removes `name` if it is still the open file `fd` and that file's lock can
// be taken: no live writer holds it.
bool remove_if_unheld(int fd, const std::filesystem::path& name);

// Milliseconds since the Unix epoch.
long long now_ms();
// Seconds since the Unix epoch.
double wall_seconds();
// The local date of a time, YYYY-MM-DD.
std::string local_day(double at);

// Takes an exclusive OFD lock on the whole open file without waiting; false
// when another open file (in any process, or on any machine sharing the file
// system) holds one.
bool try_lock_file(int fd);

// Why a lock was not had: another holder kept it past the wait, or the
// service is stopping. Both are std::runtime_error, which an I/O error
// (std::system_error) is too: catch these types, not that one.
struct LockHeldElsewhere : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct LockWaitStopped : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Takes that lock, waiting at most `timeout` (by repeated attempts, never a
// blocking wait). Throws LockHeldElsewhere on timeout (after the line
// "photo-intake: <label> <name> not obtained within N s; another process
// holds it" on standard error), LockWaitStopped once stop_lock_waits was
// called, std::system_error for any other failure.
void wait_for_lock(int fd, const std::filesystem::path& name, std::string_view label, std::chrono::seconds timeout);

// Ends every wait for a lock, now and later: the service is stopping.
void stop_lock_waits();

// On a shared file system a file replaced by another machine can answer
// ESTALE for a moment, even after a successful open; trying again then
// finds the new one.
inline constexpr int STALE_RETRIES = 20;

// How reading a whole small file went.
enum class ReadOutcome { read, absent, not_regular, too_large, failed };
struct FileBytes {
    ReadOutcome outcome = ReadOutcome::failed;
    std::string bytes;
    int error = 0;             // errno, for `failed`
    std::string what;          // for not_regular: what was found instead
};

// Reads a regular file of at most `max_bytes` whole, retrying ESTALE. Never
// blocks on a FIFO or a device: anything but a regular file is reported,
// not opened for reading.
FileBytes read_small_file(const std::filesystem::path& path, std::size_t max_bytes);

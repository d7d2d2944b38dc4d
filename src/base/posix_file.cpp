/*
 * Does file work through raw system calls: whole reads and writes, locks on whole files, and
 * checks of which file a name or descriptor stands for. The small helpers answer with false, -1 or
 * an errno, waiting for a lock throws, and reading a small file reports an outcome. Both ways of
 * locking ask for the same lock, one trying once, the other repeating until a deadline or until
 * the process-wide stop flag is seen.
 */
#include "posix_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

void UniqueFd::reset(int fd)
{
    // Move assignment calls release() before this, so moving an object onto itself finds -1 here,
    // closes nothing and gets its descriptor back.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

bool names_file(int fd, const std::filesystem::path& name)
{
    struct stat held {}, named {};
    // Inode numbers repeat between file systems, so the device must match too. A failing stat, as
    // for a name that is gone, counts as no match.
    return ::fstat(fd, &held) == 0 && ::lstat(name.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
           held.st_dev == named.st_dev;
}

ssize_t read_up_to(int fd, void* data, std::size_t size)
{
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < size) {
        // A short read is not the end of the file; only a read of 0 bytes is. After an error the
        // bytes already read are not counted in the answer.
        ssize_t n = ::read(fd, p + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool remove_if_unheld(int fd, const std::filesystem::path& name)
{
    // The order matters: the lock is taken first, so the name is compared and removed while no
    // other holder has the file. The lock stays with `fd` afterwards, whatever the answer.
    return try_lock_file(fd) && names_file(fd, name) && ::unlink(name.c_str()) == 0;
}

void throw_errno(int err, const std::string& what)
{
    throw std::system_error(err, std::generic_category(), what);
}

int write_all(int fd, const void* data, std::size_t size)
{
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

bool FileIdentity::operator==(const FileIdentity& o) const
{
    // Times are compared to the nanosecond, so two writes within the same second can still be told
    // apart.
    return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
}

FileIdentity identity_of(const struct stat& st)
{
    return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

double wall_seconds()
{
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

namespace {

struct flock whole_file_write_lock()
{
    // Zeroed start and length mean the whole file, however far it grows, and OFD locks require the
    // zero l_pid.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

}  // namespace

bool try_lock_file(int fd)
{
    struct flock lock = whole_file_write_lock();
    // An OFD lock belongs to the open file, not the process, so two separate opens in one process
    // also exclude each other. A write lock needs a descriptor open for writing; without that the
    // answer is false as well.
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

namespace {

std::atomic<bool> lock_waits_stopped{false};

}  // namespace

void stop_lock_waits()
{
    lock_waits_stopped.store(true);
}

// Never blocks in the kernel: a blocked F_OFD_SETLKW that a signal or a stop
// interrupts turns, on a FUSE file system such as GlusterFS, into an
// interrupt request that can hang the mount for every process. Tries without
// waiting instead, backing off from 1 ms to 50 ms, until the deadline or a
// stop.
void wait_for_lock(int fd, const std::filesystem::path& name, std::string_view label, std::chrono::seconds timeout)
{
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    struct flock lock = whole_file_write_lock();
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0)
            return;
        int err = errno;
        // EAGAIN and EACCES both mean that someone else holds the lock, and EINTR is worth another
        // try; other errors would not go away by waiting.
        if (err != EINTR && err != EAGAIN && err != EACCES)
            throw_errno(err, "lock " + name.string());
        // The stop flag and the deadline are looked at after an attempt, so a free lock is still
        // taken during a stop, and a timeout of 0 still tries once.
        if (lock_waits_stopped.load())
            throw LockWaitStopped("lock " + name.string() + " given up: the service is stopping");
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        // Pauses run 1, 2, 4, 8, 16, 32 and then 50 ms, the last one shortened so as not to sleep
        // past the deadline.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    std::string line = "photo-intake: " + std::string(label) + " " + name.string() + " not obtained within " +
                       std::to_string(timeout.count()) + " s; another process holds it\n";
    // Written in one call so that messages from several threads do not mix within a line.
    std::fwrite(line.data(), 1, line.size(), stderr);
    throw LockHeldElsewhere("lock " + name.string() + " timed out");
}

namespace {

std::string file_kind(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a directory";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    return "not a regular file";
}

FileBytes read_once(const std::filesystem::path& path, std::size_t max_bytes)
{
    // The outcome starts as `failed`, so the returns below that set just `error` report a failure.
    FileBytes result;
    // O_NONBLOCK: opening a FIFO with no writer, or a device, must not hang.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        int err = errno;
        result.error = err;
        // ENOTDIR means that a parent in the path is not a directory, so the file cannot exist
        // either.
        result.outcome = (err == ENOENT || err == ENOTDIR) ? ReadOutcome::absent : ReadOutcome::failed;
        return result;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.outcome = ReadOutcome::not_regular;
        result.what = file_kind(st.st_mode);
        return result;
    }
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
        result.outcome = ReadOutcome::too_large;
        return result;
    }
    // One byte more than the limit tells a file that grew while read.
    result.bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    // A file of 10 bytes gets a buffer of 11: reading 10 leaves it unfilled, which proves the end,
    // and it is cut to 10. A full buffer means the file grew, so it is enlarged and reading goes
    // on at `got`.
    for (std::size_t got = 0;;) {
        ssize_t n = read_up_to(fd.get(), result.bytes.data() + got, result.bytes.size() - got);
        if (n < 0) {
            result.error = errno;
            result.bytes.clear();
            return result;
        }
        got += static_cast<std::size_t>(n);
        if (got < result.bytes.size()) {
            result.bytes.resize(got);
            break;
        }
        if (got > max_bytes) {
            result.outcome = ReadOutcome::too_large;
            result.bytes.clear();
            return result;
        }
        // Here `got` is at most max_bytes, so the new size is always larger than the old one and
        // the next read has room.
        result.bytes.resize(std::min(result.bytes.size() * 2, max_bytes + 1));
    }
    result.outcome = ReadOutcome::read;
    return result;
}

}  // namespace

FileBytes read_small_file(const std::filesystem::path& path, std::size_t max_bytes)
{
    for (int attempt = 0;; ++attempt) {
        FileBytes result = read_once(path, max_bytes);
        // Each try opens the path again, since the stale descriptor would go on failing. That
        // makes at most 21 tries, 5 ms apart, before ESTALE is reported.
        if (result.outcome != ReadOutcome::failed || result.error != ESTALE || attempt >= STALE_RETRIES)
            return result;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::string local_day(double at)
{
    // Written as a negated range so that NaN, which fails every comparison, is turned away before
    // the cast.
    if (!(at > -1e12 && at < 1e12))  // beyond any calendar a photo can name
        return "";
    std::time_t t = static_cast<std::time_t>(at);
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y-%m-%d", &local);
    return text;
}

#include "file_store.h"

#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

mode_t file_mode = 0644;  // 0666 less the umask, fixed at start-up

// Named staging files, where the file system has no unnamed ones.
constexpr const char* STAGING_PREFIX = ".photo-intake-";
constexpr const char* STAGING_SUFFIX = ".part";

// A writer locks its file just after creating it; younger files are left
// alone so that a cleaner never takes one in between.
constexpr auto LEFTOVER_MIN_AGE = std::chrono::seconds(10);

[[noreturn]] void throw_errno(int err, const std::string& what)
{
    throw std::system_error(err, std::generic_category(), what);
}

// Staged files live in the deepest folder of UPLOAD_ROOT's path that exists,
// so they share its file system and can become photos by a link, not a copy.
fs::path staging_folder()
{
    std::error_code ec;
    fs::path p = fs::absolute(UPLOAD_ROOT.empty() ? fs::path(".") : fs::path(UPLOAD_ROOT), ec).lexically_normal();
    while (!fs::exists(p, ec) && p.has_relative_path())
        p = p.parent_path();
    return p;
}

// Errors of sync_file_range that mean the file system cannot do it (then the
// final fsync does all the work) rather than that writing failed.
bool unsupported(int err)
{
    return err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == ESPIPE;
}

// Pages of a photo that are on disk are let go: nobody reads a photo back
// soon, and reusing them keeps the page cache from crowding out everything
// else (and from making each new write find free memory first).
void drop_cached(const StagedFile& file, std::uint64_t from, std::uint64_t to)
{
    ::posix_fadvise(file.fd, static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
}

// Write-behind: once a step of new bytes has been written, its writeback is
// started, and the step before it is waited for. Receiving and writing to
// disk then overlap, the dirty pages of one upload stay within two steps,
// and little is left for the final fsync.
void write_behind(StagedFile& file)
{
    if (!file.write_behind || file.written - file.writeback_from < WRITE_BEHIND_STEP)
        return;
    auto range = [&](std::uint64_t from, std::uint64_t to, unsigned flags) {
        if (::sync_file_range(file.fd, static_cast<off_t>(from), static_cast<off_t>(to - from), flags) == 0)
            return true;
        if (unsupported(errno))
            file.write_behind = false;
        else
            file.write_errno = errno;
        return false;
    };
    if (!range(file.writeback_from, file.written, SYNC_FILE_RANGE_WRITE))
        return;
    if (file.writeback_from > file.written_back) {
        if (!range(file.written_back, file.writeback_from,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
            return;
        drop_cached(file, file.written_back, file.writeback_from);
    }
    file.written_back = file.writeback_from;
    file.writeback_from = file.written;
}

void write_staged(StagedFile& file, const char* data, std::size_t size)
{
    while (size > 0 && file.write_errno == 0) {
        ssize_t n = ::write(file.fd, data, size);
        if (n < 0) {
            if (errno != EINTR)
                file.write_errno = errno;
            continue;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
        file.written += static_cast<std::uint64_t>(n);
    }
    write_behind(file);
}

// Copies the staged content into a new file at dest (for a dest on another
// file system). Returns false when dest exists.
bool copy_staged(const StagedFile& file, const fs::path& dest)
{
    int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode);
    if (out < 0) {
        if (errno == EEXIST)
            return false;
        throw_errno(errno, "create " + dest.string());
    }
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    int err = 0;
    for (;;) {
        ssize_t n = ::pread(file.fd, buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) { err = errno; break; }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) { err = errno; break; }
            done += w;
        }
        if (err)
            break;
        offset += n;
    }
    if (!err && ::fsync(out) != 0)
        err = errno;
    if (::close(out) != 0 && !err)
        err = errno;
    if (err) {
        ::unlink(dest.c_str());
        throw_errno(err, "write " + dest.string());
    }
    return true;
}

}  // namespace

void init_file_store()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    file_mode = 0666 & ~mask;
}

// Opens an anonymous file for a part's content: O_TMPFILE leaves nothing
// behind if the process dies; where the file system lacks it, a hidden named
// file is used and removed when the request ends.
void open_staging(StagedFile& file)
{
    fs::path folder = staging_folder();
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, file_mode);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
        remove_leftovers_now_and_then(folder, STAGING_PREFIX, STAGING_SUFFIX);
        std::string name = (folder / (std::string(STAGING_PREFIX) + "XXXXXX" + STAGING_SUFFIX)).string();
        fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
        if (fd >= 0) {
            file.staged_path = name;
            ::fchmod(fd, file_mode);
            try_lock_file(fd);  // held until the request ends: no cleaner takes it meanwhile
        }
    }
    if (fd < 0)
        file.write_errno = errno;
    file.fd = fd;
}

void flush_staged(StagedFile& file)
{
    if (file.fd >= 0 && !file.pending.empty())
        write_staged(file, file.pending.data(), file.pending.size());
    file.pending.clear();
}

void finish_staging(StagedFile& file)
{
    flush_staged(file);
    // Start writing out the rest now: the handler's other steps (the
    // registry above all) then overlap with it, and the fsync finds it done.
    if (file.fd >= 0 && file.write_errno == 0 && file.write_behind && file.written > file.writeback_from &&
        ::sync_file_range(file.fd, static_cast<off_t>(file.writeback_from),
                          static_cast<off_t>(file.written - file.writeback_from), SYNC_FILE_RANGE_WRITE) == 0)
        file.writeback_from = file.written;
}

// Pieces large enough for a write of their own go straight from the network
// buffer to the file; small ones are gathered so the file is written in
// large pieces all the same.
void append_staged(StagedFile& file, const char* data, std::size_t size)
{
    file.size += size;
    if (file.fd < 0 || file.write_errno != 0)
        return;
    if (size >= STAGING_DIRECT_WRITE) {
        flush_staged(file);
        write_staged(file, data, size);
        return;
    }
    if (file.pending.size() + size > STAGING_WRITE)
        flush_staged(file);
    if (file.pending.capacity() == 0)
        file.pending.reserve(STAGING_WRITE);
    file.pending.insert(file.pending.end(), data, data + size);
}

void sync_folder(const fs::path& folder)
{
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throw_errno(errno, "open folder " + folder.string());
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0)
        throw_errno(err, "sync folder " + folder.string());
}

void sync_staged(const StagedFile& file)
{
    if (file.write_errno != 0)
        throw_errno(file.write_errno, "stage upload");
    if (file.fd < 0)
        throw_errno(EBADF, "stage upload");
    if (::fsync(file.fd) != 0)
        throw_errno(errno, "sync staged upload");
    drop_cached(file, file.written_back, file.written);
}

bool publish_staged(const StagedFile& file, const fs::path& dest)
{
    int rc;
    if (file.staged_path.empty()) {
        std::string proc = "/proc/self/fd/" + std::to_string(file.fd);
        rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        rc = ::link(file.staged_path.c_str(), dest.c_str());
    }
    if (rc != 0) {
        if (errno == EEXIST)
            return false;
        if (errno != EXDEV)
            throw_errno(errno, "store " + dest.string());
        if (!copy_staged(file, dest))
            return false;
    }
    try {
        sync_folder(dest.parent_path());
    } catch (...) {
        ::unlink(dest.c_str());  // not durable: do not leave it to look stored
        throw;
    }
    return true;
}

void discard_staged(StagedFile& file)
{
    std::vector<char>().swap(file.pending);
    if (!file.staged_path.empty())
        ::unlink(file.staged_path.c_str());  // while its lock is still held
    file.staged_path.clear();
    if (file.fd >= 0)
        ::close(file.fd);
    file.fd = -1;
}

bool try_lock_file(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void remove_leftovers(const fs::path& folder, std::string_view prefix, std::string_view suffix)
{
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() < prefix.size() + suffix.size())
            continue;
        auto written = fs::last_write_time(it->path(), ec);
        if (ec || now - written < LEFTOVER_MIN_AGE) {
            ec.clear();
            continue;
        }
        int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        struct stat held {}, named {};
        // Removed only while locked, and only if the name still is this file.
        if (try_lock_file(fd) && ::fstat(fd, &held) == 0 && ::lstat(it->path().c_str(), &named) == 0 &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev)
            ::unlink(it->path().c_str());
        ::close(fd);
    }
}

void remove_leftovers_now_and_then(const fs::path& folder, std::string_view prefix, std::string_view suffix)
{
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> last_run;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        auto [at, fresh] = last_run.try_emplace(folder.string() + '\0' + std::string(prefix), now);
        if (!fresh && now - at->second < std::chrono::minutes(1))
            return;
        at->second = now;
    }
    remove_leftovers(folder, prefix, suffix);
}

void remove_staging_leftovers()
{
    remove_leftovers(staging_folder(), STAGING_PREFIX, STAGING_SUFFIX);
}

void ensure_folder(const fs::path& folder)
{
    std::error_code ec;
    if (fs::is_directory(folder, ec))
        return;
    fs::path current;
    for (const auto& step : folder) {
        current /= step;
        if (step == current.root_path() || step.empty())
            continue;
        if (::mkdir(current.c_str(), 0777) == 0) {
            // The new folder's entry in its parent must survive a crash too.
            sync_folder(current.parent_path());
        } else if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), "create folder " + current.string());
        }
    }
}

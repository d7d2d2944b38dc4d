#include "file_store.h"

#include "posix_file.h"
#include "scope_exit.h"
#include "test_hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace {

mode_t file_mode = 0644;  // 0666 less the umask, fixed at start-up

// Named staging files, where the file system has no unnamed ones.
constexpr const char* STAGING_PREFIX = ".photo-intake-";
constexpr const char* STAGING_SUFFIX = ".part";

// A writer locks its file just after creating it; younger files are left
// alone so that a cleaner never takes one in between.
constexpr auto LEFTOVER_MIN_AGE = std::chrono::seconds(10);

// Staged files live in the deepest folder of the upload root's path that
// exists, so they share its file system and can become photos by a link, not
// a copy.
fs::path staging_folder(std::string_view upload_root)
{
    std::error_code ec;
    fs::path p = fs::absolute(upload_root.empty() ? fs::path(".") : fs::path(upload_root), ec).lexically_normal();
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

}  // namespace

StagedFile::StagedFile(StagedFile&& other) noexcept { *this = std::move(other); }

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept
{
    if (this != &other) {
        discard();
        fd_ = std::move(other.fd_);
        staged_path_ = std::exchange(other.staged_path_, {});
        written_ = other.written_;
        writeback_from_ = other.writeback_from_;
        written_back_ = other.written_back_;
        write_behind_ = other.write_behind_;
        keep_name_ = std::exchange(other.keep_name_, false);
        staged_name_gone_ = std::exchange(other.staged_name_gone_, false);
        write_errno_ = other.write_errno_;
        pending_ = std::exchange(other.pending_, {});
        hasher_ = std::exchange(other.hasher_, std::nullopt);
        sha256_ = std::exchange(other.sha256_, {});
    }
    return *this;
}

// O_TMPFILE leaves nothing behind if the process dies; where the file system
// lacks it, a hidden named file is used and removed when the request ends.
void StagedFile::open(std::string_view upload_root, bool digest)
{
    fs::path folder = staging_folder(upload_root);
    int fd = -1;
    int err = test_point("stage open");
    if (!err) {
        fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, file_mode);
        err = errno;
    }
    if (fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
        remove_leftovers_now_and_then(folder, STAGING_PREFIX, STAGING_SUFFIX);
        std::string name = (folder / (std::string(STAGING_PREFIX) + "XXXXXX" + STAGING_SUFFIX)).string();
        fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
        err = errno;
        if (fd >= 0) {
            staged_path_ = name;
            ::fchmod(fd, file_mode);
            try_lock_file(fd);  // held until the request ends: no cleaner takes it meanwhile
        }
    }
    if (fd < 0)
        write_errno_ = err;
    fd_.reset(fd);
    if (digest)
        hasher_.emplace();
}

StagedFile StagedFile::of_named_file(int fd, const fs::path& name, std::uint64_t size, std::string sha256)
{
    StagedFile file;
    file.fd_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!file.fd_) {
        int err = errno;
        throw_errno(err, "open " + name.string());
    }
    file.staged_path_ = name;
    file.keep_name_ = true;
    file.written_ = size;
    file.writeback_from_ = size;
    file.sha256_ = std::move(sha256);
    return file;
}

// Pages of a photo that are on disk are let go: nobody reads a photo back
// soon, and reusing them keeps the page cache from crowding out everything
// else (and from making each new write find free memory first).
void StagedFile::drop_cached(std::uint64_t from, std::uint64_t to) const
{
    ::posix_fadvise(fd_.get(), static_cast<off_t>(from), static_cast<off_t>(to - from), POSIX_FADV_DONTNEED);
}

// Write-behind: once a step of new bytes has been written, its writeback is
// started, and the step before it is waited for. Receiving and writing to
// disk then overlap, the dirty pages of one upload stay within two steps,
// and little is left for the final fsync.
void StagedFile::write_behind()
{
    if (!write_behind_ || written_ - writeback_from_ < WRITE_BEHIND_STEP)
        return;
    auto range = [&](std::uint64_t from, std::uint64_t to, unsigned flags) {
        if (::sync_file_range(fd_.get(), static_cast<off_t>(from), static_cast<off_t>(to - from), flags) == 0)
            return true;
        int err = errno;
        if (unsupported(err))
            write_behind_ = false;
        else
            write_errno_ = err;
        return false;
    };
    if (!range(writeback_from_, written_, SYNC_FILE_RANGE_WRITE))
        return;
    if (writeback_from_ > written_back_) {
        if (!range(written_back_, writeback_from_,
                   SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER))
            return;
        drop_cached(written_back_, writeback_from_);
    }
    written_back_ = writeback_from_;
    writeback_from_ = written_;
}

void StagedFile::write_out(const char* data, std::size_t size)
{
    if (write_errno_ != 0)
        return;
    write_errno_ = write_all(fd_.get(), data, size);
    if (write_errno_ == 0)
        written_ += size;
    write_behind();
}

void StagedFile::flush()
{
    if (fd_ && !pending_.empty())
        write_out(pending_.data(), pending_.size());
    std::vector<char>().swap(pending_);  // nothing held between writes
}

// Pieces large enough for a write of their own go straight from the network
// buffer to the file; small ones are gathered so the file is written in
// large pieces all the same.
void StagedFile::append(const char* data, std::size_t size)
{
    if (!fd_ || write_errno_ != 0)
        return;
    if (hasher_)
        hasher_->add(data, size);
    if (size >= STAGING_DIRECT_WRITE) {
        flush();
        write_out(data, size);
        return;
    }
    if (pending_.size() + size > STAGING_WRITE)
        flush();
    if (pending_.capacity() == 0)
        pending_.reserve(STAGING_WRITE);
    pending_.insert(pending_.end(), data, data + size);
}

void StagedFile::finish()
{
    flush();
    std::vector<char>().swap(pending_);
    if (hasher_) {
        sha256_ = hex_of(hasher_->finish());
        hasher_.reset();
    }
    // Start writing out the rest now: the handler's other steps (the
    // registry above all) then overlap with it, and the fsync finds it done.
    if (fd_ && write_errno_ == 0 && write_behind_ && written_ > writeback_from_ &&
        ::sync_file_range(fd_.get(), static_cast<off_t>(writeback_from_), static_cast<off_t>(written_ - writeback_from_),
                          SYNC_FILE_RANGE_WRITE) == 0)
        writeback_from_ = written_;
}

bool StagedFile::read_at(std::uint64_t offset, std::size_t size, std::string& out) const
{
    if (!fd_ || write_errno_ != 0 || offset > written_ || size > written_ - offset)
        return false;
    out.resize(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd_.get(), out.data() + got, size - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::string StagedFile::read_sha256() const
{
    if (int err = write_errno_ ? write_errno_ : (!fd_ ? EBADF : 0))
        throw_errno(err, "read staged upload");
    Sha256Stream digest;
    std::vector<char> buffer(1 << 20);
    for (off_t offset = 0;;) {
        ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            throw_errno(err, "read staged upload");
        }
        if (n == 0)
            break;
        digest.add(buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    return hex_of(digest.finish());
}

void StagedFile::sync() const
{
    if (write_errno_ != 0)
        throw_errno(write_errno_, "stage upload");
    if (!fd_)
        throw_errno(EBADF, "stage upload");
    if (::fsync(fd_.get()) != 0) {
        int err = errno;
        throw_errno(err, "sync staged upload");
    }
    drop_cached(written_back_, written_);
}

// Copies the staged content into a new file at dest (for a dest on another
// file system). Returns false when dest exists.
bool StagedFile::copy_to(const fs::path& dest) const
{
    UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, file_mode));
    if (!out) {
        int err = errno;
        if (err == EEXIST)
            return false;
        throw_errno(err, "create " + dest.string());
    }
    std::vector<char> buffer(1 << 20);
    off_t offset = 0;
    int err = 0;
    for (;;) {
        ssize_t n = ::pread(fd_.get(), buffer.data(), buffer.size(), offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0)
            break;
        if ((err = write_all(out.get(), buffer.data(), static_cast<std::size_t>(n))) != 0)
            break;
        offset += n;
    }
    if (!err && ::fsync(out.get()) != 0)
        err = errno;
    if (int closed = out.close(); closed && !err)
        err = closed;
    if (err) {
        ::unlink(dest.c_str());
        throw_errno(err, "write " + dest.string());
    }
    return true;
}

bool StagedFile::publish(const fs::path& dest, const std::function<void()>& after_link) const
{
    int rc;
    if (staged_path_.empty()) {
        std::string proc = "/proc/self/fd/" + std::to_string(fd_.get());
        rc = ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, dest.c_str(), AT_SYMLINK_FOLLOW);
    } else {
        rc = ::link(staged_path_.c_str(), dest.c_str());
    }
    if (rc != 0) {
        int err = errno;
        if (err == EEXIST)
            return false;
        if (err != EXDEV)
            throw_errno(err, "store " + dest.string());
        if (!copy_to(dest))
            return false;
    }
    {
        auto remove_dest = on_exit([&] { ::unlink(dest.c_str()); });  // not durable: do not leave it to look stored
        if (after_link)
            after_link();
        sync_folder_shared(dest.parent_path());
        remove_dest.dismiss();
    }
    // The photo holds the bytes now: a staging name of our own goes at once,
    // so that the photo's times (its change time moves when a name goes)
    // are final when its index entry notes them.
    if (!staged_path_.empty() && !keep_name_ && ::unlink(staged_path_.c_str()) == 0)
        staged_name_gone_ = true;
    return true;
}

void StagedFile::discard()
{
    std::vector<char>().swap(pending_);
    hasher_.reset();
    if (!staged_path_.empty() && !keep_name_ && !staged_name_gone_)
        ::unlink(staged_path_.c_str());  // while its lock is still held
    keep_name_ = false;
    staged_name_gone_ = false;
    staged_path_.clear();
    fd_.reset();
}

StoreSpace store_space(std::string_view upload_root)
{
    struct statvfs fs_info {};
    if (::statvfs(staging_folder(upload_root).c_str(), &fs_info) != 0)
        return {};
    return {true, static_cast<std::uint64_t>(fs_info.f_bavail) * fs_info.f_frsize,
            static_cast<std::uint64_t>(fs_info.f_favail), static_cast<std::uint64_t>(fs_info.f_blocks) * fs_info.f_frsize};
}

std::string staging_check(std::string_view upload_root)
{
    fs::path folder = staging_folder(upload_root);
    if (UniqueFd(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, file_mode)))
        return "staging in unnamed files (O_TMPFILE)";
    int err = errno;
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)
        return "staging in hidden named files (no O_TMPFILE here)";
    return "staging in " + folder.string() + " failed: " + std::generic_category().message(err);
}

void init_file_store()
{
    mode_t mask = ::umask(0);
    ::umask(mask);
    file_mode = 0666 & ~mask;
}

void sync_folder(const fs::path& folder)
{
    UniqueFd fd(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        throw_errno(err, "open folder " + folder.string());
    }
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        throw_errno(err, "sync folder " + folder.string());
    }
}

std::string replacement_prefix(const fs::path& file)
{
    return "." + file.filename().string() + ".tmp-";
}

FileIdentity replace_file(const fs::path& file, std::string_view what, bool durable,
                          const std::function<int(int fd)>& write)
{
    fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
    std::string temp = (folder / (replacement_prefix(file) + "XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd) {
        int err = errno;
        throw_errno(err, "create temporary " + std::string(what) + " in " + folder.string());
    }
    FileIdentity written;
    {
        auto remove_temp = on_exit([&] { ::unlink(temp.c_str()); });
        try_lock_file(fd.get());
        struct stat old {};
        mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
        ::fchmod(fd.get(), mode);
        if (int err = write(fd.get()))
            throw_errno(err, "write " + std::string(what));
        if (durable && ::fsync(fd.get()) != 0) {
            int err = errno;
            throw_errno(err, "sync " + std::string(what));
        }
        if (::rename(temp.c_str(), file.c_str()) != 0) {
            int err = errno;
            throw_errno(err, "replace " + file.string());
        }
        struct stat now {};  // after the rename, which changes the change time
        if (::fstat(fd.get(), &now) == 0)
            written = identity_of(now);
        // A close can report a write that failed (NFS writes back at close).
        if (int err = fd.close())
            throw_errno(err, "close " + std::string(what));
        remove_temp.dismiss();
    }
    if (durable)
        sync_folder(folder);
    return written;
}

namespace {

// One folder's shared syncs: tickets handed out after an entry was made in
// it, and the last ticket a completed sync covered.
struct FolderSyncs {
    std::uint64_t issued = 0;        // tickets handed out
    std::uint64_t covered = 0;       // every ticket up to this one is durable
    std::uint64_t failed_upto = 0;   // tickets of a sync that failed (with failure_errno)
    int failure_errno = 0;
    bool running = false;
    int waiting = 0;
};

std::mutex shared_sync_mutex;
std::condition_variable shared_sync_done;
std::map<std::string, FolderSyncs> shared_syncs;

}  // namespace

// Group commit, as the registry saves: the first caller syncs, and everyone
// whose entry was made before that sync began is covered by it; whoever
// arrives while it runs waits and, if no later sync has started by then,
// runs the next one for all who arrived meanwhile.
void sync_folder_shared(const fs::path& folder)
{
    std::unique_lock lock(shared_sync_mutex);
    if (shared_syncs.size() > 1000)  // days gone by: only idle entries go
        std::erase_if(shared_syncs, [](const auto& entry) { return !entry.second.running && entry.second.waiting == 0; });
    FolderSyncs& syncs = shared_syncs[folder.string()];
    std::uint64_t ticket = ++syncs.issued;
    ++syncs.waiting;
    for (;;) {
        if (syncs.covered >= ticket) {
            --syncs.waiting;
            if (ticket <= syncs.failed_upto && syncs.failure_errno != 0)
                throw_errno(syncs.failure_errno, "sync folder " + folder.string());
            return;
        }
        if (!syncs.running) {
            syncs.running = true;
            std::uint64_t upto = syncs.issued;
            lock.unlock();
            int err = 0;
            try {
                sync_folder(folder);
            } catch (const std::system_error& e) {
                err = e.code().value() ? e.code().value() : EIO;
            }
            lock.lock();
            syncs.running = false;
            if (err) {
                syncs.failed_upto = upto;
                syncs.failure_errno = err;
            }
            syncs.covered = std::max(syncs.covered, upto);
            shared_sync_done.notify_all();
            continue;
        }
        shared_sync_done.wait(lock);
    }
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
        UniqueFd fd(::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat held {};
        // Removed only while locked, and only if the name still is this file.
        if (fd && ::fstat(fd.get(), &held) == 0 && S_ISREG(held.st_mode))
            remove_if_unheld(fd.get(), it->path());
    }
}

void remove_leftovers_now_and_then(const fs::path& folder, std::string_view prefix, std::string_view suffix)
{
    static std::mutex mutex;
    static std::map<std::string, std::chrono::steady_clock::time_point> last_run;
    auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard lock(mutex);
        if (last_run.size() > 1000)
            last_run.clear();
        auto [at, fresh] = last_run.try_emplace(folder.string() + '\0' + std::string(prefix), now);
        if (!fresh && now - at->second < std::chrono::minutes(1))
            return;
        at->second = now;
    }
    remove_leftovers(folder, prefix, suffix);
}

void remove_staging_leftovers(std::string_view upload_root)
{
    remove_leftovers(staging_folder(upload_root), STAGING_PREFIX, STAGING_SUFFIX);
}

namespace {

// Folders (device and inode) whose entries this process has seen made
// durable: the usual upload into an existing day folder costs one stat.
std::mutex durable_mutex;
std::set<std::pair<dev_t, ino_t>> durable_folders;

bool known_durable(const struct stat& st)
{
    std::lock_guard lock(durable_mutex);
    return durable_folders.count({st.st_dev, st.st_ino}) > 0;
}

void remember_durable(const struct stat& st)
{
    std::lock_guard lock(durable_mutex);
    if (durable_folders.size() > 100000)  // folders of days gone by
        durable_folders.clear();
    durable_folders.insert({st.st_dev, st.st_ino});
}

}  // namespace

void ensure_folder(const fs::path& root, const fs::path& inside)
{
    fs::path folder = root / inside;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && known_durable(st))
        return;

    // The upload root and the folders above it are the operator's: made if
    // missing, but found ones are taken as they are.
    fs::path current;
    for (const auto& step : root) {
        fs::path parent = current;
        current /= step;
        if (step.empty() || step == current.root_path())
            continue;
        if (::mkdir(current.c_str(), 0777) == 0)
            sync_folder(parent);
        else if (int err = errno; err != EEXIST)
            throw_errno(err, "create folder " + current.string());
    }
    // Each folder's entry is synced in its parent whether this thread made
    // it or found it: a folder that another request made a moment ago may
    // not be durable yet, and a photo inside it must not be answered first.
    current = root;
    for (const auto& step : inside) {
        if (step.empty() || step == ".")
            continue;
        fs::path parent = current;
        current /= step;
        if (::mkdir(current.c_str(), 0777) != 0) {
            int err = errno;
            if (err != EEXIST)
                throw_errno(err, "create folder " + current.string());
            // Only what the name is, or that it leads nowhere, is permanent:
            // any other failure to look (EIO, ENOTCONN, ESTALE of a network
            // mount whose client is going away) may be gone on the retry.
            struct stat found {};
            if (::stat(current.c_str(), &found) != 0) {
                err = errno;
                if (err == ENOENT || err == ENOTDIR || err == ELOOP)
                    throw NotAFolder(current.string() + " exists and is not a folder");
                throw_errno(err, "inspect folder " + current.string());
            }
            if (!S_ISDIR(found.st_mode))
                throw NotAFolder(current.string() + " exists and is not a folder");
            if (known_durable(found))
                continue;
        }
        sync_folder(parent);
        struct stat made {};
        if (::stat(current.c_str(), &made) == 0)
            remember_durable(made);
    }
}

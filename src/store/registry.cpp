#include "registry.h"

#include "file_store.h"
#include "posix_file.h"
#include "registry_snapshot.h"
#include "scope_exit.h"
#include "text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// Far beyond any real registry (a million devices); a larger file is not
// read into memory but refused, and left as it is.
constexpr std::size_t MAX_REGISTRY_BYTES = 256u * 1024 * 1024;

// The file users.json stands for: a symbolic link is followed so that the
// file behind it is replaced and the link stays.
fs::path registry_file(const RegistryFile& registry)
{
    fs::path p = registry.path;
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p;
}

fs::path folder_of(const fs::path& file)
{
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// Temporary files of save_users.
std::string temp_prefix(const fs::path& file)
{
    return replacement_prefix(file);
}

struct FileRead {
    bool exists = false;
    RegistryRead registry;
};

// Reads the registry file. A missing file is an empty registry; bytes that
// are no registry come back as unreadable. What cannot be read at all is an
// error, never an empty registry: saving over it would lose every device.
FileRead read_registry_file(const fs::path& path)
{
    FileBytes file = read_small_file(path, MAX_REGISTRY_BYTES);
    switch (file.outcome) {
    case ReadOutcome::absent:
        return {};
    case ReadOutcome::read:
        // An empty file (made by hand, or by `: > users.json`) is an empty
        // registry, nothing to keep aside.
        if (file.bytes.find_first_not_of(" \t\r\n") == std::string::npos)
            return {true, RegistryRead{}};
        return {true, parse_registry(file.bytes)};
    case ReadOutcome::not_regular:
        throw std::runtime_error("registry " + path.string() + " is " + file.what + ", not a file");
    case ReadOutcome::too_large:
        throw std::runtime_error("registry " + path.string() + " is larger than " +
                                 std::to_string(MAX_REGISTRY_BYTES >> 20) + " MiB");
    case ReadOutcome::failed:
        break;
    }
    throw_errno(file.error, "read registry " + path.string());
}

// Takes the registry lock of every process sharing this registry file (on
// one machine or several): an OFD lock on a lock file beside it, created
// once and never removed. Returns the lock file's descriptor; closing it
// releases the lock.
UniqueFd lock_registry(const fs::path& file, std::chrono::seconds timeout)
{
    fs::path lock_path = folder_of(file) / ("." + file.filename().string() + ".lock");
    UniqueFd fd;
    for (int attempt = 0; !fd; ++attempt) {
        fd.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644));
        int err = errno;
        if (!fd && (err != ESTALE || attempt >= STALE_RETRIES))
            throw_errno(err, "open " + lock_path.string());
    }
    wait_for_lock(fd.get(), lock_path, "registry lock", timeout);
    return fd;
}

std::atomic<std::uint64_t> set_asides{0};

// Keeps an unreadable registry beside itself under a new name before it is
// replaced. A hard link never overwrites and leaves users.json in place until
// the new content is renamed over it.
void set_aside(const fs::path& file)
{
    std::string base = file.string() + ".unreadable-" + std::to_string(now_ms());
    std::string kept = base;
    for (int n = 1; ::link(file.c_str(), kept.c_str()) != 0; ++n) {
        int err = errno;
        if (err != EEXIST || n > 1000)
            throw_errno(err, "keep unreadable registry " + file.string());
        kept = base + "-" + std::to_string(n);
    }
    sync_folder(folder_of(file));
    set_asides.fetch_add(1, std::memory_order_relaxed);
    std::string line = "photo-intake: " + file.string() + " could not be read as a registry; kept it as " + kept + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void apply_change(std::vector<DeviceEntry>& users, const DeviceEntry& change)
{
    for (auto& entry : users) {
        // Stored ids are compared as the save will write them (trimmed), so a
        // hand-edited " a1 " is refreshed rather than shadowed by a new entry
        // that the save would then drop as a repeat.
        if (trimmed(entry.device_id) == change.device_id) {
            if (!change.username.empty())
                entry.username = change.username;
            if (!change.device_label.empty())
                entry.device_label = change.device_label;
            return;
        }
    }
    users.push_back(change);
}

}  // namespace

std::vector<DeviceEntry> load_users(const RegistryFile& registry)
{
    try {
        return read_registry_file(registry_file(registry)).registry.entries;
    } catch (...) {
        return {};
    }
}

namespace {

// A new file beside the old one, renamed into place: a crash or a full
// disk leaves either the old or the new registry whole. `write` puts the
// content into the open file (0 or an errno). Returns the identity of the
// file written.
template <class Write>
FileIdentity write_registry(const fs::path& file, Write&& write)
{
    return replace_file(file, "registry", true, std::forward<Write>(write));
}

// Rewrites the open file in place with the bytes it already holds: the
// file this process saved last, durably, which these changes leave as it
// is. A crash or a reader at any moment finds the same bytes, so nothing
// needs syncing, and a save that changes nothing costs no wait for the disk.
FileIdentity rewrite_unchanged(UniqueFd fd, const fs::path& file, const RegistrySnapshot& snapshot)
{
    if (int err = snapshot.write_to(fd.get()))
        throw_errno(err, "write registry");
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        int err = errno;
        throw_errno(err, "stat " + file.string());
    }
    if (int err = fd.close())
        throw_errno(err, "close registry");
    return identity_of(st);
}

}  // namespace

void save_users(const RegistryFile& registry, const std::vector<DeviceEntry>& entries)
{
    std::string bytes = registry_text(normalised(entries));
    write_registry(registry_file(registry), [&](int fd) { return write_all(fd, bytes.data(), bytes.size()); });
}

FileIdentity registry_identity(const RegistryFile& registry)
{
    struct stat st {};
    return ::stat(registry.path.c_str(), &st) == 0 ? identity_of(st) : FileIdentity{};
}

struct Registry::Change {
    DeviceEntry entry;
    bool done = false;
    std::exception_ptr error;
};

Registry::Registry(RegistryFile file, SaveObserver on_save)
    : file_(std::move(file)), on_save_(std::move(on_save)), snapshot_(std::make_unique<RegistrySnapshot>())
{
}

Registry::~Registry() = default;

// The registry file, open, if it is still the one this process wrote last;
// for writing where that is allowed. The file is opened, not only looked
// up: on NFS an open revalidates what the client knows of it
// (close-to-open), where a stat may answer from a cache.
Registry::OwnFile Registry::open_if_written_here(const fs::path& file) const
{
    constexpr int flags = O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    OwnFile own{UniqueFd(::open(file.c_str(), O_WRONLY | flags)), true};
    if (!own.fd && errno == EACCES)  // read-only to us: still worth knowing it is ours
        own = {UniqueFd(::open(file.c_str(), O_RDONLY | flags)), false};
    struct stat st {};
    if (!own.fd || ::fstat(own.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !snapshot_->holds(identity_of(st)))
        return {};
    return own;
}

// Load, change and save under the lock that every process sharing the file
// takes, so that instances on several machines lose none of each other's
// changes. The file is read only once the lock is held.
void Registry::save_batch(const std::deque<std::shared_ptr<Change>>& batch)
{
    auto began = std::chrono::steady_clock::now();
    fs::path file = registry_file(file_);
    UniqueFd lock = lock_registry(file, file_.lock_timeout);
    RegistrySnapshot& snapshot = *snapshot_;
    {
        // A save that failed leaves the snapshot unknown: the next one reads the file.
        auto forget = on_exit([&] { snapshot.clear(); });
        remove_leftovers_now_and_then(folder_of(file), temp_prefix(file), "");
        // The file as we wrote it last needs no parsing; any other (an
        // operator's edit, another instance's save) is read as it is.
        OwnFile ours = open_if_written_here(file);
        bool changed = true;
        if (ours.fd) {
            changed = false;
            for (const auto& change : batch)
                changed = snapshot.apply(change->entry) || changed;
        } else {
            snapshot.clear();
            FileRead read = read_registry_file(file);
            if (read.exists && !read.registry.readable)
                set_aside(file);
            std::vector<DeviceEntry> users = std::move(read.registry.entries);
            for (const auto& change : batch)
                apply_change(users, change->entry);
            snapshot.assign(normalised(users));
        }
        // Unchanged and ours: the same bytes over themselves, where we may write.
        if (!changed && ours.writable)
            snapshot.written(rewrite_unchanged(std::move(ours.fd), file, snapshot));
        else
            snapshot.written(write_registry(file, [&](int fd) { return snapshot.write_to(fd); }));
        forget.dismiss();
    }
    if (on_save_)
        on_save_(std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(), snapshot.size());
}

void Registry::remove_leftovers() const
{
    fs::path file = registry_file(file_);
    ::remove_leftovers(folder_of(file), temp_prefix(file), "");
}

// ---------------------------------------------------------------- group commit
//
// Every upload records its device, and each save waits for the disk. Calls
// that arrive while a save is running queue their change; the next save
// applies all queued changes in arrival order to a fresh read of the file and
// writes once. Each caller returns only after a save that holds its change,
// with that save's outcome.
void Registry::record_device(const std::string& device_id, const std::string& username, const std::string& device_label)
{
    if (device_id.empty())
        return;
    auto mine = std::make_shared<Change>();
    mine->entry = {device_id, username, device_label};

    std::unique_lock lock(mutex_);
    queued_.push_back(mine);
    while (!mine->done) {
        if (saving_) {
            save_finished_.wait(lock);
            continue;
        }
        saving_ = true;
        std::deque<std::shared_ptr<Change>> batch;
        batch.swap(queued_);
        lock.unlock();
        std::exception_ptr error;
        try {
            save_batch(batch);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        for (auto& change : batch) {
            change->done = true;
            change->error = error;
        }
        saving_ = false;
        save_finished_.notify_all();
    }
    if (mine->error)
        std::rethrow_exception(mine->error);
}

std::uint64_t registry_set_asides()
{
    return set_asides.load(std::memory_order_relaxed);
}

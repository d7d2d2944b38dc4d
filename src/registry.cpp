#include "registry.h"

#include "file_store.h"
#include "settings.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what)
{
    throw std::system_error(err, std::generic_category(), what);
}

// Values an operator may have typed by hand are kept as text rather than
// failing the upload or being dropped: strings as they are, null as empty,
// anything else (42, true, {"a": 1}) as its JSON text.
std::string value_text(const json& entry, const char* key)
{
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump();
}

// The file users.json stands for: a symbolic link is followed so that the
// file behind it is replaced and the link stays.
fs::path registry_file()
{
    fs::path p = USERS_PATH;
    std::error_code ec;
    for (int hops = 0; hops < 40 && fs::is_symlink(p, ec); ++hops) {
        fs::path target = fs::read_symlink(p, ec);
        if (ec)
            break;
        p = target.is_absolute() ? target : p.parent_path() / target;
    }
    return p;
}

struct FileRead {
    bool exists = false;
    RegistryRead registry;
};

// On a shared file system a file replaced by another machine can answer
// ESTALE for a moment, even after a successful open; reading again then
// finds the new one.
constexpr int STALE_RETRIES = 20;

// Reads the whole file; errno is set when it returns false.
bool read_bytes(const fs::path& path, std::string& bytes)
{
    for (int attempt = 0;; ++attempt) {
        bytes.clear();
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0) {
            char buffer[64 * 1024];
            for (;;) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    err = n < 0 ? errno : 0;
                    break;
                }
                bytes.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(fd);
        }
        if (err != ESTALE || attempt >= STALE_RETRIES) {
            errno = err;
            return err == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

FileRead read_registry_file(const fs::path& path)
{
    FileRead result;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec)))
        return result;
    result.exists = true;
    std::string bytes;
    if (!read_bytes(path, bytes)) {
        result.registry.readable = false;
        return result;
    }
    result.registry = parse_registry(bytes);
    return result;
}

fs::path folder_of(const fs::path& file)
{
    return file.parent_path().empty() ? fs::path(".") : file.parent_path();
}

// Temporary files of save_users: "." name ".tmp-XXXXXX".
std::string temp_prefix(const fs::path& file)
{
    return "." + file.filename().string() + ".tmp-";
}

// Takes the lock at once when it is free. Otherwise blocks in F_OFD_SETLKW
// until it is taken; a timer signal sent to this thread alone ends the wait
// after REGISTRY_LOCK_TIMEOUT (EINTR).
void on_lock_timeout(int) {}

void wait_for_lock(int fd, const fs::path& lock_path)
{
    if (try_lock_file(fd))
        return;  // the usual case: no timer needed
    static std::once_flag handler_installed;
    static int timeout_signal = SIGRTMIN;
    std::call_once(handler_installed, [] {
        struct sigaction action {};
        action.sa_handler = on_lock_timeout;  // no SA_RESTART: the wait is interrupted
        sigemptyset(&action.sa_mask);
        ::sigaction(timeout_signal, &action, nullptr);
    });
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = timeout_signal;
    event._sigev_un._tid = ::gettid();  // sigev_notify_thread_id, which this glibc does not name
    timer_t timer;
    bool timed = ::timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    if (timed) {
        itimerspec when{};
        when.it_value.tv_sec = REGISTRY_LOCK_TIMEOUT.count();
        when.it_interval.tv_sec = 1;  // again, should the first one come before the wait began
        ::timer_settime(timer, 0, &when, nullptr);
    }
    auto deadline = std::chrono::steady_clock::now() + REGISTRY_LOCK_TIMEOUT;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    int rc, err = 0;
    for (;;) {
        // Without a timer, short polls stand in for the bounded wait.
        rc = ::fcntl(fd, timed ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
        err = errno;
        if (rc == 0 || (err != EINTR && err != EAGAIN && err != EACCES))
            break;
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        if (!timed)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (timed)
        ::timer_delete(timer);
    if (rc == 0)
        return;
    if (err == EINTR || err == EAGAIN || err == EACCES) {
        std::string line = "photo-intake: registry lock " + lock_path.string() + " not obtained within " +
                           std::to_string(REGISTRY_LOCK_TIMEOUT.count()) + " s; another process holds it\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        throw std::runtime_error("registry lock " + lock_path.string() + " timed out");
    }
    throw_errno(err, "lock " + lock_path.string());
}

// Takes the registry lock of every process sharing this registry file (on
// one machine or several): an OFD lock on a lock file beside it, created
// once and never removed. Returns the lock file's descriptor; closing it
// releases the lock.
int lock_registry(const fs::path& file)
{
    fs::path lock_path = folder_of(file) / ("." + file.filename().string() + ".lock");
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 && (errno != ESTALE || attempt >= STALE_RETRIES))
            throw_errno(errno, "open " + lock_path.string());
    }
    try {
        wait_for_lock(fd, lock_path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

long long now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Keeps an unreadable registry beside itself under a new name before it is
// replaced. A hard link never overwrites and leaves users.json in place until
// the new content is renamed over it.
void set_aside(const fs::path& file)
{
    std::string base = file.string() + ".unreadable-" + std::to_string(now_ms());
    std::string kept = base;
    for (int n = 1; ::link(file.c_str(), kept.c_str()) != 0; ++n) {
        if (errno != EEXIST || n > 1000)
            throw_errno(errno, "keep unreadable registry " + file.string());
        kept = base + "-" + std::to_string(n);
    }
    sync_folder(file.parent_path());
    std::string line = "photo-intake: " + file.string() + " could not be read as a registry; kept it as " + kept + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void write_all(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw_errno(errno, "write registry");
        done += static_cast<std::size_t>(n);
    }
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

RegistryRead parse_registry(const std::string& bytes)
{
    RegistryRead empty_unreadable{{}, false};
    if (bytes.starts_with("\xEF\xBB\xBF"))  // the JSON reader would skip it; the registry format has none
        return empty_unreadable;
    json doc = json::parse(bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return empty_unreadable;
    auto users = doc.find("users");
    if (users == doc.end())  // {} is an empty registry; other content must not be overwritten unseen
        return RegistryRead{{}, doc.empty()};
    if (!users->is_array())
        return empty_unreadable;

    // Elements: a string is a device id (the older form), an object is an
    // entry (the current form). Anything else cannot be an entry, and the
    // file as a whole counts as unreadable so that it is set aside.
    RegistryRead result;
    for (const auto& element : *users) {
        if (element.is_string())
            result.entries.push_back({element.get<std::string>(), "", ""});
        else if (element.is_object())
            result.entries.push_back({value_text(element, "device_id"), value_text(element, "username"),
                                      value_text(element, "device_label")});
        else
            return empty_unreadable;
    }
    return result;
}

std::vector<DeviceEntry> load_users()
{
    try {
        return read_registry_file(registry_file()).registry.entries;
    } catch (...) {
        return {};
    }
}

std::string registry_text(const std::vector<DeviceEntry>& entries)
{
    ordered_json list = ordered_json::array();
    for (const auto& e : entries)
        list.push_back(ordered_json{{"device_id", e.device_id}, {"username", e.username}, {"device_label", e.device_label}});
    ordered_json doc = ordered_json::object();
    doc["users"] = std::move(list);
    return doc.dump(2, ' ', true);
}

void save_users(const std::vector<DeviceEntry>& entries)
{
    std::vector<DeviceEntry> normal;
    std::unordered_set<std::string> seen;
    for (const auto& e : entries) {
        std::string id = trimmed(e.device_id);
        if (id.empty() || !seen.insert(id).second)
            continue;
        normal.push_back({id, trimmed(e.username), trimmed(e.device_label)});
    }
    std::string bytes = registry_text(normal);

    // Write a new file beside the old one and rename it into place, so a
    // crash or a full disk leaves either the old or the new registry whole.
    fs::path file = registry_file();
    fs::path folder = folder_of(file);
    std::string temp = (folder / (temp_prefix(file) + "XXXXXX")).string();
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        throw_errno(errno, "create temporary registry in " + folder.string());
    try {
        try_lock_file(fd);  // until it is renamed: cleaners leave it alone
        struct stat old {};
        mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 07777) : 0644;
        ::fchmod(fd, mode);
        write_all(fd, bytes);
        if (::fsync(fd) != 0)
            throw_errno(errno, "sync registry");
        if (::rename(temp.c_str(), file.c_str()) != 0)
            throw_errno(errno, "replace " + file.string());
        int rc = ::close(fd);
        fd = -1;
        if (rc != 0)
            throw_errno(errno, "close registry");
    } catch (...) {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    sync_folder(folder);
}

// ---------------------------------------------------------------- group commit
//
// Every upload records its device, and each save waits for the disk. Calls
// that arrive while a save is running queue their change; the next save
// applies all queued changes in arrival order to a fresh read of the file and
// writes once. Each caller returns only after a save that holds its change,
// with that save's outcome.

namespace {

struct Change {
    DeviceEntry entry;
    bool done = false;
    std::exception_ptr error;
};

std::mutex registry_lock;
std::condition_variable save_finished;
std::deque<std::shared_ptr<Change>> queued;
bool saving = false;

// Load, change and save under the lock that every process sharing the file
// takes, so that instances on several machines lose none of each other's
// changes. The file is read only once the lock is held.
void save_batch(const std::deque<std::shared_ptr<Change>>& batch)
{
    fs::path file = registry_file();
    int lock = lock_registry(file);
    try {
        remove_leftovers_now_and_then(folder_of(file), temp_prefix(file), "");
        FileRead read = read_registry_file(file);
        if (read.exists && !read.registry.readable)
            set_aside(file);
        std::vector<DeviceEntry> users = std::move(read.registry.entries);
        for (const auto& change : batch)
            apply_change(users, change->entry);
        save_users(users);
    } catch (...) {
        ::close(lock);
        throw;
    }
    ::close(lock);
}

}  // namespace

void remove_registry_leftovers()
{
    fs::path file = registry_file();
    remove_leftovers(folder_of(file), temp_prefix(file), "");
}

void record_device(const std::string& device_id, const std::string& username, const std::string& device_label)
{
    if (device_id.empty())
        return;
    auto mine = std::make_shared<Change>();
    mine->entry = {device_id, username, device_label};

    std::unique_lock lock(registry_lock);
    queued.push_back(mine);
    while (!mine->done) {
        if (saving) {
            save_finished.wait(lock);
            continue;
        }
        saving = true;
        std::deque<std::shared_ptr<Change>> batch;
        batch.swap(queued);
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
        saving = false;
        save_finished.notify_all();
    }
    if (mine->error)
        std::rethrow_exception(mine->error);
}

#include "dedup_index.h"

#include "digest.h"
#include "file_store.h"
#include "posix_file.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t MAX_ENTRY_BYTES = 64 * 1024;  // an entry is well under 2 KiB
constexpr int RENAMED_RETRIES = 100;

const char* const hex_digits = "0123456789abcdef";

fs::path index_root(const PhotoIndex& index)
{
    return fs::path(index.upload_root) / INDEX_FOLDER;
}

std::string part_name(unsigned part)
{
    return {hex_digits[(part >> 4) & 0xF], hex_digits[part & 0xF]};
}

bool is_key(const std::string& name)
{
    return name.size() == 64 && name.find_first_not_of(hex_digits) == std::string::npos;
}

bool expired(const PhotoIndex& index, const struct stat& st)
{
    auto age = std::chrono::system_clock::now() - std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    return age > std::chrono::hours(24) * index.keep_days;
}

// A path the entry may name: below the upload root, outside the index.
bool usable_relative(const fs::path& relative)
{
    return !relative.empty() && relative.is_relative() && relative.lexically_normal() == relative &&
           *relative.begin() != ".." && *relative.begin() != INDEX_FOLDER && relative.has_filename();
}

std::string time_text(const timespec& t)
{
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%09ld", static_cast<long long>(t.tv_sec), t.tv_nsec);
    return text;
}


// Whether the file holds exactly `size` bytes with this digest, read afresh.
bool holds_bytes(const fs::path& path, std::uint64_t size, const std::string& sha256)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
        return false;
    Sha256Stream digest;
    std::vector<char> buffer(1 << 20);
    std::uint64_t seen = 0;
    for (;;) {
        ssize_t n = read_up_to(fd.get(), buffer.data(), buffer.size());
        if (n < 0)
            return false;
        if (n == 0)
            break;
        digest.add(buffer.data(), static_cast<std::size_t>(n));
        seen += static_cast<std::uint64_t>(n);
    }
    return seen == size && hex_of(digest.finish()) == sha256;
}

// Makes a photo found through a pending note durable before it is vouched
// for: the instance that linked it may have died before its syncs.
void sync_photo(const fs::path& photo)
{
    UniqueFd fd(::open(photo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd || ::fsync(fd.get()) != 0) {
        int err = errno;
        throw_errno(err, "sync " + photo.string());
    }
    sync_folder(photo.parent_path());
}

// What an entry says, when it is an entry for this identity. One cut short
// by a crash, edited, or made for other bytes is as good as none.
struct Entry {
    fs::path relative;  // the photo, below the upload root
    bool stored = false;
    std::uint64_t inode = 0;
    std::string mtime, ctime;
};

std::optional<Entry> entry_for(const std::string& text, const PhotoIdentity& identity)
{
    json entry = json::parse(text, nullptr, false);
    if (!entry.is_object() || entry.value("project", "") != identity.project_folder ||
        entry.value("device_id", "") != identity.device_id || entry.value("sha256", "") != identity.sha256 ||
        entry.value("size", std::uint64_t(0)) != identity.size || !entry.contains("photo") || !entry["photo"].is_string())
        return std::nullopt;
    Entry out;
    out.relative = entry["photo"].get<std::string>();
    if (!usable_relative(out.relative))
        return std::nullopt;
    out.stored = entry.value("state", "") == "stored";
    out.inode = entry.value("inode", std::uint64_t(0));
    out.mtime = entry.value("mtime", "");
    out.ctime = entry.value("ctime", "");
    return out;
}

// The file an entry saw stored, untouched since: an edit in place may keep
// the size and put the modification time back, but no one can set the
// change time.
bool vouches(const Entry& entry, const struct stat& st)
{
    return entry.stored && entry.inode == st.st_ino && entry.mtime == time_text(st.st_mtim) &&
           entry.ctime == time_text(st.st_ctim);
}

}  // namespace

std::string identity_key(const PhotoIdentity& identity)
{
    // The texts hold no NUL (the upload refuses them), so the fields cannot
    // run into one another.
    std::string fields = "photo-intake identity 1";
    for (const std::string& field : {identity.project_folder, identity.device_id, std::to_string(identity.size),
                                     identity.sha256}) {
        fields += '\0';
        fields += field;
    }
    return hex_of(sha256(fields));
}

fs::path entry_path(const PhotoIndex& index, const PhotoIdentity& identity)
{
    std::string key = identity_key(identity);
    return index_root(index) / key.substr(0, 2) / key;
}

IndexClaim::IndexClaim(const PhotoIndex& index, const PhotoIdentity& identity, std::chrono::seconds timeout)
    : index_(index), identity_(identity), path_(entry_path(index, identity))
{
    ensure_folder(index_.upload_root, fs::path(INDEX_FOLDER) / path_.parent_path().filename());
    // A sweeper may remove the entry between our open and our lock: the
    // lock counts only while the name still leads to the file locked.
    for (int tries = 1;; ++tries) {
        UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
        if (!fd) {
            int err = errno;
            throw_errno(err, "open index entry " + path_.string());
        }
        struct stat found {};
        if (::fstat(fd.get(), &found) != 0 || !S_ISREG(found.st_mode))
            throw std::runtime_error("index entry " + path_.string() + " is not a regular file");
        wait_for_lock(fd.get(), path_, "photo index entry", timeout);
        // Read under the lock: what a twin wrote while this claim waited counts.
        struct stat held {};
        if (names_file(fd.get(), path_) && ::fstat(fd.get(), &held) == 0) {
            fd_ = std::move(fd);
            entry_bytes_ = static_cast<std::size_t>(held.st_size);
            entry_expired_ = expired(index_, held);
            return;
        }
        if (tries >= RENAMED_RETRIES)
            throw_errno(ESTALE, "lock index entry " + path_.string());
    }
}

IndexClaim::~IndexClaim()
{
    if (note_on_release_) {
        try {
            note_stored(*note_on_release_);
        } catch (...) {
            // the pending note still leads to the photo
        }
    }
    // No photo was noted (the upload was refused or failed after the
    // claim): the empty entry goes, while the lock still says it is ours.
    struct stat held {};
    if (fd_ && entry_bytes_ == 0 && ::fstat(fd_.get(), &held) == 0 && held.st_size == 0 && names_file(fd_.get(), path_))
        ::unlink(path_.c_str());
}

std::optional<fs::path> IndexClaim::earlier_photo()
{
    if (entry_bytes_ == 0 || entry_bytes_ > MAX_ENTRY_BYTES || entry_expired_)
        return std::nullopt;
    std::string text(entry_bytes_, '\0');
    ssize_t n = ::pread(fd_.get(), text.data(), text.size(), 0);
    if (n != static_cast<ssize_t>(text.size()))
        return std::nullopt;
    std::optional<Entry> entry = entry_for(text, identity_);
    if (!entry)
        return std::nullopt;
    fs::path photo = fs::path(index_.upload_root) / entry->relative;
    struct stat st {};
    if (::lstat(photo.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != identity_.size)
        return std::nullopt;
    if (vouches(*entry, st))
        return entry->relative;
    // Linked just before a crash, seen through another mount, or noted by an
    // older version: the bytes decide. A photo that was only pending may
    // not be on stable storage yet.
    if (!holds_bytes(photo, identity_.size, identity_.sha256))
        return std::nullopt;
    if (!entry->stored)
        sync_photo(photo);
    note_stored(entry->relative);
    return entry->relative;
}

std::optional<fs::path> stored_photo(const PhotoIndex& index, const PhotoIdentity& identity)
{
    fs::path path = entry_path(index, identity);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat held {};
    if (!fd || ::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_size <= 0 ||
        static_cast<std::size_t>(held.st_size) > MAX_ENTRY_BYTES || expired(index, held))
        return std::nullopt;
    std::string text(static_cast<std::size_t>(held.st_size), '\0');
    if (::pread(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        return std::nullopt;
    std::optional<Entry> entry = entry_for(text, identity);
    if (!entry || !entry->stored)
        return std::nullopt;
    struct stat st {};
    fs::path photo = fs::path(index.upload_root) / entry->relative;
    if (::lstat(photo.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != identity.size ||
        !vouches(*entry, st))
        return std::nullopt;
    return entry->relative;
}

void IndexClaim::write_entry(const fs::path& relative, const struct stat* stored)
{
    json entry = {{"state", stored ? "stored" : "pending"},
                  {"photo", relative.string()},
                  {"project", identity_.project_folder},
                  {"device_id", identity_.device_id},
                  {"size", identity_.size},
                  {"sha256", identity_.sha256}};
    if (stored) {
        entry["inode"] = static_cast<std::uint64_t>(stored->st_ino);
        entry["mtime"] = time_text(stored->st_mtim);
        entry["ctime"] = time_text(stored->st_ctim);
    }
    std::string text = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Written over the old entry under the lock; a crash in between leaves
    // text that does not parse, which reads as no entry. Only a longer old
    // entry needs cutting (a new one is empty, and a stored note outgrows
    // its pending one).
    ssize_t n = ::pwrite(fd_.get(), text.data(), text.size(), 0);
    int err = errno;
    if (n != static_cast<ssize_t>(text.size()))
        throw_errno(n < 0 ? err : EIO, "write index entry " + path_.string());
    if (text.size() < entry_bytes_ && ::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) {
        err = errno;
        throw_errno(err, "write index entry " + path_.string());
    }
    entry_bytes_ = text.size();
}

void IndexClaim::note_pending(const fs::path& relative)
{
    write_entry(relative, nullptr);
}

bool IndexClaim::note_stored(const fs::path& relative)
{
    struct stat st {};
    if (::lstat((fs::path(index_.upload_root) / relative).c_str(), &st) != 0)
        return false;
    try {
        write_entry(relative, &st);
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

bool IndexClaim::note_linked(const fs::path& relative)
{
    struct stat st {};
    if (::lstat((fs::path(index_.upload_root) / relative).c_str(), &st) == 0 && st.st_nlink > 1) {
        note_on_release_ = relative;
        return true;
    }
    note_stored(relative);
    return false;
}

std::size_t sweep_index_part(const PhotoIndex& index, unsigned part)
{
    fs::path folder = index_root(index) / part_name(part);
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_key(it->path().filename().string()))
            continue;  // not ours
        struct stat named {};
        if (::lstat(it->path().c_str(), &named) != 0 || !S_ISREG(named.st_mode) || !expired(index, named))
            continue;
        UniqueFd fd(::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        struct stat held {};
        // Removed only while locked, still expired, and still under its name.
        if (fd && ::fstat(fd.get(), &held) == 0 && expired(index, held) && remove_if_unheld(fd.get(), it->path()))
            ++removed;
    }
    return removed;
}

void start_index_sweeper(const PhotoIndex& index, std::chrono::seconds pause)
{
    static std::mutex mutex;
    static std::condition_variable_any wake;
    // Stopped and joined when the process exits normally.
    static std::jthread sweeper([index, pause](std::stop_token stop) {
        unsigned part = std::random_device{}() % 256;  // instances start at different parts
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait_for(lock, stop, pause, [] { return false; });
            if (stop.stop_requested())
                return;
            lock.unlock();
            try {
                sweep_index_part(index, part);
            } catch (const std::exception&) {
                // tried again on the next round
            }
            part = (part + 1) % 256;
            lock.lock();
        }
    });
}

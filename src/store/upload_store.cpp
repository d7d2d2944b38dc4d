/*
 * Keeps uploads that arrive in parts as folders on disk, one for each upload, and reads their
 * state back from the files, so another process can carry on with them. `create` or `hold` hands
 * out a HeldUpload whose locked data file admits one writer; `append`, `sync` and the unchecked
 * steps work on it. Finishing goes through `note_publishing` and `mark_saved`, after which a small
 * record stands in for the data. An empty marker file in a folder of the device counts each
 * unfinished upload. Many steps are ordered so that a crash between them leaves something the next
 * `hold` or `remove_expired` can settle.
 */
#include "upload_store.h"

#include "digest.h"
#include "file_store.h"
#include "test_hook.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::size_t MAX_RECORD_BYTES = 64 * 1024;
// Writeback of arriving bytes is started after each step of this size, and
// waited for one step behind, so dirty pages stay bounded and the sync at
// the end of a request finds little left.
constexpr std::uint64_t UPLOAD_WRITEBACK_STEP = 1024 * 1024;
// A creation that never finished leaves its folder; gone after this long.
constexpr double CREATION_LEFTOVER_SECONDS = 3600;

double modified_seconds(const struct stat& st)
{
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

void write_new_file(const fs::path& path, const std::string& text)
{
    // O_EXCL makes an existing file an error. No temporary name is needed, as `create` calls this
    // in a folder that is not yet under its final name.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd) {
        // Copied first, since building the message may change errno.
        int err = errno;
        throw_errno(err, "create " + path.string());
    }
    if (int err = write_all(fd.get(), text.data(), text.size()))
        throw_errno(err, "write " + path.string());
}

// Writes a small file whole under its final name (by way of a temporary
// one), so a reader never meets half of it; with `durable`, on stable
// storage before it returns.
void write_record(const fs::path& path, const std::string& text, bool durable)
{
    // In the same folder, saved.json.tmp beside saved.json, so that the rename stays within one
    // file system and replaces the old file in one step.
    fs::path temporary = path;
    temporary += ".tmp";
    UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        int err = errno;
        throw_errno(err, "create " + temporary.string());
    }
    if (int err = write_all(fd.get(), text.data(), text.size()))
        throw_errno(err, "write " + temporary.string());
    // Before the rename: otherwise a power loss could leave the final name on a file without its
    // bytes.
    if (durable && ::fsync(fd.get()) != 0) {
        int err = errno;
        throw_errno(err, "sync " + temporary.string());
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int err = errno;
        throw_errno(err, "rename " + temporary.string());
    }
    // The rename is a change to the folder and lasts only once the folder is synced too.
    if (durable)
        sync_folder(path.parent_path());
}

std::optional<json> read_record(const fs::path& path)
{
    FileBytes file = read_small_file(path, MAX_RECORD_BYTES);
    if (file.outcome != ReadOutcome::read)
        return std::nullopt;
    // With exceptions off, bad JSON gives a discarded value, which is no object and so ends as no
    // record below.
    json record = json::parse(file.bytes, nullptr, false);
    if (!record.is_object())
        return std::nullopt;
    return record;
}

json info_record(const UploadInfo& info)
{
    return {{"length", info.length},     {"metadata", info.metadata},
            {"project", info.project},   {"device_id", info.device_id},
            {"username", info.username}, {"device_label", info.device_label},
            {"filename", info.filename}};
}

std::optional<UploadInfo> info_of(const json& record)
{
    // `at` throws for a missing key and `get` for a wrong type, so one bad field makes the whole
    // record count as none.
    try {
        UploadInfo info;
        info.length = record.at("length").get<std::uint64_t>();
        info.metadata = record.at("metadata").get<std::string>();
        info.project = record.at("project").get<std::string>();
        info.device_id = record.at("device_id").get<std::string>();
        info.username = record.at("username").get<std::string>();
        info.device_label = record.at("device_label").get<std::string>();
        info.filename = record.at("filename").get<std::string>();
        return info;
    } catch (const json::exception&) {
        return std::nullopt;  // not written by this service: no upload
    }
}

}  // namespace

// Ids become path parts, so just 32 lowercase hex digits pass: no slash, no dot, no uppercase.
// Names such as "devices" or a ".new" folder fail as well, which lets `remove_expired` hand any
// name it finds to `state_of`.
bool is_upload_id(std::string_view id)
{
    if (id.size() != 32)
        return false;
    for (char c : id)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

UploadStore::UploadStore(std::string upload_root, std::chrono::seconds keep, std::chrono::seconds lock_wait)
    : upload_root_(std::move(upload_root)),
      folder_(fs::path(upload_root_) / UPLOADS_FOLDER),
      keep_(keep),
      lock_wait_(lock_wait)
{
}

fs::path UploadStore::device_folder(const std::string& device_id) const
{
    // Hashing turns a device id of any length or characters into one path part of fixed length.
    return folder_ / "devices" / hex_of(sha256(device_id)).substr(0, 32);
}

// The upload is made in a folder of another name and renamed into place
// whole: an upload is there with everything it needs, or not at all.
std::optional<HeldUpload> UploadStore::create(const UploadInfo& info, std::size_t max_unfinished) const
{
    ensure_folder(upload_root_, UPLOADS_FOLDER);
    fs::path devices = fs::path(UPLOADS_FOLDER) / "devices" / device_folder(info.device_id).filename();
    ensure_folder(upload_root_, devices);
    // Counting and adding the device's marker is one step for every
    // creation of the device, in any instance sharing the store.
    fs::path lock_path = device_folder(info.device_id);
    // Beside the device's folder and not in it, because `unfinished_of` counts whatever is inside.
    lock_path += ".lock";
    UniqueFd device_lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!device_lock) {
        int err = errno;
        throw_errno(err, "create " + lock_path.string());
    }
    wait_for_lock(device_lock.get(), lock_path, "device uploads", lock_wait_);
    // With a limit of 3 and 3 markers there, the creation ends here, before anything of the new
    // upload exists. The lock is let go when `device_lock` closes, on return.
    if (unfinished_of(info.device_id) >= max_unfinished)
        return std::nullopt;

    HeldUpload held;
    held.state.id = random_hex(16);
    held.state.info = info;
    held.state.expires = wall_seconds() + static_cast<double>(keep_.count());
    // Records of this upload are written without syncing until `make_durable` has run, which
    // `sync` calls.
    held.durable = false;
    const std::string& id = held.state.id;
    // No upload id looks like this, so `find` cannot meet the half-made folder, and
    // `remove_expired` knows leftovers by the name.
    fs::path making = folder_ / ("." + id + ".new");
    if (::mkdir(making.c_str(), 0755) != 0) {
        int err = errno;
        throw_errno(err, "create " + making.string());
    }
    try {
        write_new_file(making / "info.json", info_record(info).dump());
        held.data = UniqueFd(::open((making / "data").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!held.data) {
            int err = errno;
            throw_errno(err, "create " + (making / "data").string());
        }
        // Locked before the rename, so that nobody who finds the upload by its id can become its
        // writer first.
        try_lock_file(held.data.get());
        if (::rename(making.c_str(), (folder_ / id).c_str()) != 0) {
            int err = errno;
            throw_errno(err, "rename " + making.string());
        }
    } catch (...) {
        // Errors of the clean-up go into `ec`, so the exception that led here is the one passed
        // on.
        std::error_code ec;
        fs::remove_all(making, ec);
        throw;
    }
    // The open descriptor outlives the rename, but the path has to be the new one.
    held.data_path = folder_ / id / "data";
    fs::path marker = device_folder(info.device_id) / id;
    // Only the marker's name counts, so it is closed at once. If it cannot be made, the upload is
    // taken back, or it would escape the device's limit.
    if (!UniqueFd(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644))) {
        int err = errno;
        std::error_code ec;
        fs::remove_all(folder_ / id, ec);
        throw_errno(err, "create " + marker.string());
    }
    return held;
}

void UploadStore::make_durable(HeldUpload& upload) const
{
    if (upload.durable)
        return;
    // From the inside out: the record's bytes, then the names in the upload's folder, then the
    // name of that folder. The data's own bytes are left to the caller, and `sync` flushes them
    // first.
    fs::path folder = upload.data_path.parent_path();
    UniqueFd info(::open((folder / "info.json").c_str(), O_RDONLY | O_CLOEXEC));
    if (!info || ::fsync(info.get()) != 0) {
        int err = errno;
        throw_errno(err, "sync " + (folder / "info.json").string());
    }
    sync_folder(folder);
    sync_folder(folder_);
    upload.durable = true;
}

// Returns 0 or an errno; `size` grows only when the whole piece was written.
int UploadStore::append(HeldUpload& upload, const char* data, std::size_t size) const
{
    if (int err = write_all(upload.data.get(), data, size))
        return err;
    upload.size += size;
    // With `writeback_from` at 2 MiB and `size` reaching 3 MiB, this waits for the range from 1 to
    // 2 MiB and drops it from the page cache, then starts writing the range from 2 to 3 MiB
    // without waiting.
    if (upload.size - upload.writeback_from >= UPLOAD_WRITEBACK_STEP) {
        int fd = upload.data.get();
        // Errors here only lose the head start: the sync reports real ones.
        if (upload.writeback_from >= UPLOAD_WRITEBACK_STEP) {
            off_t before = static_cast<off_t>(upload.writeback_from - UPLOAD_WRITEBACK_STEP);
            ::sync_file_range(fd, before, static_cast<off_t>(UPLOAD_WRITEBACK_STEP),
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            ::posix_fadvise(fd, before, static_cast<off_t>(UPLOAD_WRITEBACK_STEP), POSIX_FADV_DONTNEED);
        }
        ::sync_file_range(fd, static_cast<off_t>(upload.writeback_from),
                          static_cast<off_t>(upload.size - upload.writeback_from), SYNC_FILE_RANGE_WRITE);
        upload.writeback_from = upload.size;
    }
    return 0;
}

// Works without a lock, from the files alone. With `even_expired`, uploads past their time are
// returned too, as `remove_expired` needs.
std::optional<UploadState> UploadStore::state_of(std::string_view id, bool even_expired) const
{
    if (!is_upload_id(id))
        return std::nullopt;
    fs::path upload = folder_ / id;
    std::optional<json> record = read_record(upload / "info.json");
    std::optional<UploadInfo> info = record ? info_of(*record) : std::nullopt;
    if (!info)
        return std::nullopt;
    UploadState state;
    state.id = std::string(id);
    state.info = std::move(*info);
    // Filled from saved.json or else from the data file, whichever describes the upload.
    // saved.json is tried first, since it decides even if a crash left the data beside it.
    struct stat st {};
    if (std::optional<json> saved = read_record(upload / "saved.json");
        saved && saved->contains("saved_as") && (*saved)["saved_as"].is_string() &&
        ::stat((upload / "saved.json").c_str(), &st) == 0) {
        state.saved_as = (*saved)["saved_as"].get<std::string>();
        state.repeat = saved->value("repeat", false);
        state.offset = state.info.length;
    } else if (::stat((upload / "data").c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // With 5000 bytes in the file and an unchecked note of 4096, the offset is 4096. A note
        // beyond the end of the file changes nothing.
        state.offset = static_cast<std::uint64_t>(st.st_size);
        // Bytes a dead writer never checked are not the upload's.
        if (std::optional<std::uint64_t> from = unchecked_offset(upload))
            state.offset = std::min(state.offset, *from);
    } else {
        return std::nullopt;
    }
    // The time runs from the last change of that file, so bytes arriving in the data renew an
    // unfinished upload, while a finished one counts from its record.
    state.expires = modified_seconds(st) + static_cast<double>(keep_.count());
    if (!even_expired && state.expires <= wall_seconds())
        return std::nullopt;
    return state;
}

std::optional<UploadState> UploadStore::find(std::string_view id) const
{
    return state_of(id, false);
}

std::optional<HeldUpload> UploadStore::hold(std::string_view id) const
{
    if (int err = test_point("upload hold"))
        throw_errno(err, "hold upload " + std::string(id));
    // Read before the lock is held, so it may be out of date by the time the lock comes; the
    // checks further down and the fresh size make up for that.
    std::optional<UploadState> state = find(id);
    if (!state || state->saved_as)
        return std::nullopt;
    HeldUpload held;
    held.data_path = folder_ / id / "data";
    held.data = UniqueFd(::open(held.data_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!held.data)
        return std::nullopt;
    fs::path takeover = folder_ / id / "takeover";
    if (!try_lock_file(held.data.get())) {
        // The present writer sees this file through `asked_to_let_go`. It is made before the wait,
        // as the wait may depend on that writer giving way.
        UniqueFd ask(::open(takeover.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        wait_for_lock(held.data.get(), held.data_path, "upload", lock_wait_);
    }
    // Any request to let go is for the writer before this one.
    ::unlink(takeover.c_str());
    // `remove`, `mark_saved` and `remove_expired` unlink the data while holding its lock, so
    // whoever waited may now have the lock of a file without a name.
    if (!names_file(held.data.get(), held.data_path))
        return std::nullopt;  // removed or published meanwhile
    held.state = std::move(*state);
    // What a writer that died left half-done is finished or undone first.
    cut_back_unchecked(held);
    if (take_up_published(held))
        return std::nullopt;
    struct stat st {};
    if (::fstat(held.data.get(), &st) != 0) {
        int err = errno;
        throw_errno(err, "stat " + held.data_path.string());
    }
    // Writes go on from the end of what is there.
    if (::lseek(held.data.get(), st.st_size, SEEK_SET) < 0) {
        int err = errno;
        throw_errno(err, "seek " + held.data_path.string());
    }
    // Replaces the offset from `find`: the earlier writer may have added bytes during the wait, or
    // the cut above taken some away.
    held.state.offset = static_cast<std::uint64_t>(st.st_size);
    // `held_at` stays at this value, and `sync` compares it with `size` to tell whether bytes came
    // in.
    held.size = held.writeback_from = held.held_at = held.state.offset;
    return held;
}

bool UploadStore::asked_to_let_go(std::string_view id) const
{
    // The file's presence is the whole request; the next holder removes it once it has the lock.
    return ::access((folder_ / id / "takeover").c_str(), F_OK) == 0;
}

void UploadStore::sync(HeldUpload& upload) const
{
    // Active now: writing marked it so, a request without bytes must.
    if (upload.size == upload.held_at)
        ::futimens(upload.data.get(), nullptr);
    // The bytes go first, and then the records that make the upload findable. For an upload
    // already durable, the second part returns at once.
    if (::fdatasync(upload.data.get()) != 0) {
        int err = errno;
        throw_errno(err, "sync " + upload.data_path.string());
    }
    make_durable(upload);
}

void UploadStore::truncate(HeldUpload& upload, std::uint64_t size) const
{
    if (::ftruncate(upload.data.get(), static_cast<off_t>(size)) != 0 || ::fsync(upload.data.get()) != 0) {
        int err = errno;
        throw_errno(err, "truncate " + upload.data_path.string());
    }
    upload.size = std::min(upload.size, size);
    // Must not stay above `size`: `append` subtracts the two as unsigned numbers, and 100 minus
    // 200 would wrap to a huge value and start writeback at once. The seek below makes the next
    // write continue at the cut instead of leaving a gap.
    upload.writeback_from = std::min(upload.writeback_from, size);
    ::lseek(upload.data.get(), static_cast<off_t>(size), SEEK_SET);
}

// The note is the record to be, so that noting the photo needs no new file
// (a store out of inodes can still finish what it linked).
static std::string saved_record(const std::string& saved_as, bool repeat)
{
    return json{{"saved_as", saved_as}, {"repeat", repeat}}.dump();
}

// To be called before the photo is linked at `saved_as`. After a crash, `take_up_published` uses
// the note to tell whether the link was made. A further call with another name replaces the note.
void UploadStore::note_publishing(const HeldUpload& upload, const std::string& saved_as) const
{
    write_record(upload.data_path.parent_path() / "publishing", saved_record(saved_as, false), upload.durable);
}

// Call before appending bytes that still have to be checked: the note holds the size up to which
// the data is good, "4096" for 4096 bytes. End with `checked` to keep the new bytes or `unchecked`
// to drop them.
void UploadStore::begin_unchecked(HeldUpload& upload) const
{
    write_record(upload.data_path.parent_path() / "unchecked", std::to_string(upload.size), upload.durable);
    upload.unchecked_from = upload.size;
}

void UploadStore::checked(HeldUpload& upload) const
{
    if (!upload.unchecked_from)
        return;
    // Before the note goes: without it, a crash could leave bytes that never reached the disk and
    // no note to cut them off.
    if (::fdatasync(upload.data.get()) != 0) {
        int err = errno;
        throw_errno(err, "sync " + upload.data_path.string());
    }
    fs::path folder = upload.data_path.parent_path();
    ::unlink((folder / "unchecked").c_str());
    // Otherwise the note could be back after a power loss, and the next `hold` would cut off bytes
    // already accepted.
    if (upload.durable)
        sync_folder(folder);
    upload.unchecked_from.reset();
}

void UploadStore::unchecked(HeldUpload& upload) const
{
    if (!upload.unchecked_from)
        return;
    // Cut first, then remove the note. A crash in between leaves a note that no longer lies below
    // the file's size, and `cut_back_unchecked` then just deletes it.
    truncate(upload, *upload.unchecked_from);
    fs::path folder = upload.data_path.parent_path();
    ::unlink((folder / "unchecked").c_str());
    if (upload.durable)
        sync_folder(folder);
    upload.unchecked_from.reset();
}

std::optional<std::uint64_t> UploadStore::unchecked_offset(const fs::path& upload_folder) const
{
    // Nineteen digits at most fit 64 bits whatever they are, so `stoull` cannot throw for range;
    // the digit check rules out signs and blanks.
    FileBytes note = read_small_file(upload_folder / "unchecked", 32);
    if (note.outcome != ReadOutcome::read || note.bytes.empty() ||
        note.bytes.find_first_not_of("0123456789") != std::string::npos || note.bytes.size() > 19)
        return std::nullopt;
    return std::stoull(note.bytes);
}

void UploadStore::cut_back_unchecked(HeldUpload& upload) const
{
    fs::path folder = upload.data_path.parent_path();
    if (::access((folder / "unchecked").c_str(), F_OK) != 0)
        return;
    upload.unchecked_from = unchecked_offset(folder);
    struct stat st {};
    // A file of 5000 bytes with a note of 4096 is cut to 4096. One of 4096 or less got no
    // unchecked bytes, and only the note is removed.
    if (upload.unchecked_from && ::fstat(upload.data.get(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) > *upload.unchecked_from) {
        // `hold` has not set the size yet, and `truncate` lowers it from this value.
        upload.size = static_cast<std::uint64_t>(st.st_size);
        unchecked(upload);
        return;
    }
    ::unlink((folder / "unchecked").c_str());
    upload.unchecked_from.reset();
}

bool UploadStore::take_up_published(HeldUpload& upload) const
{
    fs::path note = upload.data_path.parent_path() / "publishing";
    std::optional<json> record = read_record(note);
    if (!record)
        return false;
    auto name = record->find("saved_as");
    struct stat photo {}, data {};
    // Same device and inode means the photo is a hard link to this very data: the earlier writer
    // stopped after linking but before the record. What is left to do is `mark_saved`.
    if (name != record->end() && name->is_string() && ::stat(name->get<std::string>().c_str(), &photo) == 0 &&
        ::fstat(upload.data.get(), &data) == 0 && photo.st_dev == data.st_dev && photo.st_ino == data.st_ino) {
        mark_saved(upload, name->get<std::string>(), false);
        return true;
    }
    ::unlink(note.c_str());  // a name tried that the link did not take
    return false;
}

void UploadStore::mark_saved(HeldUpload& upload, const std::string& saved_as, bool repeat) const
{
    fs::path folder = upload.data_path.parent_path();
    // A note always says `repeat` is false, so it cannot serve as the record of a repeat.
    std::optional<json> noted = repeat ? std::nullopt : read_record(folder / "publishing");
    // The name is compared because the note may be of another name tried before. The rename makes
    // note and record one step; if it fails, the record is written anew.
    if (noted && noted->value("saved_as", json()) == json(saved_as) &&
        ::rename((folder / "publishing").c_str(), (folder / "saved.json").c_str()) == 0) {
        if (upload.durable)
            sync_folder(folder);
    } else {
        write_record(folder / "saved.json", saved_record(saved_as, repeat), upload.durable);
        ::unlink((folder / "publishing").c_str());
    }
    // The photo has the bytes now; the upload keeps only where they went.
    ::unlink(upload.data_path.c_str());
    ::unlink((device_folder(upload.state.info.device_id) / upload.state.id).c_str());
    // By now saved.json is in place, and the data and marker were unlinked after it. The other way
    // round, a crash could leave an upload with neither data nor record, which `state_of` takes
    // for none.
    upload.state.saved_as = saved_as;
    upload.state.repeat = repeat;
}

void UploadStore::remove(HeldUpload&& upload) const
{
    // The lock lasts as long as the caller's object, so a writer waiting in `hold` gets it only
    // after the data's name is gone and then gives up.
    fs::path folder = upload.data_path.parent_path();
    ::unlink(upload.data_path.c_str());  // while its lock is held
    ::unlink((device_folder(upload.state.info.device_id) / upload.state.id).c_str());
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void UploadStore::forget(const UploadState& published) const
{
    std::error_code ec;
    // No marker or data to look after here, as `mark_saved` unlinked both.
    fs::remove_all(folder_ / published.id, ec);
}

std::size_t UploadStore::unfinished_of(const std::string& device_id) const
{
    std::size_t count = 0;
    std::error_code ec;
    // A device without a folder sets `ec` at once and counts as 0.
    for (fs::directory_iterator it(device_folder(device_id), ec), end; !ec && it != end; it.increment(ec))
        ++count;
    return count;
}

std::size_t UploadStore::unfinished() const
{
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator dev(folder_ / "devices", ec), end; !ec && dev != end; dev.increment(ec)) {
        std::error_code inner;
        // The .lock files beside the device folders cannot be opened as folders; they set `inner`
        // and are passed over.
        for (fs::directory_iterator it(dev->path(), inner); !inner && it != end; it.increment(inner))
            ++count;
    }
    return count;
}

std::size_t UploadStore::remove_expired() const
{
    std::size_t removed = 0;
    double now = wall_seconds();
    std::error_code ec;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        struct stat st {};
        // The age keeps a creation still under way from being swept. These leftovers never became
        // uploads and are not in the returned count.
        if (name.starts_with(".") && name.ends_with(".new") && ::stat(it->path().c_str(), &st) == 0 &&
            modified_seconds(st) + CREATION_LEFTOVER_SECONDS < now) {
            std::error_code gone;
            fs::remove_all(it->path(), gone);
            continue;
        }
        std::optional<UploadState> state = state_of(name, true);
        if (!state || state->expires > now)
            continue;
        if (!state->saved_as) {
            // A writer still at it keeps the upload: its next PATCH renews it.
            UniqueFd data(::open((it->path() / "data").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
            // Having the lock shows that nobody is writing. The data is unlinked while it is held,
            // so a writer that comes to wait for it finds the name gone.
            if (!data || !try_lock_file(data.get()))
                continue;
            ::unlink((it->path() / "data").c_str());
        }
        ::unlink((device_folder(state->info.device_id) / state->id).c_str());
        std::error_code gone;
        fs::remove_all(it->path(), gone);
        ++removed;
    }
    // Markers of uploads that are gone (a crash between the steps above).
    for (fs::directory_iterator dev(folder_ / "devices", ec), end; !ec && dev != end; dev.increment(ec)) {
        std::error_code inner;
        for (fs::directory_iterator it(dev->path(), inner); !inner && it != end; it.increment(inner)) {
            std::optional<UploadState> state = state_of(it->path().filename().string(), true);
            // A marker left behind would go on counting against the device's limit. `create` puts
            // the upload in place before its marker, so one just made still finds its upload here.
            if (!state || state->saved_as)
                ::unlink(it->path().c_str());
        }
    }
    return removed;
}

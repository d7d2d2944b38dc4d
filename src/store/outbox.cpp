/*
 * Keeps webhook records on disk from the moment they are accepted until they are delivered or set
 * aside as dead letters. An append writes into the current zero-filled journal under mutex_ and
 * gets a ticket; one background thread syncs the journal and wakes the callers whose tickets it
 * covers. Settling an entry adds its id to an acknowledgement file beside the journal, and a
 * journal no longer appended to is deleted once its records are settled. open has to run before
 * the first append, since it starts the syncing thread. look_around is meant to be called
 * repeatedly: it prepares a spare journal and takes over folders of stopped instances.
 */
#include "outbox.h"

#include "digest.h"
#include "file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>
#include <unordered_map>

namespace fs = std::filesystem;
using json = nlohmann::json;

// One journal file and its acknowledgement file. Entries share ownership of their segment, so the
// descriptor, and the lock that goes with it, lasts until the last entry has let go, even after
// the file is deleted. Once a segment is in segments_, its fields change only with the outbox's
// mutex_ held.
struct OutboxSegment {
    fs::path path;
    UniqueFd fd;                          // holds the journal's lock
    UniqueFd acks;                        // opened at the first settled record
    // Also the offset of the next append. It stays 0 for journals loaded from disk, which are not
    // appended to.
    std::uint64_t used = 0;               // bytes of records written
    std::uint64_t records = 0, settled = 0;
    // While this is set, settle keeps the file even when every record is settled, because more
    // records may follow.
    bool writable = false;                // this process appends to it (current or spare)
    bool removed = false;
    bool own = true;                      // in this instance's folder: counts toward its size
    std::shared_ptr<UniqueFd> folder_hold;  // a taken-over folder's lock, held while its journals last
};

namespace {

constexpr const char* LOCK_NAME = "owner.lock";
constexpr const char* DEAD_NAME = "dead.jsonl";
constexpr const char* SUMMARY_NAME = "summary-day";

// JSON escapes newlines and NULs inside strings, so the only raw newline is the one ending the
// line, which parse_journal relies on. Invalid UTF-8 is written as the replacement character;
// without that handler dump would throw.
std::string line_of(const OutboxRecord& r)
{
    json j = {{"id", r.id}, {"hook", r.hook}, {"at", r.created}, {"body", r.body}};
    return j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// Gives nullopt for anything but an object with string id, hook and body. That includes the
// discarded value a non-throwing parse yields for malformed text, so callers can pass its result
// straight in. A missing "at" reads as 0.
std::optional<OutboxRecord> record_of(const json& j)
{
    if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || !j.contains("hook") || !j["hook"].is_string() ||
        !j.contains("body") || !j["body"].is_string())
        return std::nullopt;
    OutboxRecord r;
    r.id = j["id"].get<std::string>();
    r.hook = j["hook"].get<std::string>();
    r.body = j["body"].get<std::string>();
    r.created = j.value("at", 0.0);
    return r;
}

// Only opens the file, creating it when missing; the caller checks the descriptor and tries the
// lock.
UniqueFd open_lock_file(const fs::path& folder)
{
    return UniqueFd(::open((folder / LOCK_NAME).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
}

// The records of a journal as written: lines up to the first one that is
// cut short or still the file's zeros.
std::vector<OutboxRecord> parse_journal(const std::string& bytes)
{
    std::vector<OutboxRecord> out;
    std::size_t at = 0;
    // A NUL can only be the unused tail, as records hold none. With 300 bytes of records in a
    // journal, reading stops at offset 300. A complete line that is not a valid record is skipped
    // and reading goes on.
    while (at < bytes.size() && bytes[at] != '\0') {
        std::size_t end = bytes.find('\n', at);
        if (end == std::string::npos)
            break;
        json j = json::parse(bytes.begin() + static_cast<long>(at), bytes.begin() + static_cast<long>(end), nullptr,
                             false);
        if (auto r = record_of(j))
            out.push_back(std::move(*r));
        at = end + 1;
    }
    return out;
}

std::string read_all(int fd, std::uint64_t limit)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit)
        return {};
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

// Replaces `path` as a whole through a rename, so a reader finds the old content or the new. With
// `durable` the order matters: the data is synced before the rename, so that the name cannot point
// at unwritten content after a crash, and the folder last, so that the rename itself survives. The
// temporary name is fixed, so calls for one path must not overlap.
void write_file_durably(const fs::path& path, const std::string& text, bool durable)
{
    fs::path tmp = path;
    tmp += ".tmp";
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) {
        // Saved first, because building the message may change errno.
        int err = errno;
        throw_errno(err, "create " + tmp.string());
    }
    if (int err = write_all(fd.get(), text.data(), text.size()))
        throw_errno(err, "write " + tmp.string());
    if (durable && ::fdatasync(fd.get()) != 0) {
        int err = errno;
        throw_errno(err, "sync " + tmp.string());
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        throw_errno(err, "rename " + tmp.string());
    }
    if (durable)
        sync_folder(path.parent_path());
}

}  // namespace

// folder_ reads base_ and the parameter that instance_ then moves from, so the members have to be
// declared in this order.
Outbox::Outbox(fs::path upload_root, std::string instance, std::uint64_t max_bytes, std::chrono::milliseconds takeover)
    : base_(std::move(upload_root) / OUTBOX_FOLDER),
      folder_(base_ / instance),
      instance_(std::move(instance)),
      max_bytes_(max_bytes),
      takeover_(takeover)
{
}

Outbox::~Outbox()
{
    {
        // Set under the mutex so that sync_loop cannot miss it between testing stopping_ and going
        // to sleep.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    sync_wanted_.notify_all();
    if (syncer_.joinable())
        syncer_.join();
}

// Group commit: one fdatasync covers every record written before it began;
// records written meanwhile wait for the next one.
void Outbox::sync_loop()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // With issued_ at 7 and covered_ at 4, one sync covers tickets 5 to 7. A ticket 8 handed
        // out meanwhile leaves issued_ above covered_, so the loop syncs again without sleeping.
        if (issued_ > covered_) {
            std::uint64_t upto = issued_;
            // Taken under the same lock as issued_. Uncovered records are all in the current
            // journal, because write_records syncs the old one before switching. The shared
            // pointer keeps the descriptor open if a switch happens during the sync.
            std::shared_ptr<OutboxSegment> seg = current_;
            syncing_ = true;
            lock.unlock();
            int err = ::fdatasync(seg->fd.get()) == 0 ? 0 : errno;
            lock.lock();
            syncing_ = false;
            if (err) {
                failed_upto_ = upto;
                failure_errno_ = err;
            }
            // A switch of journals may have moved covered_ past `upto` while the lock was
            // released, say to 9 when `upto` is 7; it must not go back.
            covered_ = std::max(covered_, upto);
            synced_.notify_all();
            continue;
        }
        sync_wanted_.wait(lock);
    }
    // Whoever still waits is told the truth: not synced.
    if (issued_ > covered_) {
        failed_upto_ = issued_;
        failure_errno_ = ECANCELED;
        covered_ = issued_;
    }
    synced_.notify_all();
}

// Returns a locked, zero-filled journal that is not yet in segments_; the caller adds it. It
// touches no state that mutex_ guards, so look_around can call it without the lock. Throws when
// the file cannot be made.
std::shared_ptr<OutboxSegment> Outbox::make_segment()
{
    auto seg = std::make_shared<OutboxSegment>();
    seg->path = folder_ / ("journal-" + std::to_string(now_ms()) + "-" + random_hex(4) + ".log");
    seg->fd = UniqueFd(::open(seg->path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!seg->fd) {
        int err = errno;
        throw_errno(err, "create " + seg->path.string());
    }
    try_lock_file(seg->fd.get());  // new and ours: nobody else can hold it
    // Zeros written (not only allocated) and synced once: an append then
    // overwrites blocks that exist, so its fdatasync has no size or extent
    // to commit, only the bytes.
    static const std::string zeros(64 * 1024, '\0');
    int err = 0;
    for (std::uint64_t done = 0; done < OUTBOX_SEGMENT_BYTES && !err; done += zeros.size())
        err = write_all(seg->fd.get(), zeros.data(), zeros.size());
    if (!err && ::fsync(seg->fd.get()) != 0)
        err = errno;
    if (err) {
        ::unlink(seg->path.c_str());
        throw_errno(err, "write " + seg->path.string());
    }
    // Without this a crash could lose the journal's name, and with it records whose own sync had
    // succeeded.
    sync_folder(folder_);
    seg->writable = true;
    return seg;
}

void Outbox::open()
{
    std::error_code ec;
    ensure_folder(base_.parent_path(), fs::path(OUTBOX_FOLDER) / instance_);
    // Dead letters of earlier runs.
    FileBytes dead = read_small_file(folder_ / DEAD_NAME, 64 * 1024 * 1024);
    if (dead.outcome == ReadOutcome::read) {
        std::size_t at = 0;
        while (at < dead.bytes.size()) {
            std::size_t end = dead.bytes.find('\n', at);
            if (end == std::string::npos)
                break;
            json j = json::parse(dead.bytes.begin() + static_cast<long>(at),
                                 dead.bytes.begin() + static_cast<long>(end), nullptr, false);
            if (j.is_object() && j.contains("record"))
                if (auto r = record_of(j["record"]))
                    dead_.push_back({std::move(*r), j.value("at", 0.0), j.value("reason", std::string())});
            at = end + 1;
        }
        // The size of the file as read, skipped lines included, since it counts toward max_bytes_.
        dead_bytes_ = dead.bytes.size();
    }
    auto seg = make_segment();
    std::lock_guard lock(mutex_);
    current_ = seg;
    // Listed before load_folder runs, which leaves alone the journals found in segments_.
    segments_.push_back(seg);
    if (!syncer_.joinable())
        syncer_ = std::thread([this] { sync_loop(); });
    UniqueFd own = open_lock_file(folder_);
    if (!own) {
        int err = errno;
        throw_errno(err, "open " + (folder_ / LOCK_NAME).string());
    }
    // Failing to get the lock is no error: another process may still hold this instance's folder,
    // as when two runs overlap. Appends work regardless, and look_around tries again for the older
    // journals.
    if (try_lock_file(own.get())) {
        own_lock_ = std::make_shared<UniqueFd>(std::move(own));
        auto found = load_folder(folder_, nullptr);
        loaded_.insert(loaded_.end(), found.begin(), found.end());
    }
}

// Reads the journals of `folder` that nobody holds (called with mutex_ held).
std::vector<OutboxEntry> Outbox::load_folder(const fs::path& folder, const std::shared_ptr<UniqueFd>& hold)
{
    // Journals this process already has are skipped, so reading a folder again does not hand out
    // their records twice.
    std::set<fs::path> known;
    for (const auto& s : segments_)
        known.insert(s->path);
    std::vector<fs::path> journals;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.starts_with("journal-") && name.ends_with(".log") && !known.count(it->path()))
            journals.push_back(it->path());
    }
    std::sort(journals.begin(), journals.end());  // by the millisecond they were made: roughly in order
    std::vector<OutboxEntry> out;
    for (const auto& path : journals) {
        auto seg = std::make_shared<OutboxSegment>();
        seg->path = path;
        seg->fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
        // A live writer holds its journals; one removed meanwhile is settled.
        if (!seg->fd || !try_lock_file(seg->fd.get()) || !names_file(seg->fd.get(), path))
            continue;
        std::vector<OutboxRecord> records = parse_journal(read_all(seg->fd.get(), 4 * OUTBOX_SEGMENT_BYTES));
        fs::path acks_path = path;
        acks_path += ".acks";
        // A count per id, not a set, because a redelivered record can be in the same journal
        // twice. With id "a" written twice and acknowledged once, the first copy counts as settled
        // and the second is still pending.
        std::unordered_map<std::string, int> acked;
        FileBytes acks = read_small_file(acks_path, 16 * 1024 * 1024);
        if (acks.outcome == ReadOutcome::read) {
            std::size_t at = 0;
            while (at < acks.bytes.size()) {
                std::size_t end = acks.bytes.find('\n', at);
                if (end == std::string::npos)
                    break;
                ++acked[acks.bytes.substr(at, end - at)];
                at = end + 1;
            }
        }
        seg->records = records.size();
        // Journals of another instance's folder do not count toward max_bytes_, so a takeover does
        // not use up the room for this instance's own appends.
        seg->own = folder == folder_;
        seg->folder_hold = hold;
        std::vector<OutboxEntry> pending;
        for (auto& r : records) {
            auto a = acked.find(r.id);
            if (a != acked.end() && a->second > 0) {
                --a->second;
                ++seg->settled;
            } else {
                pending.push_back({std::move(r), seg});
            }
        }
        if (pending.empty()) {
            ::unlink(acks_path.c_str());
            ::unlink(path.c_str());
            continue;
        }
        segments_.push_back(seg);
        out.insert(out.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
    }
    return out;
}

// Writes all records into one journal, or returns nullopt when they exceed a whole segment or the
// outbox has no room for another. Nothing is synced for the new records here. The `lock` parameter
// only shows that the caller holds mutex_.
std::optional<std::vector<OutboxEntry>> Outbox::write_records(const std::vector<OutboxRecord>& records,
                                                               std::unique_lock<std::mutex>& lock)
{
    (void)lock;
    std::string text;
    for (const auto& r : records)
        text += line_of(r);
    if (text.size() > OUTBOX_SEGMENT_BYTES)
        return std::nullopt;
    if (!current_ || current_->used + text.size() > OUTBOX_SEGMENT_BYTES) {
        if (!spare_) {
            // Each own journal counts at full size however little it holds. If max_bytes_ equals
            // ten segments and nine exist, a tenth fits only while the dead letter file is empty.
            // A spare is already in segments_, so using it needs no such check.
            std::uint64_t own = dead_bytes_;
            for (const auto& s : segments_)
                own += s->own ? OUTBOX_SEGMENT_BYTES : 0;
            if (own + OUTBOX_SEGMENT_BYTES > max_bytes_)
                return std::nullopt;
            spare_ = make_segment();
            segments_.push_back(spare_);
        }
        // The old journal is retired only once its successor exists, so a refusal or a failure to
        // create one leaves current_ usable.
        if (current_) {
            // Every record appended so far is in it: one sync covers them.
            if (::fdatasync(current_->fd.get()) != 0) {
                failed_upto_ = issued_;
                failure_errno_ = errno;
            }
            covered_ = issued_;
            synced_.notify_all();
            current_->writable = false;
            // settle passed over this journal while it was writable. If its last record is settled
            // already, no later call would delete it, so it is done here.
            if (current_->settled >= current_->records) {
                current_->removed = true;
                fs::path acks = current_->path;
                acks += ".acks";
                ::unlink(acks.c_str());
                ::unlink(current_->path.c_str());
                std::erase(segments_, current_);
            }
        }
        current_ = std::exchange(spare_, nullptr);
    }
    if (::pwrite(current_->fd.get(), text.data(), text.size(), static_cast<off_t>(current_->used)) !=
        static_cast<ssize_t>(text.size())) {
        int err = errno ? errno : EIO;
        throw_errno(err, "write " + current_->path.string());
    }
    // Advanced only after a complete write; after a failed one the next append starts at the same
    // offset.
    current_->used += text.size();
    current_->records += records.size();
    std::vector<OutboxEntry> out;
    for (const auto& r : records)
        out.push_back({r, current_});
    return out;
}

// Returns without waiting for the disk; the records count as durable once wait_durable returns for
// the ticket. The ticket is issued under the same lock as the write, so a sync that covers it
// began after the bytes were in the file. A refused append uses up no ticket.
std::optional<Outbox::Pending> Outbox::append_started(const std::vector<OutboxRecord>& records)
{
    std::unique_lock lock(mutex_);
    std::optional<std::vector<OutboxEntry>> entries = write_records(records, lock);
    if (!entries)
        return std::nullopt;
    Pending pending{std::move(*entries), ++issued_};
    sync_wanted_.notify_one();
    return pending;
}

// Blocks until a sync has covered the ticket. A failed sync also advances covered_, so waiters
// wake and get the error as an exception instead of waiting on.
void Outbox::wait_durable(std::uint64_t ticket)
{
    std::unique_lock lock(mutex_);
    synced_.wait(lock, [&] { return covered_ >= ticket; });
    if (ticket <= failed_upto_ && failure_errno_ != 0)
        throw_errno(failure_errno_, "sync " + folder_.string());
}

std::optional<std::vector<OutboxEntry>> Outbox::append(const std::vector<OutboxRecord>& records)
{
    std::optional<Pending> pending = append_started(records);
    if (!pending)
        return std::nullopt;
    wait_durable(pending->ticket);
    return std::move(pending->entries);
}

// Hands over what open and look_around found in older or taken-over journals, and empties the
// list, so each batch is given out once.
std::vector<OutboxEntry> Outbox::take_loaded()
{
    std::lock_guard lock(mutex_);
    return std::exchange(loaded_, {});
}

// Called with mutex_ held, and to be called once per entry: settled is a plain count, so settling
// one entry twice could delete a journal that still has a pending record.
void Outbox::settle(const OutboxEntry& entry)
{
    OutboxSegment& seg = *entry.segment;
    if (seg.removed)
        return;
    fs::path acks = seg.path;
    acks += ".acks";
    if (!seg.acks)
        seg.acks = UniqueFd(::open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644));
    // Not synced: an acknowledgement lost in a power cut only sends the
    // event again.
    if (seg.acks) {
        std::string line = entry.record.id + "\n";
        (void)write_all(seg.acks.get(), line.data(), line.size());
    }
    ++seg.settled;
    // For a loaded journal of 3 records with 2 acknowledged, settled starts at 2, and settling the
    // one pending entry deletes the files.
    if (!seg.writable && seg.settled >= seg.records) {
        seg.removed = true;
        ::unlink(acks.c_str());
        ::unlink(seg.path.c_str());
        std::erase(segments_, entry.segment);
    }
}

void Outbox::delivered(const OutboxEntry& entry)
{
    std::lock_guard lock(mutex_);
    settle(entry);
}

// Rewrites the whole file from dead_, with mutex_ held by the caller. It throws when the file
// cannot be replaced, and dead_bytes_ then keeps its old value.
void Outbox::save_dead_letters()
{
    std::string text;
    for (const auto& d : dead_) {
        // Going through line_of stores the record in the journal's own form, which open reads back
        // with record_of.
        json j = {{"record", json::parse(line_of(d.record))}, {"at", d.at}, {"reason", d.reason}};
        text += j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    }
    write_file_durably(folder_ / DEAD_NAME, text, true);
    dead_bytes_ = text.size();
}

void Outbox::dead_letter(const OutboxEntry& entry, const std::string& reason)
{
    std::lock_guard lock(mutex_);
    dead_.push_back({entry.record, wall_seconds(), reason.substr(0, 200)});
    // The oldest dead letter goes for good when the list is over its limit.
    if (dead_.size() > MAX_DEAD_LETTERS)
        dead_.erase(dead_.begin());
    // Saved before the entry is settled: a crash in between leaves the record in both places,
    // while the other order could lose it.
    save_dead_letters();
    settle(entry);
}

std::vector<DeadLetter> Outbox::dead_letters() const
{
    std::lock_guard lock(mutex_);
    return dead_;
}

// Puts the chosen dead letters, or all of them, back into the journal and returns the new entries
// for delivery. Ids that match nothing are ignored. The mutex is released around append, which
// locks it itself and waits for the sync. When there is no room it throws, and the dead letters
// stay as they were.
std::vector<OutboxEntry> Outbox::redeliver(const std::vector<std::string>& ids, bool all)
{
    std::vector<OutboxRecord> picked;
    {
        std::lock_guard lock(mutex_);
        for (const auto& d : dead_)
            if (all || std::find(ids.begin(), ids.end(), d.record.id) != ids.end())
                picked.push_back(d.record);
    }
    if (picked.empty())
        return {};
    // In the journal first, then out of the dead letters: a crash between
    // the two sends them twice, never not at all.
    std::optional<std::vector<OutboxEntry>> entries = append(picked);
    if (!entries)
        throw std::system_error(ENOSPC, std::generic_category(), "the webhook outbox is full");
    std::lock_guard lock(mutex_);
    std::erase_if(dead_, [&](const DeadLetter& d) {
        return std::any_of(picked.begin(), picked.end(), [&](const OutboxRecord& r) { return r.id == d.record.id; });
    });
    save_dead_letters();
    return *entries;
}

void Outbox::look_around()
{
    bool want_spare = false;
    {
        std::lock_guard lock(mutex_);
        if (!own_lock_) {
            UniqueFd own = open_lock_file(folder_);
            if (own && try_lock_file(own.get())) {
                own_lock_ = std::make_shared<UniqueFd>(std::move(own));
                auto found = load_folder(folder_, nullptr);
                loaded_.insert(loaded_.end(), found.begin(), found.end());
            }
        }
        std::uint64_t own = dead_bytes_;
        for (const auto& s : segments_)
            own += s->own ? OUTBOX_SEGMENT_BYTES : 0;
        // Prepared once the current journal is more than half full, so that an append seldom has
        // to write and sync a whole new file while holding mutex_. If making it fails here,
        // write_records makes one when it needs it.
        want_spare = !spare_ && current_ && current_->used > OUTBOX_SEGMENT_BYTES / 2 &&
                     own + OUTBOX_SEGMENT_BYTES <= max_bytes_;
    }
    if (want_spare) {
        // Made outside the lock: appends go on meanwhile.
        std::shared_ptr<OutboxSegment> seg;
        try {
            seg = make_segment();
        } catch (const std::system_error&) {
        }
        if (seg) {
            std::lock_guard lock(mutex_);
            // An append may have made its own spare while the lock was released; the one made here
            // is then dropped.
            if (!spare_) {
                spare_ = seg;
                segments_.push_back(seg);
            } else {
                ::unlink(seg->path.c_str());
            }
        }
    }

    // Other instances' folders: one whose lock has been free for the
    // takeover time is delivered from here.
    auto now = std::chrono::steady_clock::now();
    std::error_code ec;
    std::vector<fs::path> others;
    for (fs::directory_iterator it(base_, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename() != instance_ && it->is_directory(ec))
            others.push_back(it->path());
    std::lock_guard lock(mutex_);
    for (const auto& folder : others) {
        Foreign& f = foreign_[folder.filename().string()];
        // `hold` does not keep the lock alive; the folder's segments do. Once the last of them is
        // gone the lock is released and the folder is probed afresh.
        if (!f.hold.expired())
            continue;  // being delivered from here
        UniqueFd probe = open_lock_file(folder);
        if (!probe || !try_lock_file(probe.get())) {
            f.seen_free = false;  // its instance is running (or another one took it)
            continue;
        }
        if (!f.seen_free) {
            f.seen_free = true;
            f.free_since = now;
            continue;  // the probe's lock goes with it
        }
        // With a takeover time of 30 seconds and a call every 10, a folder first seen free at 0 is
        // taken at 30. If its lock is found held in between, the wait starts over, which gives a
        // restarting instance time to return.
        if (now - f.free_since < takeover_)
            continue;
        auto hold = std::make_shared<UniqueFd>(std::move(probe));
        f.hold = hold;
        // If nothing is pending there, no segment keeps `hold`, and the folder's lock is released
        // at the end of this pass.
        auto found = load_folder(folder, hold);
        loaded_.insert(loaded_.end(), found.begin(), found.end());
        f.seen_free = false;
    }
}

// Returns the stored text as it is, or an empty string when the file could not be read.
std::string Outbox::summary_day() const
{
    FileBytes read = read_small_file(folder_ / SUMMARY_NAME, 64);
    return read.outcome == ReadOutcome::read ? read.bytes : std::string();
}

// Not synced, so a power cut may undo the note.
void Outbox::note_summary_day(const std::string& day)
{
    write_file_durably(folder_ / SUMMARY_NAME, day, false);
}

// The same sum that write_records holds against max_bytes_: full segments, the spare included,
// plus the dead letter file. Acknowledgement files and taken-over journals are left out.
std::uint64_t Outbox::bytes_on_disk() const
{
    std::lock_guard lock(mutex_);
    std::uint64_t own = dead_bytes_;
    for (const auto& s : segments_)
        own += s->own ? OUTBOX_SEGMENT_BYTES : 0;
    return own;
}

// The webhook outbox: a journal of the events this instance must deliver,
// on the upload root, made durable before the upload that caused them is
// answered, read again after a restart, and taken over by another instance
// when this one stays down.
//
//   .photo-intake-outbox/<instance>/owner.lock            held by whoever delivers this folder's old journals
//   .photo-intake-outbox/<instance>/journal-<ms>-<r>.log  records, one JSON line each, in a zero-filled 1 MiB file
//   .photo-intake-outbox/<instance>/journal-<...>.log.acks  ids delivered or dead-lettered (not synced)
//   .photo-intake-outbox/<instance>/dead.jsonl            dead letters
//   .photo-intake-outbox/<instance>/summary-day           the last day a day summary was queued
//
// Each journal is written by one process, which holds an OFD lock on it
// while it lives; a journal nobody holds is read by the holder of its
// folder's owner.lock: the instance itself after a restart, or, after the
// takeover time, another instance.
#pragma once

#include "posix_file.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

inline constexpr const char* OUTBOX_FOLDER = ".photo-intake-outbox";
inline constexpr std::uint64_t OUTBOX_SEGMENT_BYTES = 1 << 20;
inline constexpr std::size_t MAX_OUTBOX_RECORD = 64 * 1024;
inline constexpr std::size_t MAX_DEAD_LETTERS = 1000;

struct OutboxRecord {
    std::string id;      // the webhook-id, the same for every attempt
    std::string hook;    // the URL of the webhook it goes to
    std::string body;    // the event exactly as sent and signed
    double created = 0;  // seconds since the epoch
};

struct OutboxSegment;

// A record with the journal that holds it (kept open while entries of it live).
struct OutboxEntry {
    OutboxRecord record;
    std::shared_ptr<OutboxSegment> segment;
};

struct DeadLetter {
    OutboxRecord record;
    double at = 0;
    std::string reason;
};

class Outbox {
public:
    // Loads nothing; `takeover`: how long another instance's folder must be
    // unattended before this one delivers it.
    Outbox(std::filesystem::path upload_root, std::string instance, std::uint64_t max_bytes,
           std::chrono::milliseconds takeover);
    ~Outbox();
    Outbox(const Outbox&) = delete;
    Outbox& operator=(const Outbox&) = delete;

    // Makes the folder and the first journal, takes this instance's lock if
    // free and reads what an earlier run left. Throws std::system_error.
    void open();

    // Appends the records and returns once they are on stable storage
    // (concurrent callers share one fdatasync). nullopt, with nothing
    // written, when the outbox is at its size; throws std::system_error when
    // the journal cannot be written.
    std::optional<std::vector<OutboxEntry>> append(const std::vector<OutboxRecord>& records);

    // The same in two steps, so that the caller's own syncs overlap the
    // journal's: the records written (not yet durable) with the ticket of
    // their sync, which this outbox's sync thread starts at once; then the
    // wait for that ticket (throws std::system_error when the sync failed).
    struct Pending {
        std::vector<OutboxEntry> entries;
        std::uint64_t ticket = 0;
    };
    std::optional<Pending> append_started(const std::vector<OutboxRecord>& records);
    void wait_durable(std::uint64_t ticket);

    // Records read from journals left by an earlier run or taken over since
    // the last call.
    std::vector<OutboxEntry> take_loaded();

    // Settles an entry: delivered, or moved to the dead letters (which are
    // made durable first). A journal whose records are all settled goes.
    void delivered(const OutboxEntry& entry);
    void dead_letter(const OutboxEntry& entry, const std::string& reason);

    std::vector<DeadLetter> dead_letters() const;
    // Puts the dead letters with these ids (every one with `all`) back into
    // the journal, with their ids, for the sender; removes them from the dead
    // letters. Throws std::system_error.
    std::vector<OutboxEntry> redeliver(const std::vector<std::string>& ids, bool all);

    // Called now and then by the sender: takes this instance's own lock once
    // it is free, takes over folders unattended for the takeover time, lets
    // go of taken-over folders that are done, and keeps a spare journal
    // ready so that an append never waits for one to be made.
    void look_around();

    // The last day a summary was queued ("" if none), and noting one.
    std::string summary_day() const;
    void note_summary_day(const std::string& day);

    std::uint64_t bytes_on_disk() const;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::shared_ptr<OutboxSegment> make_segment();
    void sync_loop();
    void ensure_spare_locked();
    std::vector<OutboxEntry> load_folder(const std::filesystem::path& folder, const std::shared_ptr<UniqueFd>& hold);
    void settle(const OutboxEntry& entry);
    void save_dead_letters();
    std::optional<std::vector<OutboxEntry>> write_records(const std::vector<OutboxRecord>& records,
                                                           std::unique_lock<std::mutex>& lock);

    std::filesystem::path base_;    // upload_root/.photo-intake-outbox
    std::filesystem::path folder_;  // base_/<instance>
    std::string instance_;
    std::uint64_t max_bytes_;
    std::chrono::milliseconds takeover_;

    mutable std::mutex mutex_;
    std::condition_variable synced_, sync_wanted_;
    bool stopping_ = false;
    std::thread syncer_;  // started by open, joined by the destructor
    std::shared_ptr<OutboxSegment> current_, spare_;
    std::vector<std::shared_ptr<OutboxSegment>> segments_;  // every journal held
    std::uint64_t issued_ = 0, covered_ = 0, failed_upto_ = 0;
    int failure_errno_ = 0;
    bool syncing_ = false;
    std::shared_ptr<UniqueFd> own_lock_;  // null until taken
    std::vector<OutboxEntry> loaded_;
    std::vector<DeadLetter> dead_;
    std::uint64_t dead_bytes_ = 0;
    struct Foreign {
        std::chrono::steady_clock::time_point free_since{};
        bool seen_free = false;
        std::weak_ptr<UniqueFd> hold;
    };
    std::map<std::string, Foreign> foreign_;
};

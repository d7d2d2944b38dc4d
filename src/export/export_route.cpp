/*
 * Answers a request for a project's ZIP with a stream that makes the archive's bytes on demand,
 * whole or for one byte range. check_head copies the query and range headers into an observer on
 * the request's scope, and answer needs that copy: it checks the query, takes one of the limited
 * slots, lists the photos, waits a bounded time for their facts and builds the archive. The stream
 * owns the archive and the slot. Meanwhile photo_stored fills a queue, guarded by mutex_, that one
 * low-priority thread drains to work out facts ahead of need.
 */
#include "export_route.h"

#include "metrics.h"
#include "text.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

void log_line(const std::string& text)
{
    std::string line = "photo-intake: " + escaped(text) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

std::optional<std::uint64_t> whole_number(std::string_view text)
{
    // Nineteen digits at most: 9999999999999999999 still fits 64 bits, so stoull cannot throw
    // out_of_range. Signs, spaces and longer numbers give nothing.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return std::stoull(std::string(text));
}

// What the head check keeps for the handler.
class ExportAsk : public BodyObserver {
public:
    std::optional<std::string> project, date, from, to, device, range, if_range;
};

// One export's place among the `export_max_concurrent`, held until its
// archive is sent (or the connection ends).
class ExportSlot {
public:
    // Counts the metric only: take_slot has already raised running_, which the destructor lowers,
    // so a slot made any other way would unbalance the count.
    explicit ExportSlot(std::shared_ptr<std::atomic<unsigned>> running) : running_(std::move(running)) { export_began(); }
    ~ExportSlot()
    {
        running_->fetch_sub(1);
        export_ended();
    }
    ExportSlot(const ExportSlot&) = delete;
    ExportSlot& operator=(const ExportSlot&) = delete;

private:
    // Shared, so that a stream outliving Exports can still lower the counter.
    std::shared_ptr<std::atomic<unsigned>> running_;
};

std::shared_ptr<ExportSlot> take_slot(const std::shared_ptr<std::atomic<unsigned>>& running, unsigned max)
{
    unsigned now = running->load();
    // A failed exchange puts the current count into now, and the limit is tested again. With max 2
    // and one running, two requests may both read 1: one makes it 2, the other fails, sees 2 and
    // gets null.
    do {
        if (now >= max)
            return nullptr;
    } while (!running->compare_exchange_weak(now, now + 1));
    return std::make_shared<ExportSlot>(running);
}

// The archive's bytes [first, first + length), each photo read from its
// file as it is reached and checked to be the file the snapshot saw, when
// opened and once read: one removed or changed meanwhile ends the answer
// with an error rather than a wrong archive.
class ExportStream : public AnswerStream {
public:
    ExportStream(fs::path root, std::shared_ptr<const ExportArchive> archive, std::uint64_t first, std::uint64_t length,
                 std::shared_ptr<ExportSlot> slot)
        : root_(std::move(root)), archive_(std::move(archive)), first_(first), length_(length), slot_(std::move(slot))
    {
    }

    std::uint64_t size() const override { return length_; }

    // offset counts from the start of the asked range, not of the archive. Returns the bytes
    // filled, 0 at the range's end, or -1 once a photo has failed.
    long long read(std::uint64_t offset, char* out, std::size_t max) override
    {
        if (failed_)
            return -1;
        const ZipLayout& layout = archive_->layout();
        // Both are archive offsets: with first_ 100 and length_ 100, an offset of 40 starts at
        // byte 140 and stops before 200.
        std::uint64_t at = first_ + offset, end = first_ + length_;
        std::size_t filled = 0;
        while (filled < max && at < end) {
            ZipPiece piece = layout.piece_at(at);
            std::uint64_t within = at - piece.offset;
            // The least of the room left in out, the rest of the piece and the rest of the range;
            // at lies inside the piece, so the loop advances.
            auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>({max - filled, piece.length - within, end - at}));
            if (piece.kind != ZipPiece::data) {
                std::string bytes = layout.piece_bytes(piece);
                std::memcpy(out + filled, bytes.data() + within, want);
            } else if (piece.entry == 0) {
                std::string bytes = archive_->manifest_bytes(within, want);
                std::memcpy(out + filled, bytes.data(), want);
            } else if (!read_photo(piece.entry, within, out + filled, want, within + want == piece.length)) {
                failed_ = true;
                count_export("cut");
                if (filled == 0)
                    return -1;
                break;  // what was read is sent; the next call ends the answer
            }
            filled += want;
            at += want;
        }
        count_export_bytes(filled);
        return static_cast<long long>(filled);
    }

private:
    bool still_the_photo(const ExportPhoto& photo)
    {
        struct stat st {};
        return ::fstat(fd_.get(), &st) == 0 && identity_of(st) == photo.identity;
    }

    bool read_photo(std::size_t entry, std::uint64_t within, char* out, std::size_t want, bool to_the_end)
    {
        const ExportPhoto& photo = archive_->photo_of_entry(entry);
        // One descriptor stays open across calls, as a large photo can span many of them; only a
        // change of entry opens a file.
        if (open_entry_ != entry) {
            // O_NOFOLLOW refuses a link in the photo's place, and O_NONBLOCK keeps open from
            // waiting on a FIFO there.
            fd_.reset(::open((root_ / photo.relative).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            open_entry_ = entry;
            if (!fd_ || !still_the_photo(photo))
                return gone(photo);
            ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        }
        std::size_t done = 0;
        while (done < want) {
            ssize_t n = ::pread(fd_.get(), out + done, want - done, static_cast<off_t>(within + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return gone(photo);
            done += static_cast<std::size_t>(n);
        }
        // Catches a change made while the photo was being read, before its last block is handed
        // out: on failure the caller does not add this block to filled.
        if (to_the_end && !still_the_photo(photo))
            return gone(photo);
        return true;
    }

    bool gone(const ExportPhoto& photo)
    {
        log_line("export ended early: " + photo.relative.string() +
                 " was removed or changed since the export began; the client must ask again");
        fd_.reset();
        open_entry_ = 0;
        return false;
    }

    fs::path root_;
    std::shared_ptr<const ExportArchive> archive_;
    std::uint64_t first_, length_;
    std::shared_ptr<ExportSlot> slot_;
    UniqueFd fd_;
    std::size_t open_entry_ = 0;  // the entry whose photo fd_ is; 0: none
    bool failed_ = false;
};

// The given headers replace any that error_answer set, and each call counts as one refused export.
Answer refused(Refusal refusal, std::vector<std::pair<std::string, std::string>> headers = {})
{
    Answer answer = error_answer(refusal);
    answer.body["code"] = refusal_row(refusal).label;
    answer.headers = std::move(headers);
    count_export("refused");
    return answer;
}

// The background's thread yields to uploads: the lowest CPU priority and,
// where the I/O scheduler has classes, the idle one.
void lower_priority()
{
    // On Linux the nice value belongs to a thread, so passing the thread id leaves the other
    // threads alone. A failure is ignored and leaves the priority as it was.
    auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    ::setpriority(PRIO_PROCESS, tid, 19);
#ifdef SYS_ioprio_set
    constexpr int IOPRIO_WHO_PROCESS = 1, IOPRIO_CLASS_IDLE = 3, IOPRIO_CLASS_SHIFT = 13;
    ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, static_cast<int>(tid), IOPRIO_CLASS_IDLE << IOPRIO_CLASS_SHIFT);
#endif
}

}  // namespace

ByteRange parse_byte_range(std::string_view header, std::uint64_t size)
{
    // Against 1000 bytes, "bytes=0-99" gives 0 to 99, "bytes=900-5000" and "bytes=-100" both give
    // 900 to 999, and "bytes=1000-" is unsatisfiable.
    std::string range_field = trimmed(header);
    std::string_view text = range_field;
    if (!text.starts_with("bytes="))
        return {};
    text.remove_prefix(6);
    std::size_t dash = text.find('-');
    if (dash == std::string_view::npos || text.find(',') != std::string_view::npos)
        return {};  // malformed, or several ranges: the whole archive
    std::string first_text = trimmed(text.substr(0, dash)), last_text = trimmed(text.substr(dash + 1));
    if (first_text.empty()) {  // the last N bytes
        std::optional<std::uint64_t> suffix = whole_number(last_text);
        if (!suffix)
            return {};
        if (*suffix == 0 || size == 0)
            return {ByteRange::unsatisfiable};
        std::uint64_t n = std::min(*suffix, size);
        return {ByteRange::one, size - n, size - 1};
    }
    std::optional<std::uint64_t> first = whole_number(first_text);
    std::optional<std::uint64_t> last = whole_number(last_text);
    if (!first || (!last_text.empty() && (!last || *last < *first)))
        return {};
    // Also catches size 0, so size - 1 below cannot wrap.
    if (*first >= size)
        return {ByteRange::unsatisfiable};
    if (last_text.empty())
        last = size - 1;
    return {ByteRange::one, *first, std::min(*last, size - 1)};
}

// worker_ is the last member declared, so the thread starts when the mutex, queue and conditions
// it uses exist, and is joined before they are destroyed.
Exports::Exports(ExportSettings settings)
    : settings_(std::move(settings)), worker_([this](std::stop_token stop) { work(stop); })
{
}

Exports::~Exports()
{
    // The worker finishes the photo it holds and leaves the rest of the queue; the jthread joins
    // when the members are destroyed.
    worker_.request_stop();
    wake_.notify_all();
}

Route Exports::route()
{
    Route route{"GET", EXPORT_PATH, [this](const Request& r) { return answer(r); }};
    route.operator_only = true;
    return route;
}

std::optional<HeadRefusal> Exports::check_head(const RequestHead& head, RequestScope& scope)
{
    if (!head.route || head.route->path != EXPORT_PATH)
        return std::nullopt;
    auto ask = std::make_unique<ExportAsk>();
    auto keep = [](const std::function<std::optional<std::string_view>(std::string_view)>& from, const char* name,
                   std::optional<std::string>& into) {
        if (!from)
            return;
        // A missing value stays nullopt, distinct from one given empty. Values are cut at 4096
        // bytes, which bounds what one request holds.
        if (std::optional<std::string_view> value = from(name))
            into = std::string(value->substr(0, 4096));
    };
    keep(head.query, "project", ask->project);
    keep(head.query, "date", ask->date);
    keep(head.query, "from", ask->from);
    keep(head.query, "to", ask->to);
    keep(head.query, "device", ask->device);
    keep(head.header, "Range", ask->range);
    keep(head.header, "If-Range", ask->if_range);
    scope.observers.push_back(std::move(ask));
    return std::nullopt;
}

Answer Exports::answer(const Request& request)
{
    const ExportAsk* ask = request.scope ? find_observer<ExportAsk>(*request.scope) : nullptr;
    if (!ask)
        throw std::logic_error("export asked for without its head check");
    ExportQuery query;
    QueryArgument arg = [ask](std::string_view name) -> std::optional<std::string> {
        if (name == "project")
            return ask->project;
        if (name == "date")
            return ask->date;
        if (name == "from")
            return ask->from;
        if (name == "to")
            return ask->to;
        if (name == "device")
            return ask->device;
        return std::nullopt;
    };
    if (std::optional<Refusal> bad = read_export_query(arg, query))
        return refused(*bad);

    // Taken after the cheap query check and before the disk is walked, so the limit covers listing
    // and preparing too. Each early return below drops the slot.
    std::shared_ptr<ExportSlot> slot = take_slot(running_, settings_.max_concurrent);
    if (!slot)
        return refused(Refusal::too_many_exports, {{"Retry-After", "10"}});

    // Held here because list_export gets only a bare pointer to the registry.
    std::shared_ptr<const RegistryIndex> registry = settings_.registry ? settings_.registry() : nullptr;
    ExportListing listing = list_export(settings_.upload_root, query, registry.get());
    if (listing.refusal)
        return refused(*listing.refusal);
    std::size_t photos = listing.photos.size();
    std::size_t missing = prepare_facts(settings_.upload_root, listing, Clock::now() + EXPORT_PREPARE_TIME);
    // Some photos still lack facts when the time is up. With 500 listed and 120 missing, the
    // answer says 380 prepared.
    if (missing > 0) {
        Answer answer = refused(Refusal::export_preparing, {{"Retry-After", "5"}});
        answer.body["photos"] = photos;
        answer.body["prepared"] = photos - missing;
        return answer;
    }
    // list_export has refused an empty listing already; this is for photos that were all removed
    // while facts were worked out.
    if (listing.photos.empty())
        return refused(Refusal::export_empty);

    std::string name = export_file_name(query, listing.project_folder);
    auto archive = std::make_shared<const ExportArchive>(std::move(listing), wall_seconds());
    std::uint64_t size = archive->layout().size();

    Answer answer;
    answer.content_type = "application/zip";
    answer.headers = {{"ETag", archive->etag()},
                      {"Accept-Ranges", "bytes"},
                      {"Content-Disposition", content_disposition(name)},
                      {"Cache-Control", "no-cache"},
                      {"X-Content-Type-Options", "nosniff"}};
    ByteRange range;
    // If-Range names the archive the client has part of: another one (new
    // photos, a photo changed, the registry's names) gets the whole archive.
    if (ask->range && (!ask->if_range || trimmed(*ask->if_range) == archive->etag()))
        range = parse_byte_range(*ask->range, size);
    if (range.kind == ByteRange::unsatisfiable) {
        Answer answer416 = refused(Refusal::export_range, {{"Content-Range", "bytes */" + std::to_string(size)}});
        // Copies the first two headers, ETag and Accept-Ranges, so their place in the list above
        // matters.
        answer416.headers.insert(answer416.headers.end(), answer.headers.begin(), answer.headers.begin() + 2);
        return answer416;
    }
    std::uint64_t first = 0, length = size;
    if (range.kind == ByteRange::one) {
        first = range.first;
        length = range.last - range.first + 1;
        answer.status = 206;
        answer.headers.push_back({"Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" + std::to_string(size)});
        count_export("range");
    } else {
        count_export("whole");
    }
    // The slot moves into the stream and is given back when the stream is destroyed, not when this
    // function returns.
    answer.stream = std::make_shared<ExportStream>(settings_.upload_root, std::move(archive), first, length,
                                                   std::move(slot));
    return answer;
}

void Exports::photo_stored(const fs::path& saved_as)
{
    // With root /data, /data/p/a.jpg gives p/a.jpg, while /tmp/a.jpg gives ../tmp/a.jpg and is not
    // queued.
    fs::path relative = saved_as.lexically_relative(settings_.upload_root);
    if (relative.empty() || *relative.begin() == ".." || relative.is_absolute())
        return;
    std::lock_guard lock(mutex_);
    if (queue_.size() >= EXPORT_FACTS_QUEUE)
        return;  // the first export that needs them works them out
    queue_.push_back(std::move(relative));
    wake_.notify_one();
}

void Exports::settle()
{
    std::unique_lock lock(mutex_);
    // The queue is already empty while the last photo is being worked on, so busy_ is needed as
    // well.
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void Exports::work(std::stop_token stop)
{
    lower_priority();
    FactsScratch scratch;
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, stop, [this] { return !queue_.empty(); });
        if (stop.stop_requested())
            return;
        fs::path relative = std::move(queue_.front());
        queue_.pop_front();
        // Set under the lock that covered the pop, so settle cannot find the queue empty and the
        // worker idle in between.
        busy_ = true;
        lock.unlock();
        try {
            FileIdentity identity;
            // The result is dropped: the use of the call is that facts_for keeps it for later
            // exports. An exception leaving this thread would end the process, so it is logged and
            // the loop goes on.
            facts_for(settings_.upload_root, relative, identity, scratch);
        } catch (const std::exception& e) {
            log_line("working out the export facts of " + relative.string() + " failed: " + e.what());
        }
        lock.lock();
        busy_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
}

/*
 * Collects the service's counts in atomics and renders them as Prometheus text. The count_
 * functions, called as events happen, add to counters or histograms without taking a lock;
 * metrics_text reads them one after another, adds values from the registry, the transport, the
 * device record and /proc, and writes each family's header before its samples. As nothing stops
 * the counting during a scrape, related numbers may differ by the events that arrived in between.
 * init_metrics must run first, or the start time reads 0.
 */
#include "metrics.h"

#include "posix_file.h"

#include "activity.h"
#include "registry.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <list>
#include <optional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A histogram of seconds: one atomic per bucket (not cumulative; summed at
// scrape time) and the sum in nanoseconds.
template <std::size_t N>
struct Histogram {
    // Must ascend, as observe stops at the first bound that is not below the value. `counts` has
    // one slot more, for values above the last bound.
    const std::array<double, N> bounds;
    std::array<std::atomic<std::uint64_t>, N + 1> counts{};
    std::atomic<std::uint64_t> sum_ns{0};

    void observe(double seconds)
    {
        // A value equal to a bound stays in that bound's bucket, as the "le" label (less or equal)
        // promises. In upload_seconds, 0.03 passes 0.01 and 0.025, stops at 0.05 and adds to
        // counts[2].
        std::size_t i = 0;
        while (i < N && seconds > bounds[i])
            ++i;
        counts[i].fetch_add(1, std::memory_order_relaxed);
        // Whole nanoseconds let the sum be an integer fetch_add: 0.03 s adds 30,000,000. Negative
        // times count as 0, since converting a negative double to an unsigned type is undefined.
        sum_ns.fetch_add(static_cast<std::uint64_t>(std::max(seconds, 0.0) * 1e9), std::memory_order_relaxed);
    }
};

// Photos from 10 ms (a small one on the site network) to a minute (a large
// one over a poor mobile link); registry saves from a millisecond up.
Histogram<12> upload_seconds{{0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60}};
Histogram<11> save_seconds{{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 10}};

std::atomic<std::uint64_t> stored{0}, repeats{0}, refused{0}, failed{0}, saves{0};
std::atomic<std::uint64_t> photo_checks{0}, photos_checked{0};
std::atomic<std::uint64_t> resumable_created{0}, resumable_completed{0}, resumable_expired{0}, resumable_bytes{0};
// Indexed by the enum's value, so a new DateSource needs a larger array here and an entry in the
// list that metrics_text loops over.
std::array<std::atomic<std::uint64_t>, 5> date_sources{};  // by DateSource
std::atomic<std::uint64_t> exports_whole{0}, exports_range{0}, exports_refused{0}, exports_cut{0}, export_bytes{0};
// Signed because it goes down as well as up: each export_began needs one export_ended, or the
// gauge drifts.
std::atomic<std::int64_t> exports_sending{0};
std::atomic<std::uint64_t> devices{0};
// Tells "no save yet" from a registry saved with 0 devices; until it is set, the devices gauge is
// left out.
std::atomic<bool> devices_known{false};
// A plain double, not an atomic: it has to be written before other threads may read it.
double start_time = 0;

// Refusals by code; the last counts 4xx answers that no code names.
constexpr std::size_t OTHER_REFUSAL = REFUSAL_COUNT;
std::array<std::atomic<std::uint64_t>, REFUSAL_COUNT + 1> refusals{};

std::size_t reason_index(std::optional<Refusal> refusal)
{
    return refusal ? static_cast<std::size_t>(*refusal) : OTHER_REFUSAL;
}

// The shortest text that reads back as the same double ("0.025", not
// "0.025000000000000001").
std::string number(double v)
{
    // Prometheus writes infinities as "+Inf" and "-Inf", while to_chars would give "inf".
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    char text[64];
    // to_chars writes no terminating zero, so the string is built from the start and `end` rather
    // than from `text` alone.
    auto [end, ec] = std::to_chars(text, text + sizeof text, v);
    return ec == std::errc() ? std::string(text, end) : "NaN";
}

// Call it once per family, directly before that family's samples: the format allows one TYPE line
// for a name, ahead of its samples, and wants the samples of a family together.
void family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// `labels` is pasted in as it stands, already in the form name="value"; callers escape values that
// may hold quotes, backslashes or line feeds with label_value.
void sample(std::string& out, std::string_view name, std::string_view labels, const std::string& value)
{
    out += name;
    if (!labels.empty()) {
        out += '{';
        out += labels;
        out += '}';
    }
    out += ' ';
    out += value;
    out += '\n';
}

// A family of one sample without labels.
void single(std::string& out, const char* name, const char* type, const char* help, const std::string& value)
{
    family(out, name, type, help);
    sample(out, name, "", value);
}

// Turns the separate bucket counts into the running totals the format asks for: counts of 2, 1 and
// 0 come out as 2, 3 and 3. The turn with i == N has no bound and writes the "+Inf" bucket.
template <std::size_t N>
void histogram(std::string& out, const char* name, const char* help, const Histogram<N>& h)
{
    family(out, name, "histogram", help);
    std::uint64_t cumulative = 0;
    std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i <= N; ++i) {
        cumulative += h.counts[i].load(std::memory_order_relaxed);
        sample(out, bucket, "le=\"" + (i < N ? number(h.bounds[i]) : std::string("+Inf")) + "\"",
               std::to_string(cumulative));
    }
    sample(out, std::string(name) + "_sum", "", number(static_cast<double>(h.sum_ns.load()) / 1e9));
    // Uses the total just added up rather than a counter of its own, so _count equals the "+Inf"
    // bucket even when observations arrive during the loop. The sum is read separately and may
    // include a few more.
    sample(out, std::string(name) + "_count", "", std::to_string(cumulative));
}

// Counts the entries of /proc/self/fd, passing over "." and ".."; the result is 0 when the
// directory can't be opened.
long open_fds()
{
    long n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
        --n;  // the one opendir holds
    }
    return n;
}

// The second field of statm is the resident size in pages, hence the multiplication by the page
// size: 2,000 pages of 4,096 bytes make 8,192,000. A file that can't be opened or parsed gives 0.
double resident_bytes()
{
    long pages = 0, resident = 0;
    if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

void init_metrics()
{
    start_time = wall_seconds();
}

double process_start_seconds()
{
    return start_time;
}

void count_resumable_created() { resumable_created.fetch_add(1, std::memory_order_relaxed); }
void count_resumable_completed() { resumable_completed.fetch_add(1, std::memory_order_relaxed); }
namespace {
// The position of a name here is also the index of its counter in `previews`, whose size follows
// from this list. A name added here is counted and shown with no other change.
constexpr const char* PREVIEW_RESULTS[] = {"made", "refused", "failed", "crashed", "timeout", "busy"};
std::atomic<std::uint64_t> previews[std::size(PREVIEW_RESULTS)];
std::atomic<bool> previews_enabled{false};
}  // namespace

void enable_preview_metrics() { previews_enabled = true; }

// A result that is not in PREVIEW_RESULTS matches nothing and is dropped without a sign, so
// callers must use the exact spelling.
void count_preview(std::string_view result)
{
    for (std::size_t i = 0; i < std::size(PREVIEW_RESULTS); ++i)
        if (result == PREVIEW_RESULTS[i])
            previews[i].fetch_add(1, std::memory_order_relaxed);
}

void count_resumable_expired(std::size_t uploads) { resumable_expired.fetch_add(uploads, std::memory_order_relaxed); }
void count_resumable_bytes(std::uint64_t bytes) { resumable_bytes.fetch_add(bytes, std::memory_order_relaxed); }

void count_export(std::string_view outcome)
{
    // Whatever is not "whole", "range" or "cut" counts as refused, misspelt outcomes included.
    // `counter` is a reference to the chosen atomic, since atomics can't be copied.
    auto& counter = outcome == "whole" ? exports_whole : outcome == "range" ? exports_range
                    : outcome == "cut"   ? exports_cut
                                         : exports_refused;
    counter.fetch_add(1, std::memory_order_relaxed);
}
void count_export_bytes(std::uint64_t bytes) { export_bytes.fetch_add(bytes, std::memory_order_relaxed); }
void export_began() { exports_sending.fetch_add(1, std::memory_order_relaxed); }
void export_ended() { exports_sending.fetch_sub(1, std::memory_order_relaxed); }

// Each answer adds to the duration histogram and to exactly one outcome. `repeat` matters only for
// a status below 300, and 300 to 499 all count as refused. A 404 without a refusal adds to
// `refused` and to the "other" reason; a 507 with one adds to `failed` and to its own reason.
void count_upload(unsigned status, std::optional<Refusal> refusal, double seconds, bool repeat)
{
    upload_seconds.observe(seconds);
    if (status < 300 && repeat) {
        repeats.fetch_add(1, std::memory_order_relaxed);
    } else if (status < 300) {
        stored.fetch_add(1, std::memory_order_relaxed);
    } else if (status < 500) {
        refused.fetch_add(1, std::memory_order_relaxed);
        refusals[reason_index(refusal)].fetch_add(1, std::memory_order_relaxed);
    } else {
        // A 5xx that is a refusal (507: the reserve) has its reason too.
        failed.fetch_add(1, std::memory_order_relaxed);
        // A 5xx without a refusal gets no reason at all; otherwise plain server errors would show
        // up under "other" among the refusals.
        if (refusal)
            refusals[reason_index(refusal)].fetch_add(1, std::memory_order_relaxed);
    }
}

void count_date_source(DateSource source)
{
    date_sources[static_cast<std::size_t>(source)].fetch_add(1, std::memory_order_relaxed);
}

void count_photo_check(std::size_t photos)
{
    photo_checks.fetch_add(1, std::memory_order_relaxed);
    photos_checked.fetch_add(photos, std::memory_order_relaxed);
}

void count_registry_save(double seconds, std::size_t count)
{
    save_seconds.observe(seconds);
    saves.fetch_add(1, std::memory_order_relaxed);
    // The newest number of devices replaces the last one, as this is a gauge. It is stored before
    // the flag, whose default ordering makes sure that a scrape seeing the flag set also sees a
    // saved count.
    devices.store(count, std::memory_order_relaxed);
    devices_known = true;
}

std::string refusal_reason(std::optional<Refusal> refusal)
{
    return refusal ? refusal_row(*refusal).label : "other";
}

std::string label_value(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string metrics_text(const StoreFree& store)
{
    std::string out;
    // Saves regrowing the string for a usual page; it is no limit, and many devices can take the
    // text beyond it.
    out.reserve(64 * 1024);
    family(out, "photo_intake_build_info", "gauge", "Always 1; the version of the running service.");
    sample(out, "photo_intake_build_info", "version=\"" + label_value(PHOTO_INTAKE_VERSION) + "\"", "1");
    family(out, "photo_intake_uploads_total", "counter",
           "Uploads answered, by outcome (repeat: answered with the photo stored earlier; refused: 4xx, failed: 5xx).");
    sample(out, "photo_intake_uploads_total", "outcome=\"stored\"", std::to_string(stored.load()));
    sample(out, "photo_intake_uploads_total", "outcome=\"repeat\"", std::to_string(repeats.load()));
    sample(out, "photo_intake_uploads_total", "outcome=\"refused\"", std::to_string(refused.load()));
    sample(out, "photo_intake_uploads_total", "outcome=\"failed\"", std::to_string(failed.load()));

    family(out, "photo_intake_upload_refusals_total", "counter", "Uploads refused, by reason (4xx; also the 507 of the reserve and the 503 of the connection limit, counted as failed too).");
    std::vector<std::pair<std::string, std::uint64_t>> by_reason;
    // Rows that share a label are summed.
    for (std::size_t i = 0; i <= REFUSAL_COUNT; ++i) {
        std::string reason = i < REFUSAL_COUNT ? REFUSALS[i].label : "other";
        std::uint64_t n = refusals[i].load();
        bool merged = false;
        for (auto& [r, total] : by_reason)
            if (r == reason) {
                total += n;
                merged = true;
            }
        // Reasons with a count of 0 are listed too, so their series exist before the first
        // refusal. They keep the order in which the table first names them.
        if (!merged)
            by_reason.emplace_back(reason, n);
    }
    for (const auto& [reason, n] : by_reason)
        sample(out, "photo_intake_upload_refusals_total", "reason=\"" + reason + "\"", std::to_string(n));

    family(out, "photo_intake_capture_dates_total", "counter",
           "Photos filed with folder_date capture, by where the day came from (none: the arrival day).");
    for (DateSource source : {DateSource::exif, DateSource::quicktime, DateSource::mp4, DateSource::form, DateSource::none})
        sample(out, "photo_intake_capture_dates_total", std::string("source=\"") + source_name(source) + "\"",
               std::to_string(date_sources[static_cast<std::size_t>(source)].load()));

    single(out, "photo_intake_photo_checks_total", "counter", "POST /photos/check requests answered.",
           std::to_string(photo_checks.load()));
    single(out, "photo_intake_photos_checked_total", "counter", "Photos asked about by POST /photos/check.",
           std::to_string(photos_checked.load()));

    family(out, "photo_intake_resumable_uploads_total", "counter",
           "Resumable uploads by event (created; completed: the photo published; expired: removed unfinished or "
           "after its answer was kept long enough).");
    sample(out, "photo_intake_resumable_uploads_total", "event=\"created\"", std::to_string(resumable_created.load()));
    sample(out, "photo_intake_resumable_uploads_total", "event=\"completed\"",
           std::to_string(resumable_completed.load()));
    sample(out, "photo_intake_resumable_uploads_total", "event=\"expired\"", std::to_string(resumable_expired.load()));
    if (previews_enabled) {
        family(out, "photo_intake_previews_total", "counter",
               "Gallery thumbnails the helper was run for, by result (busy: the queue was full).");
        for (std::size_t i = 0; i < std::size(PREVIEW_RESULTS); ++i)
            sample(out, "photo_intake_previews_total", std::string("result=\"") + PREVIEW_RESULTS[i] + "\"",
                   std::to_string(previews[i].load()));
    }
    single(out, "photo_intake_resumable_received_bytes_total", "counter", "Bytes received into resumable uploads.",
           std::to_string(resumable_bytes.load()));

    family(out, "photo_intake_exports_total", "counter",
           "GET /export.zip answers by outcome (whole archive, a range, refused; cut: ended early as a photo changed).");
    // The pairs hold pointers because an atomic can't be copied into the list.
    for (auto& [outcome, counter] : {std::pair{"whole", &exports_whole}, std::pair{"range", &exports_range},
                                     std::pair{"refused", &exports_refused}, std::pair{"cut", &exports_cut}})
        sample(out, "photo_intake_exports_total", std::string("outcome=\"") + outcome + "\"",
               std::to_string(counter->load()));
    single(out, "photo_intake_export_bytes_sent_total", "counter", "Bytes of export archives sent.",
           std::to_string(export_bytes.load()));
    single(out, "photo_intake_exports_in_flight", "gauge", "Export archives being sent.",
           std::to_string(exports_sending.load()));

    single(out, "photo_intake_received_file_bytes_total", "counter", "Bytes received in file parts.",
           std::to_string(file_bytes_received()));
    histogram(out, "photo_intake_upload_duration_seconds", "Time from an upload's request head to its answer.",
              upload_seconds);
    single(out, "photo_intake_uploads_in_flight", "gauge", "Uploads being received or handled.",
           std::to_string(uploads_in_flight()));
    single(out, "photo_intake_open_connections", "gauge", "Open client connections.",
           std::to_string(open_connections()));

    single(out, "photo_intake_registry_saves_total", "counter", "Saves of users.json by this process.",
           std::to_string(saves.load()));
    single(out, "photo_intake_registry_set_aside_total", "counter",
           "Times users.json could not be read and was kept aside before a new one was saved.",
           std::to_string(registry_set_asides()));
    histogram(out, "photo_intake_registry_save_duration_seconds",
              "Time of one registry save, the wait for its lock included.", save_seconds);
    if (devices_known) {
        family(out, "photo_intake_registry_devices", "gauge", "Devices in users.json at this process's last save.");
        sample(out, "photo_intake_registry_devices", "", std::to_string(devices.load()));
    }
    // When the caller could not read the file system, both gauges are left out, as a 0 would look
    // like a full disk.
    if (store.known) {
        family(out, "photo_intake_store_free_bytes", "gauge", "Free bytes of the store's file system (for unprivileged users).");
        sample(out, "photo_intake_store_free_bytes", "", std::to_string(store.bytes));
        family(out, "photo_intake_store_free_inodes", "gauge", "Free inodes of the store's file system.");
        sample(out, "photo_intake_store_free_inodes", "", std::to_string(store.inodes));
    }
    // Always there (0 without a reserve), so alert rules on it can fire.
    family(out, "photo_intake_store_reserve_bytes", "gauge", "Free space uploads may not use (min_free_bytes; 0: none).");
    sample(out, "photo_intake_store_reserve_bytes", "", std::to_string(store.reserve));

    family(out, "photo_intake_device_last_upload_timestamp_seconds", "gauge",
           "Time of each device's last stored upload since start (the 10,000 most recently seen).");
    {
        // device_activity returns a copy, so uploads don't wait for its mutex while up to
        // MAX_DEVICES_KEPT lines are built. Each device is a series of its own.
        for (const auto& d : device_activity(wall_seconds()))
            sample(out, "photo_intake_device_last_upload_timestamp_seconds",
                   "device_id=\"" + label_value(d.device_id) + "\"", number(d.last_upload));
    }

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // User and system microseconds are added before the division, so together they may pass a
    // million: 600,000 and 700,000 add 1.3 s to the whole seconds.
    double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    single(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
           number(cpu));
    single(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", number(resident_bytes()));
    single(out, "process_open_fds", "gauge", "Number of open file descriptors.", std::to_string(open_fds()));
    single(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           number(start_time));
    return out;
}

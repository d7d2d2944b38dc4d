/*
 * Carries events from a stored photo or the day's end to the configured webhooks, through an
 * outbox on disk. Other threads write an event to the outbox and hand it over in incoming_, under
 * mutex_; the sender thread moves it to waiting_, keyed by the time it is due, then to in_flight_
 * while libcurl posts it, and last settles it in the outbox as delivered or dead, or puts it back
 * in waiting_. waiting_ and in_flight_ belong to the sender thread and have no lock. load() must
 * come before start(), and stop() ends the thread.
 */
#include "webhook_sender.h"

#include "activity.h"
#include "bounded_json.h"
#include "metrics.h"
#include "posix_file.h"
#include "text.h"
#include "webhook_events.h"

#include <curl/curl.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <iostream>
#include <system_error>

namespace fs = std::filesystem;
using json = nlohmann::json;

// One configured webhook with its counters. The hooks are created in the constructor and the list
// does not change afterwards, so it is walked without a lock; the counters below the mutex_ line
// are written by the sender thread and read by the metrics and status pages.
struct Webhooks::Hook {
    WebhookConfig config;
    std::string key;    // the secret's bytes
    std::string shown;  // the URL as operators see it
    // Compared with WEBHOOK_MAX_IN_FLIGHT_PER_HOOK before a transfer starts, so that one slow
    // receiver cannot take up every slot.
    std::size_t in_flight = 0;  // the sender thread's
    // Under mutex_:
    std::uint64_t delivered = 0, dead = 0, failed_attempts = 0;
    std::multiset<double> undelivered;  // when each event not yet settled was made
    std::size_t retrying = 0;           // waiting after a failed attempt
    // "HTTP 200" and the like when the receiver answered, otherwise libcurl's error text.
    std::string last_result;
    double last_attempt = 0, last_delivered = 0;
};

// One event on its way to one hook. It lives on the heap and is passed on by unique_ptr, so its
// address stays the same while libcurl holds pointers into its body, answer and headers.
struct Webhooks::Delivery {
    OutboxEntry entry;
    Hook* hook = nullptr;
    // Failed attempts since this process took the event in; it picks the next delay, and the first
    // failure is what counts the event as retrying.
    unsigned failures = 0;
    double first_try = 0;
    std::string answer;       // the first WEBHOOK_MAX_ANSWER_BYTES of the receiver's answer
    std::string retry_after;  // its Retry-After
    curl_slist* headers = nullptr;
    // libcurl does not copy the header list, so the easy handle must be cleaned up before its
    // Delivery is destroyed.
    ~Delivery() { curl_slist_free_all(headers); }
};

namespace {

// libcurl's write callback. A chunk that would pass the limit is not kept even in part, and
// returning less than was offered makes libcurl end the transfer with CURLE_WRITE_ERROR, which
// finish_transfer still takes as an answer.
size_t keep_answer(char* data, size_t size, size_t count, void* user)
{
    auto* answer = static_cast<std::string*>(user);
    size_t n = size * count;
    if (answer->size() + n > WEBHOOK_MAX_ANSWER_BYTES)
        return 0;  // enough: the transfer ends with the status already read
    answer->append(data, n);
    return n;
}

// libcurl's header callback, called with one header line at a time, not null-terminated. It must
// return the full length even for lines it ignores, or the transfer would be aborted.
size_t keep_retry_after(char* data, size_t size, size_t count, void* user)
{
    size_t n = size * count;
    std::string_view line(data, n);
    constexpr std::string_view name = "retry-after:";
    if (line.size() > name.size() && line.size() < 200) {
        if (equal_ignoring_case(line.substr(0, name.size()), name))
            *static_cast<std::string*>(user) = trimmed(line.substr(name.size()));
    }
    return n;
}


// Gives curl_getdate the signature retry_after_seconds expects; text that is not a date gives -1.
long long curl_date(const char* text)
{
    return static_cast<long long>(curl_getdate(text, nullptr));
}

// The local wall clock as "HH:MM", with leading zeros so that it can be compared as text with the
// configured summary time: "09:05" < "18:00".
std::string local_hhmm(double now)
{
    std::time_t t = static_cast<std::time_t>(now);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char text[8];
    std::snprintf(text, sizeof text, "%02d:%02d", tm.tm_hour, tm.tm_min);
    return text;
}

// A relative secret file is looked up beside the real configuration file, with symbolic links
// followed: if the configuration is a link to /srv/conf/app.json, "hook.key" is
// /srv/conf/hook.key. When the link cannot be resolved, the directory of the path as given is
// used.
std::string secret_path(const WebhookSite& s, const fs::path& file)
{
    if (file.is_absolute() || s.config_path.empty())
        return file.string();
    std::error_code ec;
    fs::path real_config = fs::canonical(s.config_path, ec);
    return ((ec ? s.config_path.parent_path() : real_config.parent_path()) / file).string();
}

}  // namespace

// instance_ and scale_ are read from settings_ and not from the parameter, which has been moved
// from by then; settings_ must therefore stay declared before them in the class.
Webhooks::Webhooks(WebhookSite settings, RegistrySource registry)
    : settings_(std::move(settings)),
      registry_(std::move(registry)),
      instance_(settings_.webhooks.instance.empty() ? default_instance_name(settings_.port) : settings_.webhooks.instance),
      scale_(settings_.webhooks.retry_scale)
{
    for (const auto& config : settings_.webhooks.hooks) {
        auto hook = std::make_unique<Hook>();
        hook->config = config;
        hook->shown = shown_url(config.url);
        // Each Hook is held by pointer, so the Hook* kept in a Delivery does not depend on where
        // the vector keeps its elements.
        hooks_.push_back(std::move(hook));
    }
}

// The thread is joined first because it uses the multi handle up to its last step.
Webhooks::~Webhooks()
{
    stop();
    if (multi_)
        curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

// Does everything that can fail at startup and reports it by throwing: secrets, libcurl, then the
// outbox. The sender thread uses multi_ and outbox_ without checking them, so this must have
// succeeded before start().
void Webhooks::load()
{
    for (auto& hook : hooks_)
        hook->key = read_webhook_secret(secret_path(settings_, hook->config.secret_file));
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        throw std::runtime_error("libcurl cannot start");
    CURLM* multi = curl_multi_init();
    if (!multi)
        throw std::runtime_error("libcurl cannot start");
    multi_ = multi;
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(WEBHOOK_MAX_IN_FLIGHT));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(WEBHOOK_MAX_IN_FLIGHT_PER_HOOK));
    // scale_ stretches or shrinks this wait like the retry delays: 90 s at a scale of 0.5 is 45000
    // ms.
    auto takeover = std::chrono::milliseconds(
        static_cast<long long>(static_cast<double>(settings_.webhooks.takeover_seconds) * 1000 * scale_));
    outbox_ = std::make_unique<Outbox>(fs::absolute(settings_.upload_root).lexically_normal(), instance_,
                                       static_cast<std::uint64_t>(settings_.webhooks.outbox_max_bytes), takeover);
    try {
        outbox_->open();
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("webhook outbox: ") + e.what());
    }
    // Read back from the outbox so that a restart later on the same day does not send the day's
    // summary again.
    summary_day_ = outbox_->summary_day();
}

// A second call while the thread is there starts no other one. stopping_ is cleared before the
// thread exists, since run() looks at it first.
void Webhooks::start()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
    }
    if (!thread_.joinable())
        thread_ = std::thread([this] { run(); });
}

// The flag is set before the wakeup, so the poll that is cut short finds it on the next pass.
// Without the wakeup the thread could sleep on for up to a second. Calling it again, or before
// load(), does no harm, as both the handle and the thread are checked.
void Webhooks::stop()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    if (multi_)
        curl_multi_wakeup(static_cast<CURLM*>(multi_));
    if (thread_.joinable())
        thread_.join();
}

// Outbox records name their webhook by URL. Returns null when no configured hook has it, and the
// first one if several do.
Webhooks::Hook* Webhooks::hook_of(const std::string& url)
{
    for (auto& hook : hooks_)
        if (hook->config.url == url)
            return hook.get();
    return nullptr;
}

// Counts lost events and writes a limited log line. It takes mutex_ itself, so the caller must not
// hold it.
void Webhooks::note_drop(std::size_t events, const std::string& why)
{
    dropped_ += events;
    std::lock_guard lock(mutex_);
    double now = wall_seconds();
    // At most one line in ten seconds; the next says how many went unsaid.
    if (now - last_drop_line_ < 10) {
        drops_not_said_ += events;
        return;
    }
    last_drop_line_ = now;
    std::cerr << "photo-intake: webhook events dropped (" << events << " now"
              << (drops_not_said_ ? ", " + std::to_string(drops_not_said_) + " more before" : std::string()) << "): "
              << why << "; the photo was stored" << std::endl;
    drops_not_said_ = 0;
}

// First half of queuing a photo's event: the records are written here, and the returned function,
// called once it is known whether the photo was stored durably, hands them to the sender or takes
// them back. An empty function means there is nothing to finish, because no hook wants the event
// or it was dropped. Failures are counted and logged, so that a webhook problem does not fail the
// upload.
std::function<void(bool)> Webhooks::photo_linked(const StoredPhoto& stored) noexcept
{
    try {
        std::vector<OutboxRecord> records;
        std::string body;
        double now = wall_seconds();
        for (const auto& hook : hooks_) {
            const WebhookConfig& c = hook->config;
            if (!c.wants(EVENT_PHOTO_STORED) || (stored.repeat && !c.repeats) ||
                !project_matches(c.projects, stored.photo.project))
                continue;
            // The body is built once, for the first hook that wants it, and shared by the others;
            // each record still gets its own id, since each is settled by itself.
            if (body.empty())
                body = photo_stored_body(stored, settings_.upload_root, instance_, now);
            records.push_back({new_webhook_id(), c.url, body, now});
        }
        if (records.empty())
            return {};
        std::optional<Outbox::Pending> pending;
        try {
            pending = outbox_->append_started(records);
        } catch (const std::exception& e) {
            note_drop(records.size(), std::string("the outbox cannot be written: ") + e.what());
            return {};
        }
        if (!pending) {
            note_drop(records.size(), "the outbox is full (webhook_outbox_max_bytes)");
            return {};
        }
        // std::function needs a callable that can be copied, so the pending entries are held
        // through a shared_ptr.
        auto shared = std::make_shared<Outbox::Pending>(std::move(*pending));
        return [this, shared](bool stored_durably) {
            try {
                // Waits before the entries are handed over: what reaches the sender has to be in
                // the outbox already, so that a restart finds it there.
                outbox_->wait_durable(shared->ticket);
            } catch (const std::exception& e) {
                note_drop(shared->entries.size(), std::string("the outbox cannot be synced: ") + e.what());
                return;
            }
            if (!stored_durably) {
                for (const auto& e : shared->entries)
                    outbox_->delivered(e);  // no photo, no event: settled unsent
                return;
            }
            {
                std::lock_guard lock(mutex_);
                for (auto& e : shared->entries)
                    incoming_.push_back(std::move(e));
            }
            // The sender may be asleep in its poll; this makes it take in incoming_ at once.
            curl_multi_wakeup(static_cast<CURLM*>(multi_));
        };
    } catch (const std::exception& e) {
        note_drop(1, e.what());
        return {};
    }
}

// Called with mutex_ held: what the sender has taken in and what has been
// handed to it since (durable in the outbox, not yet taken in), so that an
// event is counted from the moment its photo is answered.
std::size_t Webhooks::pending_of(const Hook& hook) const
{
    std::size_t arriving = 0;
    for (const auto& e : incoming_)
        arriving += e.record.hook == hook.config.url;
    return hook.undelivered.size() + arriving;
}

// Sender thread's entry point for every event, whether new, loaded from disk or redelivered. The
// event is due at once and starts with no failures, even if an earlier process had already tried
// it.
void Webhooks::enqueue(OutboxEntry entry, double now)
{
    Hook* hook = hook_of(entry.record.hook);
    if (!hook) {
        // From a journal written with another configuration (or another
        // instance's): nothing here can sign it.
        try {
            outbox_->dead_letter(entry, "no webhook with this URL is configured here");
        } catch (const std::exception& e) {
            std::cerr << "photo-intake: webhook dead letter not saved: " << e.what() << std::endl;
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Taken from the entry before it is moved into the Delivery below.
        hook->undelivered.insert(entry.record.created);
    }
    auto d = std::make_unique<Delivery>();
    d->entry = std::move(entry);
    d->hook = hook;
    waiting_.emplace(now, std::move(d));
}

// Signs the event and hands it to libcurl. Ownership goes to in_flight_ on success, or to
// settle_retry when no transfer can be started.
void Webhooks::start_transfer(std::unique_ptr<Delivery> d, double now)
{
    CURL* easy = curl_easy_init();
    if (!easy) {
        settle_retry(std::move(d), "libcurl cannot start a transfer", std::nullopt, now);
        return;
    }
    if (d->failures == 0 && d->first_try == 0)
        d->first_try = now;
    // A Delivery is used again for each attempt, so what the last receiver said and the old
    // headers are cleared; a stale Retry-After would otherwise set the next delay.
    d->answer.clear();
    d->retry_after.clear();
    curl_slist_free_all(d->headers);
    d->headers = nullptr;
    // The id stays the same over all attempts while the timestamp, and with it the signature, is
    // new each time, so a receiver can spot a repeat by its id and still check that the request is
    // recent.
    long long timestamp = static_cast<long long>(now);
    const OutboxRecord& r = d->entry.record;
    // The empty "Expect:" stops libcurl from asking for a 100 Continue before it sends a larger
    // body.
    for (const std::string& h :
         {std::string("Content-Type: application/json"), "webhook-id: " + r.id,
          "webhook-timestamp: " + std::to_string(timestamp),
          "webhook-signature: " + webhook_signature(d->hook->key, r.id, timestamp, r.body), std::string("Expect:")})
        d->headers = curl_slist_append(d->headers, h.c_str());
    // 10 s at a scale of 1; a scale of 0.01 would give 100 ms and is raised to 1 s.
    long timeout_ms = static_cast<long>(std::max(1000.0, 10000 * scale_));
    curl_easy_setopt(easy, CURLOPT_URL, d->hook->config.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Timeouts must not rely on signals in a program with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    // libcurl keeps this pointer and does not copy the body, so the record must stay unchanged
    // until the handle is cleaned up.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, r.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, d->headers);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "photo-intake/" PHOTO_INTAKE_VERSION);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, keep_answer);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &d->answer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, keep_retry_after);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &d->retry_after);
    if (curl_multi_add_handle(static_cast<CURLM*>(multi_), easy) != CURLM_OK) {
        // The handle goes first, because it still points into the Delivery that is moved away
        // next.
        curl_easy_cleanup(easy);
        settle_retry(std::move(d), "libcurl cannot start a transfer", std::nullopt, now);
        return;
    }
    ++d->hook->in_flight;
    // Keyed by the easy handle, which is what libcurl gives back when the transfer ends.
    in_flight_.emplace(easy, std::move(d));
}

// Counts a failed attempt, then either schedules the next one or gives the event up as a dead
// letter. Called on the sender thread without mutex_ held, as it takes the lock itself.
void Webhooks::settle_retry(std::unique_ptr<Delivery> d, const std::string& why, std::optional<double> after,
                            double now)
{
    // A reference to the hook is taken now because d may be moved away below.
    Hook& hook = *d->hook;
    ++d->failures;
    // The receiver's Retry-After replaces the usual step but is held to an hour: "7200" waits 3600
    // s, and "0" tries again at once.
    double delay = after ? std::min(*after, 3600.0) : retry_delay_seconds(d->failures);
    double next = now + delay * scale_;
    {
        std::lock_guard lock(mutex_);
        ++hook.failed_attempts;
        hook.last_result = why;
        // Added once for an event, on its first failure, and taken off when the event is settled,
        // so it counts events and not attempts.
        if (d->failures == 1)
            ++hook.retrying;
    }
    // Judged by when the next attempt would start. At a scale of 1 and with instant failures,
    // attempts fall at 0, 10, 70, 370 and 2170 s and then hourly up to 84970 s; the next would be
    // at 88570 s, past 86400, so the event is given up.
    if (next - d->first_try <= RETRY_FOR_SECONDS * scale_) {
        waiting_.emplace(next, std::move(d));
        return;
    }
    // Held until the counters are updated too, so a page being built does not show the dead letter
    // while the event still counts as waiting. The order is report_mutex_, then mutex_, as in the
    // readers; the reverse could deadlock.
    std::lock_guard report(report_mutex_);
    try {
        outbox_->dead_letter(d->entry, "gave up after 24 h: " + why);
    } catch (const std::exception& e) {
        std::cerr << "photo-intake: webhook dead letter not saved: " << e.what() << std::endl;
        // The event stays pending if its dead letter cannot be written, and comes round again in a
        // minute, scaled.
        waiting_.emplace(now + 60 * scale_, std::move(d));
        return;
    }
    std::lock_guard lock(mutex_);
    ++hook.dead;
    --hook.retrying;
    // Erases through the iterator, since erasing by value would remove every event made at the
    // same moment.
    if (auto it = hook.undelivered.find(d->entry.record.created); it != hook.undelivered.end())
        hook.undelivered.erase(it);
}

// Ends one transfer: frees its slot, judges the result and settles the event or passes it to
// settle_retry.
void Webhooks::finish_transfer(void* handle, int result, double now)
{
    auto found = in_flight_.find(handle);
    CURL* easy = static_cast<CURL*>(handle);
    long status = 0;
    // The status has to be read before the handle is cleaned up.
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_multi_remove_handle(static_cast<CURLM*>(multi_), easy);
    curl_easy_cleanup(easy);
    if (found == in_flight_.end())
        return;
    std::unique_ptr<Delivery> d = std::move(found->second);
    in_flight_.erase(found);
    Hook& hook = *d->hook;
    --hook.in_flight;
    // A write error means keep_answer cut a long answer short, so a 200 with a huge body is still
    // a delivery. A timeout after the status line is no answer, and the event is tried again.
    bool answered = status > 0 && (result == CURLE_OK || result == CURLE_WRITE_ERROR);
    Verdict verdict = verdict_of(status, answered);
    std::string what = answered ? "HTTP " + std::to_string(status)
                                : std::string(curl_easy_strerror(static_cast<CURLcode>(result)));
    {
        std::lock_guard lock(mutex_);
        hook.last_attempt = now;
    }
    if (verdict == Verdict::retry) {
        std::optional<double> after = answered ? retry_after_seconds(d->retry_after, now, curl_date) : std::nullopt;
        settle_retry(std::move(d), what, after, now);
        return;
    }
    std::lock_guard report(report_mutex_);
    try {
        if (verdict == Verdict::delivered)
            outbox_->delivered(d->entry);
        else
            outbox_->dead_letter(d->entry, what);
    } catch (const std::exception& e) {
        std::cerr << "photo-intake: webhook dead letter not saved: " << e.what() << std::endl;
        // The receiver may already have accepted the event; it is sent again under the same id,
        // because the outbox could not record the outcome.
        waiting_.emplace(now + 60 * scale_, std::move(d));
        return;
    }
    std::lock_guard lock(mutex_);
    hook.last_result = what;
    if (verdict == Verdict::delivered) {
        ++hook.delivered;
        hook.last_delivered = now;
    } else {
        ++hook.dead;
    }
    // An event delivered at the first attempt was never added to retrying, so it must not be taken
    // off; the counter is unsigned and would wrap.
    if (d->failures > 0)
        --hook.retrying;
    if (auto it = hook.undelivered.find(d->entry.record.created); it != hook.undelivered.end())
        hook.undelivered.erase(it);
}

// Queues the day's summary once the local time has reached the configured one. It is called at
// each look around, and summary_day_ makes the later calls on the same day return early.
void Webhooks::queue_summaries(double now)
{
    const std::string& at = settings_.webhooks.summary_time;
    if (at.empty())
        return;
    std::string today = local_day(now);
    if (summary_day_ == today || local_hhmm(now) < at)
        return;
    std::vector<DeviceActivity> activity = device_activity(now);
    std::shared_ptr<const RegistryIndex> registry = registry_ ? registry_() : nullptr;
    constexpr std::size_t LISTED = 1000;
    json devices = json::array(), silent = json::array();
    std::size_t devices_more = 0, silent_more = 0;
    std::set<std::string> active;
    for (const auto& d : activity) {
        if (d.photos_today == 0)
            continue;
        // Noted before the limit is applied, so that an active device too far down to be listed is
        // not reported as silent by the registry pass.
        active.insert(d.device_id);
        if (devices.size() >= LISTED) {
            // Past the limit devices are counted and not listed: 1003 active devices give 1000
            // entries and 3 not listed.
            ++devices_more;
            continue;
        }
        devices.push_back({{"device_id", d.device_id}, {"device_label", d.device_label}, {"username", d.username},
                           {"photos", d.photos_today}});
    }
    auto silent_one = [&](const std::string& id, const std::string& label, const std::string& user, double last) {
        if (silent.size() >= LISTED) {
            ++silent_more;
            return;
        }
        silent.push_back({{"device_id", id}, {"device_label", label}, {"username", user},
                          {"last_upload", last > 0 ? json(utc_time(last)) : json(nullptr)}});
    };
    // Shared by both passes, so a device known from its activity is not listed again from the
    // registry. The registry pass adds devices with no activity entry, whose last upload is null.
    std::set<std::string> listed;
    for (const auto& d : activity)
        if (d.photos_today == 0 && listed.insert(d.device_id).second)
            silent_one(d.device_id, d.device_label, d.username, d.last_upload);
    if (registry)
        for (const auto& e : registry->by_id)
            if (!active.count(e.device_id) && listed.insert(e.device_id).second)
                silent_one(e.device_id, e.device_label, e.username, 0);
    std::vector<ProjectToday> projects = projects_today(now);
    std::vector<OutboxRecord> records;
    for (const auto& hook : hooks_) {
        if (!hook->config.wants(EVENT_DAY_SUMMARY))
            continue;
        // The project list is built for each hook from its own patterns, while the device lists
        // are built once and shared.
        json listed_projects = json::array();
        for (const auto& p : projects)
            if (project_matches(hook->config.projects, p.project))
                listed_projects.push_back({{"project", p.project}, {"photos", p.photos}, {"bytes", p.bytes}});
        json data = {{"date", today},         {"instance", instance_},          {"projects", listed_projects},
                     {"devices", devices},    {"devices_not_listed", devices_more},
                     {"silent_devices", silent}, {"silent_devices_not_listed", silent_more}};
        json event = {{"type", EVENT_DAY_SUMMARY}, {"timestamp", utc_time(now)}, {"data", data}};
        records.push_back(
            {new_webhook_id(), hook->config.url, event.dump(-1, ' ', false, json::error_handler_t::replace), now});
    }
    // Set before the outbox is touched, so a summary that cannot be queued is dropped for today
    // and not attempted every few seconds.
    summary_day_ = today;
    if (records.empty())
        return;
    try {
        auto entries = outbox_->append(records);
        if (!entries) {
            note_drop(records.size(), "the outbox is full (webhook_outbox_max_bytes)");
        } else {
            for (auto& e : *entries)
                enqueue(std::move(e), now);
        }
        // The day is noted on disk after the records are written, so a write that throws does not
        // leave it marked as done.
        outbox_->note_summary_day(today);
    } catch (const std::exception& e) {
        note_drop(records.size(), std::string("the outbox cannot be written: ") + e.what());
    }
}

// The sender thread's loop. Each pass takes in new events, looks at the outbox now and then,
// starts what is due, lets libcurl work, settles finished transfers and sleeps until there is more
// to do.
void Webhooks::run()
{
    CURLM* multi = static_cast<CURLM*>(multi_);
    // 5 s at a scale of 1; a scale of 0.01 would give 0.05 s and is raised to 0.2 s.
    double look_every = std::clamp(5 * scale_, 0.2, 5.0);
    double next_look = 0;
    for (;;) {
        std::vector<OutboxEntry> incoming;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                break;
            // Swapped out under the lock and handled after it, because enqueue takes mutex_
            // itself.
            incoming.swap(incoming_);
        }
        double now = wall_seconds();
        for (auto& e : incoming)
            enqueue(std::move(e), now);
        if (now >= next_look) {
            try {
                outbox_->look_around();
                queue_summaries(now);
            } catch (const std::exception& e) {
                std::cerr << "photo-intake: webhook outbox: " << e.what() << std::endl;
            }
            // Moved on even after an error, so a failing outbox is reported once per interval and
            // not on every pass.
            next_look = now + look_every;
        }
        for (auto& e : outbox_->take_loaded())
            enqueue(std::move(e), now);

        // Start what is due, within the limits on connections.
        for (auto it = waiting_.begin(); it != waiting_.end() && it->first <= now &&
                                         in_flight_.size() < WEBHOOK_MAX_IN_FLIGHT;) {
            // A hook at its limit is passed over and its events keep their place, so later events
            // for other hooks can still start.
            if (it->second->hook->in_flight >= WEBHOOK_MAX_IN_FLIGHT_PER_HOOK) {
                ++it;
                continue;
            }
            std::unique_ptr<Delivery> d = std::move(it->second);
            // The iterator is advanced before start_transfer, which may put the event back into
            // waiting_ with a later time.
            it = waiting_.erase(it);
            start_transfer(std::move(d), now);
        }
        int running = 0;
        curl_multi_perform(multi, &running);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE)
                finish_transfer(msg->easy_handle, msg->data.result, wall_seconds());

        // Until the next look around or the next retry; what is due but held
        // back by the limits starts when a transfer ends, which wakes the poll.
        double until = next_look - now;
        if (!waiting_.empty() && waiting_.begin()->first > now)
            until = std::min(until, waiting_.begin()->first - now);
        // With the next look 3 s away and a retry due in 0.25 s this is 250 ms. The lower bound
        // keeps an overdue look from giving a negative timeout, which the poll would refuse.
        int wait_ms = static_cast<int>(std::clamp(until * 1000, 1.0, 1000.0));
        curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr);
    }
    // Transfers in flight end here; their events stay in the outbox and go
    // again after the next start.
    for (auto& [easy, d] : in_flight_) {
        curl_multi_remove_handle(multi, static_cast<CURL*>(easy));
        curl_easy_cleanup(static_cast<CURL*>(easy));
    }
    // The Deliveries are freed after the handles above, which pointed into them.
    in_flight_.clear();
    waiting_.clear();
}

// Queues dead letters again, chosen by {"ids": [...]} or {"all": true}. A malformed "ids" is
// refused even when "all" is true, and {"all": false} alone is refused because it chooses nothing.
Answer Webhooks::redeliver(const Request& request)
{
    BoundedJson parsed = parse_bounded_json(request.body);
    if (!parsed.ok || !parsed.value.is_object())
        return error_answer(Refusal::redeliver_bad_body);
    const json& doc = parsed.value;
    bool all = doc.contains("all") && doc["all"].is_boolean() && doc["all"].get<bool>();
    std::vector<std::string> ids;
    if (auto it = doc.find("ids"); it != doc.end()) {
        if (!it->is_array() || it->size() > MAX_DEAD_LETTERS)
            return error_answer(Refusal::redeliver_bad_body);
        for (const auto& id : *it) {
            if (!id.is_string())
                return error_answer(Refusal::redeliver_bad_body);
            ids.push_back(id.get<std::string>());
        }
    } else if (!all) {
        return error_answer(Refusal::redeliver_bad_body);
    }
    std::vector<OutboxEntry> entries = outbox_->redeliver(ids, all);
    // Counted before the loop moves the entries away.
    std::size_t count = entries.size();
    {
        std::lock_guard lock(mutex_);
        for (auto& e : entries)
            incoming_.push_back(std::move(e));
    }
    curl_multi_wakeup(static_cast<CURLM*>(multi_));
    return json_answer(200, {{"redelivered", count}});
}

// The counters as Prometheus text. Each family has its own loop over the hooks, because the format
// wants all samples of one metric together under its HELP and TYPE lines.
std::string Webhooks::metrics_text() const
{
    // Keeps the sender from settling an event between the reading of the dead letters and of the
    // counters, so both describe the same moment.
    std::lock_guard report(report_mutex_);
    // There is no outbox before load(), and the page then shows no dead letters and 0 bytes.
    std::vector<DeadLetter> dead = outbox_ ? outbox_->dead_letters() : std::vector<DeadLetter>{};
    double now = wall_seconds();
    std::string out;
    auto family = [&](const char* name, const char* type, const char* help) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    };
    auto fmt = [](double v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f", v);
        return std::string(text);
    };
    // pending_of below needs mutex_ held; it is taken after report_mutex_, in the same order as
    // when an event is settled.
    std::lock_guard lock(mutex_);
    family("photo_intake_webhook_events_total", "counter", "Webhook events settled by result since the start.");
    for (const auto& h : hooks_) {
        std::string label = "webhook=\"" + label_value(h->shown) + "\"";
        out += "photo_intake_webhook_events_total{" + label + ",result=\"delivered\"} " + std::to_string(h->delivered) + "\n";
        out += "photo_intake_webhook_events_total{" + label + ",result=\"dead_lettered\"} " + std::to_string(h->dead) + "\n";
    }
    family("photo_intake_webhook_failed_attempts_total", "counter", "Webhook attempts that failed and are tried again.");
    for (const auto& h : hooks_)
        out += "photo_intake_webhook_failed_attempts_total{webhook=\"" + label_value(h->shown) + "\"} " +
               std::to_string(h->failed_attempts) + "\n";
    family("photo_intake_webhook_pending_events", "gauge", "Webhook events not yet delivered.");
    for (const auto& h : hooks_)
        out += "photo_intake_webhook_pending_events{webhook=\"" + label_value(h->shown) + "\"} " +
               std::to_string(pending_of(*h)) + "\n";
    family("photo_intake_webhook_retrying_events", "gauge", "Webhook events waiting to be tried again after a failure.");
    for (const auto& h : hooks_)
        out += "photo_intake_webhook_retrying_events{webhook=\"" + label_value(h->shown) + "\"} " +
               std::to_string(h->retrying) + "\n";
    family("photo_intake_webhook_oldest_undelivered_age_seconds", "gauge",
           "Age of the oldest webhook event not yet delivered (0 when none).");
    // The multiset is sorted, so its first element is the oldest event. max keeps the age at 0 if
    // the clock was set back.
    for (const auto& h : hooks_)
        out += "photo_intake_webhook_oldest_undelivered_age_seconds{webhook=\"" + label_value(h->shown) + "\"} " +
               fmt(h->undelivered.empty() ? 0.0 : std::max(0.0, now - *h->undelivered.begin())) + "\n";
    family("photo_intake_webhook_dead_letters", "gauge", "Dead letters kept in this instance's outbox.");
    out += "photo_intake_webhook_dead_letters " + std::to_string(dead.size()) + "\n";
    family("photo_intake_webhook_events_dropped_total", "counter",
           "Webhook events not queued because the outbox was full or could not be written.");
    out += "photo_intake_webhook_events_dropped_total " + std::to_string(dropped_.load()) + "\n";
    family("photo_intake_webhook_outbox_bytes", "gauge", "Size of this instance's outbox on disk.");
    out += "photo_intake_webhook_outbox_bytes " + std::to_string(outbox_ ? outbox_->bytes_on_disk() : 0) + "\n";
    return out;
}

// The same figures for the status page, as JSON and as HTML built side by side, under the same two
// locks as metrics_text.
StatusSection Webhooks::status_section() const
{
    std::lock_guard report(report_mutex_);
    std::vector<DeadLetter> dead = outbox_ ? outbox_->dead_letters() : std::vector<DeadLetter>{};
    double now = wall_seconds();
    StatusSection s;
    s.key = "webhooks";
    s.title = "Webhooks";
    json hooks = json::array();
    std::string html = "<table><tr><th>Webhook</th><th>State</th><th class=\"n\">Waiting</th><th class=\"n\">"
                       "Delivered</th><th class=\"n\">Dead letters</th><th>Last result</th></tr>";
    {
        std::lock_guard lock(mutex_);
        for (const auto& h : hooks_) {
            std::size_t pending = pending_of(*h);
            // Retrying wins over sending: a hook with 5 events pending, 1 of them after a failure,
            // shows "retrying".
            const char* state = h->retrying > 0 ? "retrying" : pending > 0 ? "sending" : "ok";
            double oldest = h->undelivered.empty() ? 0.0 : now - *h->undelivered.begin();
            hooks.push_back({{"url", h->shown}, {"state", state}, {"pending", pending},
                             {"retrying", h->retrying}, {"delivered", h->delivered}, {"dead_lettered", h->dead},
                             {"oldest_undelivered_seconds", oldest}, {"last_result", h->last_result},
                             {"last_attempt", h->last_attempt > 0 ? json(h->last_attempt) : json(nullptr)}});
            html += std::string("<tr") + (h->retrying > 0 ? " class=\"silent\"" : "") + "><td>" +
                    html_escaped(h->shown) + "</td><td class=\"when\">" + state + "</td><td class=\"n\">" +
                    std::to_string(pending) + "</td><td class=\"n\">" + std::to_string(h->delivered) +
                    "</td><td class=\"n\">" + std::to_string(h->dead) + "</td><td>" + html_escaped(h->last_result) +
                    "</td></tr>";
        }
    }
    html += "</table>";
    json letters = json::array();
    if (dead.empty()) {
        html += "<p class=\"muted\">No dead letters.</p>";
    } else {
        html += "<h3>Dead letters</h3><table><tr><th>Time</th><th>webhook-id</th><th>Webhook</th><th>Reason</th></tr>";
        std::size_t shown = 0;
        // Walked from the end, so the letters added last come first.
        for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
            letters.push_back({{"id", it->record.id}, {"webhook", shown_url(it->record.hook)}, {"at", it->at},
                               {"reason", it->reason}, {"created", it->record.created}});
            // The JSON gets every letter, the HTML table the first 100 of this order, which is why
            // the loop goes on.
            if (++shown > 100)
                continue;
            html += "<tr><td>" + html_escaped(utc_time(it->at)) + "</td><td><code>" + html_escaped(it->record.id) +
                    "</code></td><td>" + html_escaped(shown_url(it->record.hook)) + "</td><td>" +
                    html_escaped(it->reason) + "</td></tr>";
        }
        html += "</table><p class=\"muted\">Send them again: <code>curl -X POST -H 'Content-Type: application/json' "
                "-d '{\"all\": true}' http://&lt;this server&gt;/webhooks/redeliver</code> (or "
                "<code>{\"ids\": [\"msg_…\"]}</code>).</p>";
    }
    s.html = html;
    s.json = {{"instance", instance_}, {"hooks", hooks}, {"dead_letters", letters}, {"dropped", dropped_.load()}};
    return s;
}

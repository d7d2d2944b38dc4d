// Webhooks: the events of stored photos and day summaries, put into the
// outbox before the upload is answered and delivered by a background
// sender (libcurl, Standard Webhooks signatures, retries with back-off, dead
// letters), with their metrics, their part of the status page and the
// redelivery of dead letters.
#pragma once

#include "outbox.h"
#include "photo_publisher.h"
#include "request.h"
#include "webhook_config.h"
#include "status_page.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

inline constexpr std::size_t WEBHOOK_MAX_IN_FLIGHT = 8;           // transfers at once, every webhook together
inline constexpr std::size_t WEBHOOK_MAX_IN_FLIGHT_PER_HOOK = 4;
inline constexpr std::size_t WEBHOOK_MAX_ANSWER_BYTES = 4096;     // of a receiver's answer body; the rest is cut off
inline constexpr std::size_t MAX_REDELIVER_BYTES = 64 * 1024;

// What of the service's settings the webhooks use.
struct WebhookSite {
    std::string upload_root;               // "upload_root", as written: the outbox is below it
    long long port = 5001;                 // names the default instance
    std::filesystem::path config_path;     // a relative secret_file is taken from its folder
    WebhookSettings webhooks;
};

class Webhooks {
public:
    using RegistrySource = std::function<std::shared_ptr<const RegistryIndex>()>;
    // Builds from the settings; reads nothing from disk.
    Webhooks(WebhookSite settings, RegistrySource registry);
    ~Webhooks();
    Webhooks(const Webhooks&) = delete;
    Webhooks& operator=(const Webhooks&) = delete;

    // Reads the secrets and opens the outbox. Throws std::runtime_error
    // naming what cannot be used (a secret's file, never its content).
    void load();
    // The sender thread, started and joined here.
    void start();
    void stop();

    // For PhotoStore::on_linked: the photo.stored events of the webhooks
    // that want this photo, written into the outbox, whose sync starts at
    // once (alongside the photo folder's). The function returned (empty
    // when no webhook wants the photo) waits, with true, until they are
    // durable and hands them to the sender, or, with false (the photo was
    // not stored), settles them unsent. Never throws: a full or failing
    // outbox drops the events (counted, said on standard error) and the
    // photo is answered all the same.
    std::function<void(bool)> photo_linked(const StoredPhoto& stored) noexcept;

    // POST /webhooks/redeliver: {"ids": [...]} or {"all": true}.
    Answer redeliver(const Request& request);

    std::string metrics_text() const;
    StatusSection status_section() const;

private:
    struct Hook;
    struct Delivery;
    void run();
    void enqueue(OutboxEntry entry, double now);
    void start_transfer(std::unique_ptr<Delivery> delivery, double now);
    void finish_transfer(void* easy, int result, double now);
    void settle_retry(std::unique_ptr<Delivery> delivery, const std::string& why, std::optional<double> after,
                      double now);
    void queue_summaries(double now);
    void note_drop(std::size_t events, const std::string& why);
    Hook* hook_of(const std::string& url);
    std::size_t pending_of(const Hook& hook) const;

    const WebhookSite settings_;
    RegistrySource registry_;
    std::string instance_;
    double scale_;
    std::vector<std::unique_ptr<Hook>> hooks_;
    std::unique_ptr<Outbox> outbox_;
    void* multi_ = nullptr;  // CURLM*

    mutable std::mutex mutex_;  // incoming_, stopping_ and the counters
    // Held over a change to the outbox's dead letters or delivered events and
    // the counters that go with it, and over reading both for the status page
    // and /metrics, so that a reader never sees one without the other.
    // Taken before mutex_.
    mutable std::mutex report_mutex_;
    std::vector<OutboxEntry> incoming_;
    bool stopping_ = false;
    std::atomic<std::uint64_t> dropped_{0};
    double last_drop_line_ = 0;
    std::uint64_t drops_not_said_ = 0;

    // The sender thread's own.
    std::multimap<double, std::unique_ptr<Delivery>> waiting_;
    std::map<void*, std::unique_ptr<Delivery>> in_flight_;
    std::string summary_day_;
    std::thread thread_;
};

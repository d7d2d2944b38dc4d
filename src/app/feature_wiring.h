// The service as assembled from its settings: the route table, and what each
// opt-in feature (device keys, limits, resumable uploads, deduplication,
// metrics, the status page) does to a request, registered into the
// pipeline's stages.
#pragma once

#include "export_route.h"
#include "cors.h"
#include "form_assembly.h"
#include "photo_publisher.h"
#include "preview_maker.h"
#include "pipeline.h"
#include "registry.h"
#include "resumable_uploads.h"
#include "routes.h"
#include "settings.h"
#include "upload_limits.h"
#include "webhook_sender.h"

#include "dedup_index.h"
#include "http_adapter.h"
#include "loop.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct Features {
    // Builds everything from the settings; loads nothing from disk and
    // starts nothing.
    explicit Features(Settings from);
    ~Features();
    Features(const Features&) = delete;
    Features& operator=(const Features&) = delete;

    // Start-up, in order: what a killed instance left half written is
    // removed, the background loops start, then the service listens (on
    // the socket handed over, if one is, >= 0). False, errno set, when it
    // cannot listen.
    bool start(int handed_over);
    // The stop, in order: no new connections, the requests in flight get
    // the grace period (then their lock waits end), the store workers
    // their last seconds, the connections close (a few seconds at most),
    // then the loops stop, the last started first. False when some request
    // could not be stopped in time: the caller ends the process without it.
    bool stop();

    // What is on ("device keys", "deduplicate", ...), as the wiring
    // registered it, for the start-up line.
    const std::vector<std::string>& enabled() const { return enabled_; }
    // The connection limit in force (max_connections, or what the
    // descriptor limit allows).
    unsigned max_connections() const { return max_connections_; }

    const Settings settings;
    Registry registry;
    PhotoStore photos;
    UploadLimits limits;
    Staging staging;
    PhotoPublishing publishing;  // every way in publishes through it
    Pipeline pipeline;
    std::vector<Route> routes;
    std::vector<SwitchedOff> switched_off;  // paths of the features that are off
    CorsPolicy cors;
    std::unique_ptr<ResumableUploads> resumable;  // with "resumable"
    std::unique_ptr<Exports> exports;             // with "export"
    std::unique_ptr<Webhooks> webhooks;           // with "webhooks"
    std::unique_ptr<PreviewMaker> previews;       // with "previews"

private:
    void add_loop(std::string name, std::chrono::milliseconds period, std::function<void()> step);

    std::vector<std::string> enabled_;
    unsigned max_connections_ = 0;
    std::optional<IndexSweeper> sweeper_;
    std::unique_ptr<HttpService> http_service_;
    std::unique_ptr<HttpServer> http_;
    // Every background loop, in the order started; stopped in reverse.
    std::vector<std::unique_ptr<Loop>> loops_;
    std::unique_ptr<Loop> stopper_;  // closes the connections, bounded
};

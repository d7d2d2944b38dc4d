#include "feature_wiring.h"

#include "device_key_check.h"
#include "device_keys.h"
#include "file_store.h"
#include "gallery.h"
#include "viewer_keys.h"
#include "activity.h"
#include "capture_filing.h"
#include "metrics.h"
#include "photo_check.h"
#include "photo_naming.h"
#include "sha256_field.h"
#include "status_page.h"
#include "text.h"
#include "upload_handler.h"
#include "upload_page.h"
#include "readiness.h"
#include "refusal_log.h"

#include <sys/resource.h>

#include <chrono>
#include <stdexcept>

namespace {

// The connections allowed at once: max_connections, or (0) what the
// descriptor limit allows, up to DEFAULT_MAX_CONNECTIONS.
constexpr unsigned DEFAULT_MAX_CONNECTIONS = 10000;

unsigned connection_limit(long long configured)
{
    rlimit files{};
    unsigned long long descriptors = RLIM_INFINITY;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0)
        descriptors = files.rlim_cur;
    unsigned allowed = connections_for_descriptors(descriptors);
    if (configured == 0) {
        if (allowed == 0)
            throw std::runtime_error("the file descriptor limit (" + std::to_string(descriptors) +
                                     ") leaves no room for connections");
        return std::min(allowed, DEFAULT_MAX_CONNECTIONS);
    }
    auto wanted = static_cast<unsigned>(configured);
    if (wanted > allowed)
        throw std::runtime_error("config.json: \"max_connections\" " + std::to_string(wanted) + " needs " +
                                 std::to_string(descriptors_for_connections(wanted)) +
                                 " file descriptors, but the limit is " + std::to_string(descriptors) +
                                 " (raise LimitNOFILE or ulimit -n, or lower max_connections)");
    return wanted;
}

RegistryFile registry_file_of(const Settings& s)
{
    return {s.users_path, std::chrono::seconds(s.registry_lock_timeout_seconds)};
}

StatusInput status_input(const Features& f)
{
    StatusInput in;
    in.version = PHOTO_INTAKE_VERSION;
    in.now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    in.uptime_seconds = in.now - process_start_seconds();
    in.upload_root = f.settings.upload_root;
    StoreSpace space = store_space(f.settings.upload_root);
    in.space_known = space.known;
    in.free_bytes = space.free_bytes;
    in.total_bytes = space.total_bytes;
    in.reserve_bytes = f.limits.min_free_bytes;
    in.registry = registry_for_status(f.registry.file());
    if (f.resumable)
        in.uploads_in_progress = f.resumable->in_progress();
    in.registry_set_asides = registry_set_asides();
    in.export_links = f.exports != nullptr;
    if (f.webhooks)
        in.sections.push_back(f.webhooks->status_section());
    return in;
}

// Device text is escaped; these keep anything else out of the page as well.
const std::vector<std::pair<std::string, std::string>> PAGE_HEADERS = {
    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; "
                                "base-uri 'none'; form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

// The gallery's page shows thumbnails from the service itself.
const std::vector<std::pair<std::string, std::string>> GALLERY_HEADERS = {
    {"Content-Security-Policy", "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                                "frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

}  // namespace

Features::Features(Settings from)
    : settings(std::move(from)),
      registry(registry_file_of(settings), count_registry_save),
      photos{settings.upload_root, std::nullopt, std::chrono::seconds(settings.registry_lock_timeout_seconds), {}, {}},
      limits{settings.upload_root, static_cast<std::uint64_t>(settings.max_photo_bytes),
             static_cast<std::uint64_t>(settings.min_free_bytes)},
      staging{settings.upload_root, false},
      publishing(registry, photos),
      max_connections_(connection_limit(settings.max_connections))
{
    // ---- Routes every service has.
    const bool capture_dates = settings.folder_date == "capture";
    routes.push_back({.method = "POST",
                      .path = "/upload",
                      .handler = [this](const Request& r) { return upload(publishing, r); },
                      .kept_files = {"file"},
                      .device_key = true,
                      .upload = true});
    // Probes: /health on the network thread itself (it touches no file),
    // /ready and /metrics on workers of their own, never behind the store.
    routes.push_back({"GET", "/health", health});
    routes.back().lane = Lane::network;
    routes.push_back({"GET", "/ready", [this](const Request&) {
                          return readiness({settings.upload_root, limits.min_free_bytes, settings.users_path});
                      }});
    routes.back().lane = Lane::probe;
    // Read at each scrape: no registry lock, no photo, one statvfs.
    routes.push_back({"GET", "/metrics", [this](const Request&) {
                          StoreSpace space = store_space(settings.upload_root);
                          return text_answer(metrics_text({space.known, space.free_bytes, space.free_inodes,
                                                           limits.min_free_bytes}) +
                                                 (webhooks ? webhooks->metrics_text() : std::string()),
                                             METRICS_CONTENT_TYPE);
                      }});
    routes.back().lane = Lane::probe;

    // ---- Head checks, in this order, before a byte of the body is read.
    // (The HTTP adapter checks framing and the connection limit first, and
    // answers the preflights of pages on the origins of "cors_origins".)

    // Origins: a browser's upload from a page that is neither this
    // service's nor on a listed origin is refused (403): it could not read
    // the answer and would send the photo again.
    if (!settings.cors_origins.empty())
        enabled_.push_back("cors_origins");
    cors.any = settings.cors_origins == std::vector<std::string>{"*"};
    if (!cors.any)
        cors.origins = settings.cors_origins;
    pipeline.add_head_check("origin", [this](const RequestHead& head, RequestScope&) {
        return check_origin(cors, head);
    });

    // Viewer keys: the routes flagged operator_only need a viewer's name
    // and key (HTTP Basic), or are refused (401) with nothing of a photo.
    if (!settings.viewer_keys.empty())
        pipeline.add_head_check("viewer key", check_viewer_key);

    // Resumable uploads name their device in the head (Upload-Metadata, or
    // the upload's record): known before any check refuses, as the form's
    // device_id field is once it arrives.
    if (settings.resumable)
        pipeline.add_head_check("resumable device", [this](const RequestHead& head, RequestScope& scope) {
            return resumable->note_device(head, scope);
        });

    // Device keys: an unknown key is refused (401); a known one must be the
    // form's device's, checked as soon as device_id arrives (403).
    if (!settings.device_keys.empty()) {
        pipeline.add_head_check("device key", check_device_key);
        enabled_.push_back("device keys");
    }

    // Limits, for every route that takes uploads: a Content-Length (or a
    // resumable upload's Upload-Length) over max_photo_bytes (413) or into
    // the min_free_bytes reserve (507) is refused; while the body streams,
    // every file part (or resumable upload's byte) counts toward the limit
    // and the reserve is checked each MiB.
    if (limits.max_photo_bytes > 0 || limits.min_free_bytes > 0)
        pipeline.add_head_check("limits", [this](const RequestHead& head, RequestScope& scope) {
            return check_upload_limits(limits, head, scope);
        });
    if (limits.max_photo_bytes > 0)
        enabled_.push_back("max_photo_bytes");
    if (limits.min_free_bytes > 0)
        enabled_.push_back("min_free_bytes");

    // Resumable uploads (tus): the routes under /files/; from the head of
    // each request its upload is checked and taken (made, for a creation),
    // then its bytes are written as they stream, durable before the answer;
    // the last ones publish the photo like a form upload's. Registered after
    // the device key, whose check of the upload's device it asks for.
    if (settings.resumable) {
        photos.own_folders.push_back(UPLOADS_FOLDER);
        resumable = std::make_unique<ResumableUploads>(
            UploadStore{settings.upload_root, std::chrono::hours(settings.resumable_expire_hours),
                        std::chrono::seconds(settings.registry_lock_timeout_seconds)},
            publishing, limits.max_photo_bytes, static_cast<std::size_t>(settings.resumable_max_unfinished));
        for (Route& route : resumable->routes())
            routes.push_back(std::move(route));
        pipeline.add_head_check("resumable uploads", [this](const RequestHead& head, RequestScope& scope) {
            return resumable->check_head(head, scope);
        });
        // Cuts off a writer another request asks for; removes expired uploads.
        add_loop("resumable uploads' watch", ResumableUploads::watch_period(), [this] { resumable->watch_once(); });
    } else {
        switched_off.push_back({"/files", false, "resumable"});
        switched_off.push_back({"/files/", true, "resumable"});
    }

    // The sha256 form field: seen before the file, the file's SHA-256 is
    // taken as it streams; the upload handler refuses a mismatch (400).
    pipeline.add_head_check("sha256 field", watch_sha256_field);

    // Capture dates: the photo's first 256 KiB kept as it streams; after the
    // body the handler files it under the day it was taken (EXIF, QuickTime,
    // mp4, captured_at), else the day it arrived.
    if (capture_dates)
        pipeline.add_head_check("capture date", keep_capture_head);

    // ---- The handler: deduplication takes each staged photo's SHA-256 as it
    // streams, and the publish step answers a repeat with the photo stored
    // earlier. POST /photos/check answers from the same index which photos
    // are stored and intact; it writes nothing.
    if (settings.deduplicate) {
        photos.index = PhotoIndex{settings.upload_root, settings.deduplicate_days};
        photos.own_folders.push_back(INDEX_FOLDER);
        staging.digest = true;
        routes.push_back({"POST", "/photos/check", [this](const Request& r) { return check_photos(*photos.index, r); },
                          {}, true, MAX_CHECK_BYTES});
        // Expired entries that no claim holds, one part of the index at a time.
        sweeper_.emplace(*photos.index);
        add_loop("index sweeper", std::chrono::seconds(10), [this] { sweeper_->sweep_next(); });
        enabled_.push_back("deduplicate");
    } else {
        switched_off.push_back({"/photos/check", false, "deduplicate"});
    }
    if (capture_dates)
        enabled_.push_back("folder_date capture");
    if (settings.resumable)
        enabled_.push_back("resumable");

    // ---- Publishing, for every way in: enrichers before a photo is
    // published, observers after.

    // Deduplication: the content's SHA-256, where it was not taken as the
    // bytes streamed (a resumable upload's are read back).
    if (settings.deduplicate)
        publishing.add_enricher("digest", [](PhotoDraft& d) {
            if (d.content.sha256().empty() && d.sha256.empty() && d.content.staging_error() == 0)
                d.sha256 = d.content.read_sha256();
        });
    // Capture dates: the day the photo was taken, from its first bytes (kept
    // as a form streamed, else read back), its boxes or captured_at.
    if (capture_dates)
        publishing.add_enricher("capture date", [](PhotoDraft& d) {
            d.capture = capture_date_of(d.content, d.scope, d.captured_at);
        });

    // The trace: where each photo went.
    publishing.add_observer("trace", [](const PhotoDraft&, const Published& p) {
        trace((p.repeat ? "Repeat of a photo already saved to: " : "Saved file to: ") + escaped(p.saved_as.string()));
    });
    if (capture_dates)
        publishing.add_observer("capture date", [](const PhotoDraft& d, const Published& p) {
            if (p.repeat || !d.capture)
                return;
            trace(d.capture->source == DateSource::none
                      ? std::string("Capture date: none, arrival date used")
                      : "Capture date: " + d.capture->day + " (" + source_name(d.capture->source) + ")");
            count_date_source(d.capture->source);
        });
    // Activity: each device's last upload and today's photos, for /metrics
    // and the status page.
    publishing.add_observer("activity", [](const PhotoDraft& d, const Published& p) {
        if (p.repeat)
            activity_repeat(d.fields.device_id);
        else
            activity_photo_stored(project_folder(d.fields.project), d.fields.device_id, d.fields.username,
                                  d.fields.device_label, d.content.size());
    });

    // ---- The upload page: GET / and its files, a client of the form upload
    // or, with resumable uploads, of /files/.
    if (settings.upload_page)
        enabled_.push_back("upload page");
    if (settings.upload_page)
        for (Route& route : upload_page_routes({settings.resumable, !settings.device_keys.empty(),
                                                static_cast<std::uint64_t>(settings.max_photo_bytes)}))
            routes.push_back(std::move(route));
    else
        switched_off.push_back({"/", false, "upload_page"});

    // ---- Webhooks: every photo publish_photo stores (form, resumable, the
    // upload page) becomes a photo.stored event in this instance's outbox,
    // durable before the upload is answered; a background sender delivers
    // the outbox, signed, with retries. With the status page, the webhooks'
    // state and dead letters are on it, and POST /webhooks/redeliver (JSON
    // only, guarded as the page is) sends dead letters again.
    if (!settings.webhooks.hooks.empty()) {
        enabled_.push_back("webhooks");
        webhooks = std::make_unique<Webhooks>(
            WebhookSite{settings.upload_root, settings.port, settings.config_path, settings.webhooks},
            [this] { return registry_for_status(registry.file()); });
        photos.own_folders.push_back(OUTBOX_FOLDER);
        photos.on_linked = [this](const StoredPhoto& stored) { return webhooks->photo_linked(stored); };
        if (settings.status_page) {
            routes.push_back({"POST", "/webhooks/redeliver", [this](const Request& r) { return webhooks->redeliver(r); },
                              {}, false, MAX_REDELIVER_BYTES});
            routes.back().operator_only = true;
            pipeline.add_head_check("webhook redelivery", [](const RequestHead& head, RequestScope&) {
                std::optional<HeadRefusal> refused;
                if (head.method == "POST" && head.path == "/webhooks/redeliver") {
                    std::optional<std::string_view> type = head.header("Content-Type");
                    std::string_view media = type ? type->substr(0, type->find(';')) : std::string_view();
                    if (!equal_ignoring_case(trimmed(media), "application/json"))
                        refused = HeadRefusal{Refusal::redeliver_not_json};
                }
                return refused;
            });
        }
    }

    // ---- Outcome observers, once a request is answered.

    // 413 and 507, which an operator must act on, also on standard error.
    pipeline.add_outcome_observer("refusal log", [this](const Outcome& o) {
        log_size_refusal(o, settings.upload_root, limits.max_photo_bytes, limits.min_free_bytes);
    });

    // Metrics: every upload counted by outcome and refusal reason, however
    // it came in (a resumable upload's photo once, when it is published).
    pipeline.add_outcome_observer("metrics", [](const Outcome& o) {
        if (!o.result)
            return;
        count_upload(o.answer ? o.answer->status : 500, o.answer ? o.answer->refusal : std::nullopt, o.seconds,
                     *o.result == UploadResult::repeat);
    });

    // Status page: GET /status and /status.json, and the refusals and
    // failures of uploads shown there (photos come from the activity record).
    if (!settings.status_page) {
        switched_off.push_back({"/status", false, "status_page"});
        switched_off.push_back({"/status.json", false, "status_page"});
    } else {
        enabled_.push_back("status page");
        // It refreshes itself by the Refresh header (no meta refresh a
        // reader cannot stop), unless asked not to (?refresh=off).
        routes.push_back({"GET", "/status", [this](const Request& r) {
                              StatusInput in = status_input(*this);
                              in.refresh = r.query_value("refresh") != "off";
                              in.gallery = settings.previews;
                              auto headers = PAGE_HEADERS;
                              if (in.refresh)
                                  headers.emplace_back("Refresh", "30");
                              return text_answer(status_html(in), "text/html; charset=utf-8", std::move(headers));
                          }});
        routes.push_back({"GET", "/status.json", [this](const Request&) {
                              return text_answer(status_json(status_input(*this)), "application/json", PAGE_HEADERS);
                          }});
        routes[routes.size() - 2].operator_only = routes.back().operator_only = true;
        pipeline.add_outcome_observer("status page", [](const Outcome& o) {
            if (o.result != UploadResult::refused && o.result != UploadResult::failed)
                return;
            std::string error = o.answer ? o.answer->body.value("error", "") : "internal error";
            status_refusal(o.answer ? o.answer->status : 500, std::string(o.device_id), error);
        });
    }

    // Export: GET /export.zip, a ZIP of a project's photos (a day, days, a
    // device) from a snapshot at the request's start, resumable with Range;
    // for the status page's readers. Each photo stored has its CRC-32 and
    // SHA-256 worked out in the background, for the archive's headers.
    if (settings.export_zip) {
        enabled_.push_back("export");
        photos.own_folders.push_back(FACTS_FOLDER);
        exports = std::make_unique<Exports>(ExportSettings{
            settings.upload_root, static_cast<unsigned>(settings.export_max_concurrent),
            [this] { return registry_for_status(registry.file()); }});
        routes.push_back(exports->route());
        pipeline.add_head_check("export", [this](const RequestHead& head, RequestScope& scope) {
            return exports->check_head(head, scope);
        });
        publishing.add_observer("export facts", [this](const PhotoDraft&, const Published& p) {
            if (!p.refusal && !p.repeat)
                exports->photo_stored(p.saved_as.string());
        });
    }

    // The gallery (with "previews"): /status/day and its pictures, made by
    // the sandboxed helper from a bounded queue, never in the upload path;
    // each stored photo is queued in the background too, when there is room.
    if (!settings.previews)
        switched_off.push_back({"/status/day", false, "previews"});
    else {
        enabled_.push_back(settings.viewer_keys.empty() ? "previews (without viewer keys)" : "previews");
        photos.own_folders.push_back(PREVIEWS_FOLDER);
        previews = std::make_unique<PreviewMaker>(PreviewSettings{
            settings.base_dir / "photo-intake-thumb", settings.upload_root,
            static_cast<unsigned>(settings.preview_workers), settings.preview_memory_mb, settings.preview_seconds});
        enable_preview_metrics();
        for (Route& route : gallery_routes({settings.upload_root, photos.own_folders}, *previews, GALLERY_HEADERS))
            routes.push_back(std::move(route));
        for (Route& route : routes)
            if (route.path.rfind("/status/", 0) == 0)
                route.lane = Lane::store;
        pipeline.add_outcome_observer("previews", [this](const Outcome& o) {
            if (!o.answer || o.result != UploadResult::stored)
                return;
            for (const char* key : {"saved_as", "path"})
                if (auto at = o.answer->body.find(key); at != o.answer->body.end() && at->is_string()) {
                    previews->make_soon(at->get<std::string>());
                    return;
                }
        });
    }
}

Features::~Features() = default;

void Features::add_loop(std::string name, std::chrono::milliseconds period, std::function<void()> step)
{
    loops_.push_back(std::make_unique<Loop>(std::move(name), period, std::move(step)));
}

bool Features::start(int handed_over)
{
    // What a killed instance left half written (never what another live
    // instance sharing the folders is writing).
    registry.remove_leftovers();
    remove_staging_leftovers(settings.upload_root);

    http_service_ = std::make_unique<HttpService>(HttpService{
        routes, pipeline, staging, settings.listen, static_cast<int>(settings.port),
        static_cast<unsigned>(settings.idle_timeout_seconds), std::chrono::seconds(settings.header_timeout_seconds),
        static_cast<unsigned>(settings.max_connections_per_client), max_connections_, handed_over});
    http_service_->cors = &cors;
    http_service_->switched_off = switched_off;
    http_service_->max_photo_bytes = static_cast<std::uint64_t>(settings.max_photo_bytes);
    http_service_->connection_memory = static_cast<std::size_t>(settings.connection_buffer_kib) * 1024;
    http_ = std::make_unique<HttpServer>(*http_service_);
    // The head watchdog: sockets whose head is late are shut down.
    add_loop("head watchdog", ConnectionWatchdog::CHECK_PERIOD, [this] { http_->watchdog().check(); });
    for (auto& loop : loops_)
        loop->start();
    // The sender first and stopped last: it delivers what the outbox holds
    // from before, and what the last uploads put in it.
    if (webhooks)
        webhooks->start();
    return http_->start();
}

bool Features::stop()
{
    bool stopped = true;
    if (http_) {
        stopped = http_->quiesce_and_drain(std::chrono::seconds(settings.stop_grace_seconds));
        if (stopped) {
            // Closing joins the event threads; one stuck in a call that
            // nothing interrupts gets a few seconds and is then left behind.
            stopper_ = std::make_unique<Loop>("stopper", std::chrono::milliseconds(0),
                                              [this] { http_->close_connections(); });
            stopper_->start();
            stopped = stopper_->stop_within(std::chrono::seconds(5));
        }
    }
    if (!stopped)
        return false;  // the loops may be needed by what is still running
    for (auto it = loops_.rbegin(); it != loops_.rend(); ++it)
        (*it)->stop();
    http_.reset();
    // The sender last: events of the last uploads are in the outbox already.
    if (webhooks)
        webhooks->stop();
    return true;
}

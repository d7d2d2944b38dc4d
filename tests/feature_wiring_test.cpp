// The service assembled in-process from a table of settings: which head
// checks, outcome observers, publish steps and routes each feature
// registers, and in which order (the first refusal wins, so the order is
// behaviour: a browser on a foreign page hears 403 whatever else is wrong,
// a device without its key is refused before anything else is looked at).
// Nothing is started and nothing is read from disk.
#include "feature_wiring.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct Wired {
    std::string pipeline;    // Pipeline::describe()
    std::string publishing;  // PhotoPublishing::describe()
    std::set<std::string> routes;
    std::set<std::string> off;  // the keys named by switched-off paths
    std::vector<std::string> enabled;
};

Wired wired(const std::string& keys)
{
    Features features(parse_config(R"({"upload_root": "/nonexistent/photo-intake-wiring")" + keys + "}"));
    Wired out{features.pipeline.describe(), features.publishing.describe(), {}, {}, features.enabled()};
    for (const Route& route : features.routes)
        out.routes.insert(route.method + " " + route.path + (route.prefix ? "*" : ""));
    for (const SwitchedOff& off : features.switched_off)
        out.off.insert(off.key);
    return out;
}

const std::set<std::string> EVERY_SERVICE = {"POST /upload", "GET /health", "GET /ready", "GET /metrics"};

std::set<std::string> with(std::set<std::string> more)
{
    more.insert(EVERY_SERVICE.begin(), EVERY_SERVICE.end());
    return more;
}

std::set<std::string> tus_routes()
{
    std::set<std::string> routes;
    for (const char* method : {"OPTIONS", "POST", "GET", "PATCH", "DELETE"}) {
        routes.insert(std::string(method) + " /files");
        routes.insert(std::string(method) + " /files/*");
    }
    return routes;
}

TEST(Wiring, EachFeatureRegistersItsStagesAndRoutes)
{
    struct Case {
        const char* what;
        std::string keys;
        Wired expected;
    };
    std::set<std::string> resumable_routes = tus_routes();
    resumable_routes.insert("POST /photos/check");
    const Case cases[] = {
        {"nothing opted in", "",
         {"head: origin, sha256 field; outcome: refusal log, metrics", "enrich:; after: trace, activity", EVERY_SERVICE,
          {"resumable", "deduplicate", "upload_page", "status_page", "previews"}, {}}},
        {"limits, tus, deduplication and capture dates",
         R"(, "max_photo_bytes": 1000, "min_free_bytes": 10, "resumable": true, "deduplicate": true, "folder_date": "capture")",
         {"head: origin, resumable device, limits, resumable uploads, sha256 field, capture date; outcome: refusal log, "
          "metrics",
          "enrich: digest, capture date; after: trace, capture date, activity", with(resumable_routes),
          {"upload_page", "status_page", "previews"},
          {"max_photo_bytes", "min_free_bytes", "deduplicate", "folder_date capture", "resumable"}}},
        {"the operator's pages and another origin",
         R"(, "status_page": true, "export": true, "previews": true, "upload_page": true, "cors_origins": ["https://a.example"])",
         {"head: origin, sha256 field, export; outcome: refusal log, metrics, status page, previews",
          "enrich:; after: trace, activity, export facts",
          with({"GET /", "GET /page.js", "GET /page.css", "GET /page.svg", "GET /status", "GET /status.json",
                "GET /export.zip", "GET /status/day", "GET /status/thumb", "GET /status/preview",
                "GET /status/original"}),
          {"resumable", "deduplicate"},
          {"cors_origins", "upload page", "status page", "export", "previews (without viewer keys)"}}},
        {"device and viewer keys", R"(, "device_keys": "keys.json", "viewer_keys": "viewers.json", "status_page": true)",
         {"head: origin, viewer key, device key, sha256 field; outcome: refusal log, metrics, status page",
          "enrich:; after: trace, activity", with({"GET /status", "GET /status.json"}),
          {"resumable", "deduplicate", "upload_page", "previews"}, {"device keys", "status page"}}},
        // A resumable upload's device is found before its key is checked,
        // and a refused key costs no look at the store's space.
        {"device keys with tus and a limit", R"(, "device_keys": "keys.json", "resumable": true, "max_photo_bytes": 5)",
         {"head: origin, resumable device, device key, limits, resumable uploads, sha256 field; outcome: refusal log, "
          "metrics",
          "enrich:; after: trace, activity", with(tus_routes()), {"deduplicate", "upload_page", "status_page", "previews"},
          {"device keys", "max_photo_bytes", "resumable"}}},
        {"webhooks",
         R"(, "webhooks": [{"url": "http://127.0.0.1:9/h", "events": ["photo.stored"], "secret_file": "hook.secret"}])",
         {"head: origin, sha256 field; outcome: refusal log, metrics", "enrich:; after: trace, activity", EVERY_SERVICE,
          {"resumable", "deduplicate", "upload_page", "status_page", "previews"}, {"webhooks"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Wired got = wired(c.keys);
        EXPECT_EQ(got.pipeline, c.expected.pipeline);
        EXPECT_EQ(got.publishing, c.expected.publishing);
        EXPECT_EQ(got.routes, c.expected.routes);
        EXPECT_EQ(got.off, c.expected.off);
        EXPECT_EQ(got.enabled, c.expected.enabled);
    }
}

}  // namespace

/*
 * Answers health, metrics and status requests and matches a method and path to a handler. Both
 * status forms are rendered from the same kind of input, gathered anew for each request. Matching
 * walks one static table and asks each optional route on the path whether it is enabled at that
 * moment.
 */
#include "routes.h"

#include "file_store.h"

#include <chrono>
#include "metrics.h"
#include "settings.h"
#include "status_page.h"
#include "upload_handler.h"

using json = nlohmann::json;

Answer health(const Request&)
{
    return json_answer(200, json{{"status", "ok"}});
}

Answer metrics(const Request&)
{
    // Read now: no registry lock, no photo, one statvfs.
    StoreSpace space = store_space();
    return text_answer(metrics_text({space.known, space.free_bytes, space.free_inodes,
                                     static_cast<std::uint64_t>(MIN_FREE_BYTES)}),
                       METRICS_CONTENT_TYPE);
}

namespace {

StatusInput status_input()
{
    StatusInput in;
    in.version = PHOTO_INTAKE_VERSION;
    in.now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The start time must count seconds from the same epoch as now for this to be an uptime.
    in.uptime_seconds = in.now - process_start_seconds();
    in.upload_root = UPLOAD_ROOT;
    StoreSpace space = store_space();
    in.space_known = space.known;
    in.free_bytes = space.free_bytes;
    in.total_bytes = space.total_bytes;
    in.reserve_bytes = static_cast<std::uint64_t>(MIN_FREE_BYTES);
    in.registry = registry_for_status();
    return in;
}

// Device text is escaped; these keep anything else out of the page as well.
const std::vector<std::pair<std::string, std::string>> PAGE_HEADERS = {
    {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-store"},
};

}  // namespace

Answer status(const Request&)
{
    return text_answer(status_html(status_input()), "text/html; charset=utf-8", PAGE_HEADERS);
}

Answer status_as_json(const Request&)
{
    return text_answer(status_json(status_input()), "application/json", PAGE_HEADERS);
}

const std::vector<Route>& route_table()
{
    // Built once, on the first call, so Route pointers handed out by match_route stay valid
    // afterwards. The lambdas read STATUS_PAGE at each match, not when the table is built.
    static const std::vector<Route> routes = {
        {"POST", "/upload", upload, {"file"}, true},
        {"GET", "/health", health, {}},
        {"GET", "/metrics", metrics, {}},
        {"GET", "/status", status, {}, false, [] { return STATUS_PAGE; }},
        {"GET", "/status.json", status_as_json, {}, false, [] { return STATUS_PAGE; }},
    };
    return routes;
}

RouteMatch match_route(std::string_view method, std::string_view path)
{
    if (method == "HEAD")
        method = "GET";  // the HTTP server drops the body of a HEAD answer itself
    RouteMatch match;
    for (const auto& r : route_table()) {
        // A disabled route adds nothing to allowed, so its path looks unknown.
        if (path != r.path || (r.enabled && !r.enabled()))
            continue;
        // DELETE on /health ends with no route and "GET, HEAD"; GET on /upload ends with no route
        // and "POST".
        match.allowed += (match.allowed.empty() ? "" : ", ") + std::string(r.method);
        if (std::string_view(r.method) == "GET")
            match.allowed += ", HEAD";
        // The loop goes on after a match so that allowed gathers every method of the path.
        if (method == r.method)
            match.route = &r;
    }
    return match;
}

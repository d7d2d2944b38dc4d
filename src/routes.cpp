#include "routes.h"

#include "file_store.h"
#include "metrics.h"
#include "settings.h"
#include "upload_handler.h"

using json = nlohmann::json;

Answer health(const Request&)
{
    return Answer{200, json{{"status", "ok"}}, {}, {}};
}

Answer metrics(const Request&)
{
    // Read now: no registry lock, no photo, one statvfs.
    StoreSpace space = store_space();
    Answer answer;
    answer.text = metrics_text({space.known, space.free_bytes, space.free_inodes,
                                static_cast<std::uint64_t>(MIN_FREE_BYTES)});
    answer.content_type = METRICS_CONTENT_TYPE;
    return answer;
}

const std::vector<Route>& route_table()
{
    static const std::vector<Route> routes = {
        {"POST", "/upload", upload, {"file"}, true},
        {"GET", "/health", health, {}},
        {"GET", "/metrics", metrics, {}},
    };
    return routes;
}

RouteMatch match_route(std::string_view method, std::string_view path)
{
    if (method == "HEAD")
        method = "GET";  // the HTTP server drops the body of a HEAD answer itself
    RouteMatch match;
    for (const auto& r : route_table()) {
        if (path != r.path)
            continue;
        match.allowed += (match.allowed.empty() ? "" : ", ") + std::string(r.method);
        if (std::string_view(r.method) == "GET")
            match.allowed += ", HEAD";
        if (method == r.method)
            match.route = &r;
    }
    return match;
}

#include "routes.h"

#include "upload_handler.h"

using json = nlohmann::json;

Answer health(const Request&)
{
    return Answer{200, json{{"status", "ok"}}};
}

const std::vector<Route>& route_table()
{
    static const std::vector<Route> routes = {
        {"POST", "/upload", upload, {"file"}, true},
        {"GET", "/health", health, {}},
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

/*
 * Matches paths against the route table and the list of switched-off features, and answers the
 * health check.
 */
#include "routes.h"

using json = nlohmann::json;

Answer health(const Request&)
{
    return json_answer(200, json{{"status", "ok"}});
}

RouteMatch match_route(const std::vector<Route>& routes, std::string_view method, std::string_view path)
{
    if (method == "HEAD")
        method = "GET";  // the HTTP server drops the body of a HEAD answer itself
    RouteMatch match;
    for (const auto& r : routes) {
        if (r.prefix ? !path.starts_with(r.path) : path != r.path)
            continue;
        // Gathered from every route the path meets, whatever the method, so the scan cannot stop
        // early: a GET and then a POST route give "GET, HEAD, POST".
        match.allowed += (match.allowed.empty() ? "" : ", ") + r.method;
        if (r.method == "GET")
            match.allowed += ", HEAD";
        // Points into routes, which must outlive the match; a later match replaces an earlier one.
        if (method == r.method)
            match.route = &r;
    }
    return match;
}

const SwitchedOff* switched_off_for(const std::vector<SwitchedOff>& off, std::string_view path)
{
    for (const auto& feature : off)
        if (feature.prefix ? path.starts_with(feature.path) : path == feature.path)
            return &feature;
    return nullptr;
}

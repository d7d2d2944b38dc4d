// The route table: which handler answers which method and path, and the
// health endpoint.
#pragma once

#include "request.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

using Handler = std::function<Answer(const Request&)>;

struct Route {
    const char* method;
    const char* path;
    Handler handler;
    std::vector<std::string> kept_files;  // file parts whose content is staged
    bool device_key = false;              // needs a device key, when keys are configured
    bool (*enabled)() = nullptr;          // a route of an opt-in feature: there only when this says so
};

const std::vector<Route>& route_table();

// How a method and path meet the table: the route that answers, or, when
// none does, the methods the path allows ("" for an unknown path, which
// answers 404; otherwise 405 with these as the Allow header). HEAD is
// answered as GET.
struct RouteMatch {
    const Route* route = nullptr;
    std::string allowed;
};
RouteMatch match_route(std::string_view method, std::string_view path);

// GET /health.
Answer health(const Request& request);

// GET /metrics: the Prometheus text exposition.
Answer metrics(const Request& request);

// GET /status and /status.json (with "status_page": true).
Answer status(const Request& request);
Answer status_as_json(const Request& request);

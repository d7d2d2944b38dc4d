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
    std::string method;
    std::string path;
    Handler handler;
    std::vector<std::string> kept_files = {};  // file parts whose content is staged: an upload
    bool device_key = false;                   // needs a device key, when keys are configured
    std::size_t raw_body_limit = 0;            // a body that is no form is kept up to this (413 beyond); 0: dropped
    bool prefix = false;                       // answers every path that begins with `path`
    std::vector<std::pair<std::string, std::string>> headers = {};  // carried by every answer, refusals too
    bool operator_only = false;  // for operators: needs a viewer key, when viewer keys are configured
    bool upload = false;  // takes uploads: limited, counted and shown as uploads, form or not
};

// How a method and path meet the table: the route that answers, or, when
// none does, the methods the path allows ("" for an unknown path, which
// answers 404; otherwise 405 with these as the Allow header). HEAD is
// answered as GET.
struct RouteMatch {
    const Route* route = nullptr;
    std::string allowed;
};
RouteMatch match_route(const std::vector<Route>& routes, std::string_view method, std::string_view path);

// GET /health.
Answer health(const Request& request);

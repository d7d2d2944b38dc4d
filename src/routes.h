// The route table: which handler answers which method and path, and the
// health endpoint.
#pragma once

#include "request.h"

#include <functional>
#include <string>
#include <vector>

using Handler = std::function<Answer(const Request&)>;

struct Route {
    const char* method;
    const char* path;
    Handler handler;
    std::vector<std::string> kept_files;  // file parts whose content is staged
};

const std::vector<Route>& route_table();

// GET /health.
Answer health(const Request& request);

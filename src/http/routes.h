// The route table: which handler answers which method and path, and the
// health endpoint.
#pragma once

#include "request.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

using Handler = std::function<Answer(const Request&)>;

// Where a route's head checks, body and handler run: on the store workers
// (anything that may wait on the disk or a lock), on the small pool kept
// for probes (read-only checks that must answer while the store is busy),
// or on the network thread itself (memory only, never a file).
enum class Lane { store, probe, network };

struct Route {
    std::string method;
    std::string path;
    Handler handler;
    std::vector<std::string> kept_files = {};  // file parts whose content is staged: an upload
    bool device_key = false;                   // needs a device key, when keys are configured
    std::size_t raw_body_limit = 0;            // a body that is no form is kept up to this (413 beyond); 0: dropped
    bool prefix = false;                       // answers every path that begins with `path`
    std::vector<std::pair<std::string, std::string>> headers = {};  // carried by every answer, refusals too
    bool upload = false;  // takes uploads: limited, counted and shown as uploads, form or not
    bool operator_only = false;  // for operators, not devices (status page, export): what a guard of them checks (a viewer key, when viewer keys are configured)
    Lane lane = Lane::store;
    bool method_override = false;  // also answers POST with X-HTTP-Method-Override naming this method
};

// Paths of a feature that is switched off: answered 404 with the config.json
// key that would switch it on, rather than as paths that mean nothing here.
struct SwitchedOff {
    std::string path;
    bool prefix = false;
    std::string key;
};
// The key whose feature would serve `path`, or nullptr.
const SwitchedOff* switched_off_for(const std::vector<SwitchedOff>& off, std::string_view path);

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

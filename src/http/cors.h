// Web pages on other origins ("cors_origins"): the preflights of the routes
// a page may use answered, the CORS headers of every answer to a listed
// origin, and the head check that refuses a browser's upload from a page
// whose origin is neither this service's own nor a listed one, before a
// byte of its body is read (the page could not read the answer, and would
// send the photo again). Requests without Origin (apps) are not concerned.
#pragma once

#include "pipeline.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct CorsPolicy {
    std::vector<std::string> origins;  // "scheme://host[:port]", in lower case
    bool any = false;                  // "*": every origin (never with device keys)

    bool enabled() const { return any || !origins.empty(); }
    bool allows(std::string_view origin) const;
};

// Whether a page of `origin` was served by the host the request was sent to:
// its Host or, behind a proxy, an X-Forwarded-Host (a browser's
// Sec-Fetch-Site: same-origin says so too).
bool same_origin(std::string_view origin, const RequestHead& head);

// The head check: a request that writes (not GET, HEAD or OPTIONS) to a
// route that takes uploads, from a page of another origin that is not
// allowed, is refused 403.
std::optional<HeadRefusal> check_origin(const CorsPolicy& policy, const RequestHead& head);

// The headers an answer to a request from `origin` carries (none when the
// origin is not allowed).
std::vector<std::pair<std::string, std::string>> cors_answer_headers(const CorsPolicy& policy,
                                                                     std::string_view origin);

// For a preflight (OPTIONS with Origin and Access-Control-Request-Method) of
// a listed origin to a route pages may use: its answer's headers beyond
// those of every answer.
std::optional<std::vector<std::pair<std::string, std::string>>> cors_preflight(const CorsPolicy& policy,
                                                                             const RequestHead& head);

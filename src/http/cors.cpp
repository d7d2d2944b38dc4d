/*
 * Decides which web origins may call the service and builds the headers that tell browsers so. A
 * request's Origin is first compared with the host it was sent to, and only failing that with the
 * configured policy; check_origin turns a miss on both into a refusal. cors_preflight and
 * cors_answer_headers consult the policy alone, and a preflight's answer needs the headers of
 * both. The functions keep no state between calls: each result follows from the policy and the
 * request head.
 */
#include "cors.h"

#include "routes.h"
#include "text.h"

#include <algorithm>
#include <cctype>

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Scripts on another origin can read only a few basic answer headers by default, so a header that
// pages need has to be listed here.
constexpr const char* EXPOSED =
    "Location, Upload-Offset, Upload-Length, Upload-Expires, Upload-Metadata, Tus-Resumable, Tus-Version, "
    "Tus-Extension, Tus-Max-Size, Tus-Checksum-Algorithm, Photo-Saved-As, Photo-Path, Photo-Folder, Photo-Name, "
    "Photo-Day, Photo-Repeat, Retry-After";
constexpr const char* METHODS = "GET, HEAD, POST, PATCH, DELETE, OPTIONS";

std::string lower(std::string_view text)
{
    std::string out(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F may have.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// The routes a page on another origin may use.
bool page_route(std::string_view path)
{
    return path == "/upload" || path == "/photos/check" || path == "/files" || path.starts_with("/files/");
}

// "host[:port]" in lower case, without the scheme's default port.
std::string authority(std::string_view host, std::string_view scheme)
{
    std::string out = lower(trimmed(host));
    // With scheme "https", "Example.org:443" becomes "example.org", while "example.org:80" keeps
    // its port.
    std::string_view default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
    if (!default_port.empty() && out.ends_with(default_port))
        out.resize(out.size() - default_port.size());
    return out;
}

// The requested headers that pages may send: the key, the form's or the
// body's type, and the protocol's own.
std::string allowed_request_headers(std::string_view requested)
{
    std::string out = "Authorization, Content-Type, Tus-Resumable, Upload-Length, Upload-Metadata, Upload-Offset, "
                      "Upload-Checksum, X-HTTP-Method-Override, X-Requested-With";
    while (!requested.empty()) {
        std::size_t comma = requested.find(',');
        std::string name = lower(trimmed(requested.substr(0, comma)));
        // Without the npos case, comma + 1 would wrap to 0 and the loop would never end.
        requested = comma == std::string_view::npos ? std::string_view() : requested.substr(comma + 1);
        // Names are echoed into an answer header, so only letters, digits and hyphens pass, up to
        // 64 characters.
        bool token = !name.empty() && name.size() <= 64 &&
                     std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '-'; });
        if (token && (name.starts_with("tus-") || name.starts_with("upload-")) &&
            lower(out).find(name) == std::string::npos)
            out += ", " + name;
    }
    return out;
}

}  // namespace

bool CorsPolicy::allows(std::string_view origin) const
{
    if (any)
        return true;
    // Only the request's side is lowered here, so an entry of origins holding a capital would
    // never match.
    std::string wanted = lower(origin);
    return std::find(origins.begin(), origins.end(), wanted) != origins.end();
}

bool same_origin(std::string_view origin, const RequestHead& head)
{
    if (equal_ignoring_case(head.header("Sec-Fetch-Site").value_or(""), "same-origin"))
        return true;
    std::size_t colon = origin.find("://");
    if (colon == std::string_view::npos)
        return false;  // "null", or nothing an origin looks like
    std::string scheme = lower(origin.substr(0, colon));
    std::string own = authority(origin.substr(colon + 3), scheme);
    if (own.empty())
        return false;
    if (std::optional<std::string_view> host = head.header("Host"); host && authority(*host, scheme) == own)
        return true;
    // A proxy's list: the first is the client's, a proxy in front of it may
    // add its own.
    std::string_view forwarded = head.header("X-Forwarded-Host").value_or("");
    while (!forwarded.empty()) {
        std::size_t comma = forwarded.find(',');
        if (authority(forwarded.substr(0, comma), scheme) == own)
            return true;
        forwarded = comma == std::string_view::npos ? std::string_view() : forwarded.substr(comma + 1);
    }
    return false;
}

std::optional<HeadRefusal> check_origin(const CorsPolicy& policy, const RequestHead& head)
{
    if (!head.route || !head.route->device_key || head.method == "GET" || head.method == "HEAD" ||
        head.method == "OPTIONS")
        return std::nullopt;
    std::optional<std::string_view> origin = head.header("Origin");
    if (!origin || same_origin(*origin, head) || (policy.enabled() && policy.allows(*origin)))
        return std::nullopt;
    return HeadRefusal{Refusal::origin_not_allowed};
}

Headers cors_answer_headers(const CorsPolicy& policy, std::string_view origin)
{
    if (!policy.enabled() || !policy.allows(origin))
        return {};
    // The origin is echoed as it was sent, not lowered, because browsers compare it exactly. Vary
    // keeps a cache from giving one origin's answer to another.
    return {{"Access-Control-Allow-Origin", policy.any ? std::string("*") : std::string(origin)},
            {"Access-Control-Expose-Headers", EXPOSED},
            {"Vary", "Origin"}};
}

std::optional<Headers> cors_preflight(const CorsPolicy& policy, const RequestHead& head)
{
    if (head.method != "OPTIONS" || !page_route(head.path) || !head.header("Access-Control-Request-Method"))
        return std::nullopt;
    std::optional<std::string_view> origin = head.header("Origin");
    if (!origin || !policy.enabled() || !policy.allows(*origin))
        return std::nullopt;
    Headers headers;  // with those of every answer
    headers.emplace_back("Access-Control-Allow-Methods", METHODS);
    headers.emplace_back("Access-Control-Allow-Headers",
                         allowed_request_headers(head.header("Access-Control-Request-Headers").value_or("")));
    // In seconds: a browser may reuse this preflight answer for up to ten minutes.
    headers.emplace_back("Access-Control-Max-Age", "600");
    return headers;
}

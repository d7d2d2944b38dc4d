/*
 * Turns the built-in page and its assets into four GET routes that share one set of headers. The
 * HTML is filled in from the options once, when the routes are made, so changed options need new
 * routes.
 */
#include "upload_page.h"

#include "upload_page_assets.h"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Nothing from another host and no inline script; the files change with
// the service's version, so they are checked again on each load.
const Headers PAGE_HEADERS = {
    {"Content-Security-Policy", "default-src 'self'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cache-Control", "no-cache"},
    {"Referrer-Policy", "same-origin"},
};

// Replaces every occurrence. The search goes on after the inserted text, so a value that contains
// the place itself can't cause an endless loop.
void fill(std::string& text, std::string_view place, std::string_view with)
{
    for (std::size_t at = text.find(place); at != std::string::npos; at = text.find(place, at + with.size()))
        text.replace(at, place.size(), with);
}

Route asset(const char* path, std::string_view content, const char* type)
{
    // The handler runs long after this call, when the HTML passed in as a temporary is gone, so it
    // captures its own copies.
    std::string body(content);
    std::string content_type = type;
    return {"GET", path, [body, content_type](const Request&) { return text_answer(body, content_type, PAGE_HEADERS); }};
}

}  // namespace

std::string upload_page_html(const UploadPageOptions& options)
{
    std::string html(PAGE_HTML);
    fill(html, "{{resumable}}", options.resumable ? "true" : "false");
    fill(html, "{{keys}}", options.device_keys ? "true" : "false");
    fill(html, "{{max_bytes}}", std::to_string(options.max_photo_bytes));
    // Without device keys the place is filled with nothing, so the marker doesn't show on the
    // page.
    fill(html, "{{key_field}}", options.device_keys
                                    ? "  <label for=\"key\">Device key</label>\n"
                                      "  <input id=\"key\" name=\"key\" type=\"password\" autocomplete=\"off\">\n"
                                      "  <label class=\"check\"><input id=\"remember-key\" type=\"checkbox\"> "
                                      "Remember the key on this device</label>"
                                    : "");
    return html;
}

std::vector<Route> upload_page_routes(const UploadPageOptions& options)
{
    return {asset("/", upload_page_html(options), "text/html; charset=utf-8"),
            asset("/page.js", PAGE_JS, "text/javascript; charset=utf-8"),
            asset("/page.css", PAGE_CSS, "text/css; charset=utf-8"),
            asset("/page.svg", PAGE_ICON, "image/svg+xml")};
}

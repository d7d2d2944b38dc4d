// The upload page ("upload_page"): GET / and its script, style and icon, for
// people who send photos from a browser instead of the app.
#pragma once

#include "routes.h"

#include <cstdint>
#include <vector>

struct UploadPageOptions {
    bool resumable = false;      // the page sends by the tus protocol
    bool device_keys = false;    // the page asks for a key
    std::uint64_t max_photo_bytes = 0;
};

// The page's HTML for these options.
std::string upload_page_html(const UploadPageOptions& options);

// GET /, /page.js, /page.css, /page.svg.
std::vector<Route> upload_page_routes(const UploadPageOptions& options);

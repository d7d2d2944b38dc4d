// max_photo_bytes and min_free_bytes in the request pipeline, for every
// route that takes uploads: refused from the head when its Content-Length
// (or a resumable upload's Upload-Length) says so, else while the body
// streams (a form's file parts, a resumable upload's bytes).
#pragma once

#include "pipeline.h"

#include <cstdint>
#include <string>

// What a body may hold beside the photo when max_photo_bytes is set: the
// text fields, part headers and boundaries.
inline constexpr std::uint64_t FORM_ALLOWANCE = 2 * 1024 * 1024;
// While a photo streams in, the free-space reserve is checked this often.
inline constexpr std::uint64_t SPACE_CHECK_STEP = 1024 * 1024;

struct UploadLimits {
    std::string upload_root;
    std::uint64_t max_photo_bytes = 0;  // 0: no limit
    std::uint64_t min_free_bytes = 0;   // 0: no reserve
};

// The head check, for uploads.
std::optional<HeadRefusal> check_upload_limits(const UploadLimits& limits, const RequestHead& head, RequestScope& scope);

// POST /upload: the form's fields checked, the device recorded, the photo
// published; and the trace of the form.
#pragma once

#include "photo_publisher.h"
#include "registry.h"
#include "request.h"

#include <string>

// POST /upload.
Answer upload(const PhotoPublishing& publishing, const Request& request);

// The bodies of the FORM: and FILES: trace lines.
std::string form_text(const Request& request);
std::string files_text(const Request& request);

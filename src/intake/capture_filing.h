// "folder_date": "capture" in the request pipeline: the photo's first bytes
// kept as it streams (nothing more is held), and after the body the day it
// was taken, from those bytes, the staged file's boxes or the captured_at
// field.
#pragma once

#include "capture_date.h"
#include "pipeline.h"
#include "request.h"

// The head check, for uploads: keeps the first JPEG_HEAD_BYTES of the
// staged file part.
std::optional<HeadRefusal> keep_capture_head(const RequestHead& head, RequestScope& scope);

// The day `content` was taken, or DateSource::none: from the first bytes
// kept while it streamed (where `scope` kept them; else they are read
// back), the staged file's boxes, or `captured_at`. For every way in.
CaptureDate capture_date_of(const StagedFile& content, const RequestScope* scope, const std::string& captured_at);
// The same for a form's file part (its captured_at field).
CaptureDate capture_date_of(const Request& request, const FilePart& file);

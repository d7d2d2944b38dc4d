// The optional form field `sha256`: the digest the device took of its photo.
// Seen before the file, it has the file's SHA-256 taken as it streams; the
// upload is refused when the two differ, and nothing is stored.
#pragma once

#include "pipeline.h"
#include "request.h"

#include <optional>

// The head check, for uploads: watches for the field.
std::optional<HeadRefusal> watch_sha256_field(const RequestHead& head, RequestScope& scope);

// Whether the field, if sent, is 64 hex digits (either case).
bool sha256_field_usable(const Request& request);

// After the body: the field's digest against the file's (taken as it
// streamed, or read back when the field came after the file).
std::optional<Refusal> sha256_field_refusal(const Request& request, const FilePart& file);

// Every way the service refuses a request: one table of status, message and
// metric label, and the codes that name its rows.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

enum class Refusal : unsigned char {
    // The form's fields and file.
    missing_field,
    no_file,
    outside_root,
    outside_project,
    bad_name,
    bad_text,
    field_too_long,
    bad_sha256,
    sha256_mismatch,
    // The form's shape and limits.
    form_too_large,
    too_many_parts,
    malformed_body,
    part_headers_too_large,
    no_boundary,
    bad_boundary,
    // The request's framing.
    conflicting_lengths,
    length_with_transfer_encoding,
    malformed_header,
    missing_host,
    several_hosts,
    // Device keys.
    device_key_unknown,
    device_key_other_device,
    // Viewer keys and the gallery.
    viewer_key_unknown,
    gallery_bad_query,
    no_such_photo,
    // POST /photos/check.
    check_not_json,
    check_bad_fields,
    check_too_many,
    // Resumable uploads.
    tus_version,
    bad_upload_length,
    metadata_too_large,
    bad_metadata,
    no_such_upload,
    bad_patch_type,
    bad_offset,
    offset_mismatch,
    past_length,
    bad_checksum,
    checksum_mismatch,
    upload_locked,
    too_many_uploads,
    duplicate_upload_header,
    // GET /export.zip.
    export_bad_query,
    export_empty,
    export_too_large,
    export_range,
    too_many_exports,
    export_preparing,
    concatenation,
    list_without_device,
    // Routes, browsers' origins and the unexpected.
    not_found,
    method_not_allowed,
    feature_off,
    origin_not_allowed,
    internal_error,
    // POST /webhooks/redeliver.
    redeliver_not_json,
    redeliver_bad_body,
    // Limits of the service and the store.
    body_too_large,
    photo_too_large,
    no_space,
    stopping,
    store_busy,
    too_many_connections,  // the last: REFUSAL_COUNT counts to it
};

struct RefusalRow {
    Refusal code;
    unsigned status;
    const char* message;  // the answer's "error"
    const char* label;    // the refusal reason on /metrics
};

inline constexpr std::size_t REFUSAL_COUNT = static_cast<std::size_t>(Refusal::too_many_connections) + 1;

// The whole table, in the order of the codes.
extern const RefusalRow REFUSALS[REFUSAL_COUNT];

const RefusalRow& refusal_row(Refusal code);
// Whether a client should send the same request again later (a passing
// state of the service or the store), should not (it would be refused the
// same way), or nothing is said for the status (nullopt).
std::optional<bool> refusal_retry(unsigned status);
inline unsigned refusal_status(Refusal code) { return refusal_row(code).status; }
inline std::string_view refusal_message(Refusal code) { return refusal_row(code).message; }
inline const char* refusal_text(Refusal code) { return refusal_row(code).message; }

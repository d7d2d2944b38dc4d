/*
 * Turns a refusal code into the status, message and label that go into an answer, by using the
 * code's numeric value as an index into one constant table. refusal_row is the checked way in, and
 * the inline helpers in the header go through it, so a row out of place ends in an exception
 * instead of a wrong answer. refusal_retry works apart from the table, on a status alone.
 * error_answer joins the two: it takes the row first, then asks for the retry advice of that row's
 * status.
 */
#include "refusal.h"

#include <stdexcept>

// Row n must hold the code whose value is n, so a new code needs its row at the same place here as
// in the enum: form_too_large has value 9 and sits in REFUSALS[9]. A surplus row does not compile,
// but a missing one does: the array's tail is then zero-filled, with null message and label.
// Labels may repeat, as in the five framing rows; error_answer sends the label as "code", so a
// client can tell those apart only by their message.
const RefusalRow REFUSALS[REFUSAL_COUNT] = {
    {Refusal::missing_field, 400, "project or device_id missing", "missing_field"},
    {Refusal::no_file, 400, "no file uploaded", "no_file"},
    {Refusal::outside_root, 400, "project or device_label leads outside the upload folder", "outside_root"},
    {Refusal::outside_project, 400, "device_label leads outside the project folder", "outside_project"},
    {Refusal::bad_name, 400, "project, device_label or file name cannot be used as a file name", "bad_name"},
    {Refusal::bad_text, 400, "form fields must be UTF-8 text without NUL characters", "bad_text"},
    {Refusal::field_too_long, 400, "device_id, username or device_label too long", "field_too_long"},
    {Refusal::bad_sha256, 400, "sha256 must be 64 hex digits", "bad_sha256"},
    {Refusal::sha256_mismatch, 400, "sha256 does not match the file", "sha256_mismatch"},
    {Refusal::form_too_large, 400, "form field too large", "form_too_large"},
    {Refusal::too_many_parts, 400, "too many form parts", "too_many_parts"},
    {Refusal::malformed_body, 400, "malformed form body", "malformed_body"},
    {Refusal::part_headers_too_large, 400, "form part headers too large", "part_headers_too_large"},
    {Refusal::no_boundary, 400, "multipart Content-Type has no boundary parameter", "bad_content_type"},
    {Refusal::bad_boundary, 400, "multipart boundary must be 1 to 70 printable characters", "bad_content_type"},
    {Refusal::conflicting_lengths, 400, "conflicting Content-Length headers", "framing"},
    {Refusal::length_with_transfer_encoding, 400, "Content-Length together with Transfer-Encoding", "framing"},
    {Refusal::malformed_header, 400, "malformed header field", "framing"},
    {Refusal::missing_host, 400, "missing Host header", "framing"},
    {Refusal::several_hosts, 400, "more than one Host header", "framing"},
    {Refusal::device_key_unknown, 401, "device key missing or unknown", "device_key_unknown"},
    {Refusal::device_key_other_device, 403, "device key belongs to another device", "device_key_other_device"},
    {Refusal::viewer_key_unknown, 401, "viewer name and key needed", "viewer_key_unknown"},
    {Refusal::gallery_bad_query, 400, "project and date (YYYY-MM-DD) are needed", "gallery_bad_query"},
    {Refusal::no_such_photo, 404, "no such photo", "no_such_photo"},
    {Refusal::check_not_json, 400, "the body must be a JSON object", "bad_check"},
    {Refusal::check_bad_fields, 400,
     "project and device_id must be text, photos a list of {\"size\": whole number, \"sha256\": 64 hex digits}",
     "bad_check"},
    {Refusal::check_too_many, 400, "at most 1000 photos per check", "bad_check"},
    {Refusal::tus_version, 412, "Tus-Resumable must be 1.0.0", "tus_version"},
    {Refusal::bad_upload_length, 400, "Upload-Length must be a whole number (deferred lengths are not supported)",
     "bad_upload_length"},
    {Refusal::metadata_too_large, 400, "Upload-Metadata larger than 4 KiB", "bad_metadata"},
    {Refusal::bad_metadata, 400, "Upload-Metadata must be comma-separated keys with base64 values", "bad_metadata"},
    {Refusal::no_such_upload, 404, "no such upload", "no_such_upload"},
    {Refusal::bad_patch_type, 415, "PATCH needs Content-Type: application/offset+octet-stream", "bad_content_type"},
    {Refusal::bad_offset, 400, "Upload-Offset must be a whole number", "bad_offset"},
    {Refusal::offset_mismatch, 409, "Upload-Offset is not the upload's offset", "offset_mismatch"},
    {Refusal::past_length, 400, "more bytes than Upload-Length", "past_length"},
    {Refusal::bad_checksum, 400, "Upload-Checksum must be sha1 or sha256 and a base64 digest", "bad_checksum"},
    {Refusal::checksum_mismatch, 460, "Upload-Checksum does not match the bytes", "checksum_mismatch"},
    {Refusal::upload_locked, 423, "the upload is being written by another request", "upload_locked"},
    {Refusal::too_many_uploads, 429, "too many unfinished uploads for this device", "too_many_uploads"},
    {Refusal::duplicate_upload_header, 400, "an Upload- or Tus-Resumable header given more than once",
     "duplicate_header"},
    {Refusal::export_bad_query, 400,
     "export needs project, and date or from and to as YYYY-MM-DD (from not after to); device is optional",
     "bad_export"},
    {Refusal::export_empty, 404, "no photos match the export", "export_empty"},
    {Refusal::export_too_large, 400, "more than 100000 photos in one export; export fewer days", "export_too_large"},
    {Refusal::export_range, 416, "Range starts past the end of the archive", "export_range"},
    {Refusal::too_many_exports, 429, "too many exports at once, try again shortly", "too_many_exports"},
    {Refusal::export_preparing, 503, "export being prepared, try again shortly", "export_preparing"},
    {Refusal::concatenation, 400, "concatenation is not supported; use parallelUploads: 1", "concatenation"},
    {Refusal::list_without_device, 400, "GET /files/ lists a device's unfinished uploads: give ?device_id=",
     "missing_field"},
    {Refusal::not_found, 404, "not found", "not_found"},
    {Refusal::method_not_allowed, 405, "method not allowed", "method_not_allowed"},
    {Refusal::feature_off, 404, "this feature is not switched on in the service's config.json", "feature_off"},
    {Refusal::origin_not_allowed, 403, "uploads from this web page's origin are not allowed", "origin_not_allowed"},
    {Refusal::internal_error, 500, "internal server error", "internal_error"},
    {Refusal::redeliver_not_json, 415, "POST /webhooks/redeliver needs Content-Type: application/json",
     "bad_content_type"},
    {Refusal::redeliver_bad_body, 400, "the body must be {\"ids\": [webhook-id, ...]} or {\"all\": true}",
     "bad_redeliver"},
    {Refusal::body_too_large, 413, "request body too large", "body_too_large"},
    {Refusal::photo_too_large, 413, "photo too large", "photo_too_large"},
    {Refusal::no_space, 507, "not enough free space for the photo", "no_space"},
    {Refusal::stopping, 503, "the service is stopping, try again shortly", "stopping"},
    {Refusal::store_busy, 503, "the store is busy, try again shortly", "store_busy"},
    {Refusal::too_many_connections, 503, "too many connections, try again shortly", "too_many_connections"},
};

// The reference leads into the constant table, so it stays valid for the whole run.
const RefusalRow& refusal_row(Refusal code)
{
    auto i = static_cast<std::size_t>(code);
    // The range test must come first, since it keeps the second from reading past the array. The
    // second catches a shifted table: with the no_file row left out, REFUSALS[1] would hold
    // outside_root, and asking for no_file would throw. A zero-filled last row is caught too,
    // because its code reads as missing_field, value 0.
    if (i >= REFUSAL_COUNT || REFUSALS[i].code != code)
        throw std::logic_error("refusal table out of order");
    return REFUSALS[i];
}

// Refusals that share a status share the advice, so giving a row another status may also change
// what its clients are told about retrying.
std::optional<bool> refusal_retry(unsigned status)
{
    switch (status) {
    // These can pass without the client changing its request: a lock held by another request
    // (423), too many uploads or exports (429), a full disk (507).
    case 423: case 429: case 500: case 503: case 507:
        return true;
    // Size shows the split: photo_too_large, 413, gives false here, while no_space, 507, gives
    // true above.
    case 400: case 401: case 403: case 413: case 415: case 460:
        return false;
    // The table's 404, 405, 409, 412 and 416 end here, as would a new status without a case of its
    // own.
    default:
        return std::nullopt;
    }
}

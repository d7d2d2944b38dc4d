/*
 * Takes a form upload through its checks in order and publishes the photo only when all of them
 * pass. The first refusal ends the request with its answer. The order decides what a failed
 * request leaves behind: bad fields or an unusable sha256 field stop it before the device is
 * recorded, while a missing file, a digest mismatch or a publishing refusal comes after.
 */
#include "upload_handler.h"

#include "photo_naming.h"
#include "sha256_field.h"
#include "text.h"
#include "upload_fields.h"

#include <set>

namespace fs = std::filesystem;


Answer upload(const PhotoPublishing& publishing, const Request& request)
{
    trace("---- /upload called ----");
    trace("FORM: " + form_text(request));
    trace("FILES: " + files_text(request));

    UploadFields fields = upload_fields(request.field("project"), request.field("device_id"),
                                        request.field("username"), request.field("device_label"));
    if (std::optional<Refusal> refused = fields_refusal(fields)) {
        if (refused == Refusal::missing_field)
            trace("Missing project or device_id");
        return error_answer(*refused);
    }
    if (!sha256_field_usable(request))
        return error_answer(Refusal::bad_sha256);

    // The device is recorded even if the request fails later on.
    publishing.record_device(fields);

    const FilePart* file = request.file("file");
    // A part without a file name counts as no file, even if it has content.
    if (!file || file->filename.empty()) {
        trace("No file received");
        return error_answer(Refusal::no_file);
    }
    // The bytes the device meant to send, or nothing is stored.
    if (std::optional<Refusal> refused = sha256_field_refusal(request, *file)) {
        trace("sha256 does not match the file");
        return error_answer(*refused);
    }

    // The draft is built from the trimmed fields, not the raw form, so what is published matches
    // the device recorded above.
    PhotoDraft draft{fields, file->content, file->filename, request.scope, trimmed(request.field("captured_at"))};
    Published published = publishing.publish(draft);
    if (published.refusal)
        return error_answer(*published.refusal);
    return stored_answer(fields, published);
}

std::string form_text(const Request& request)
{
    std::string out = "{";
    // Views into the request's own names, valid because the request outlives this call.
    std::set<std::string_view> shown;
    for (const auto& [name, value] : request.fields) {
        if (!shown.insert(name).second)
            continue;  // only the first value of a repeated field counts
        // A size above 1 means something follows the opening brace, so a separator is due.
        if (out.size() > 1)
            out += ", ";
        out += quoted_text(name) + ": " + quoted_text(value);
    }
    return out + "}";
}

std::string files_text(const Request& request)
{
    std::string out = "[";
    std::set<std::string_view> shown;
    for (const auto& part : request.files) {
        if (!shown.insert(part.name).second)
            continue;
        if (out.size() > 1)
            out += ", ";
        out += quoted_text(part.name);
    }
    return out + "]";
}

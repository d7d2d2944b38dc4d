/*
 * Trims what a client sent into one set of fields, then decides separately whether that set can be
 * used, so fields_refusal expects the result of upload_fields.
 */
#include "upload_fields.h"

#include "photo_naming.h"
#include "text.h"

UploadFields upload_fields(std::string_view project, std::string_view device_id, std::string_view username,
                           std::string_view device_label)
{
    UploadFields fields{trimmed(project), trimmed(device_id), trimmed(username), trimmed(device_label)};
    // Runs on trimmed values, so a user name of blanks also gets the default.
    if (fields.username.empty())
        fields.username = !fields.device_label.empty() ? fields.device_label : fields.device_id;
    return fields;
}

std::optional<Refusal> fields_refusal(const UploadFields& fields)
{
    if (fields.project.empty() || fields.device_id.empty())
        return Refusal::missing_field;
    for (const auto* text : {&fields.project, &fields.device_id, &fields.username, &fields.device_label})
        if (!usable_text(*text))
            return Refusal::bad_text;
    // Sizes are in bytes, and the project is not held to this limit.
    for (const auto* text : {&fields.device_id, &fields.username, &fields.device_label})
        if (text->size() > MAX_REGISTRY_FIELD)
            return Refusal::field_too_long;
    return std::nullopt;
}

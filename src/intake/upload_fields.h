// The fields that name a photo's project and its device, as every way of
// uploading takes them: trimmed, the user name's default, and why they
// cannot be used, if they cannot.
#pragma once

#include "refusal.h"

#include <optional>
#include <string>

// Bounded before they reach the registry, which every later save rewrites.
inline constexpr std::size_t MAX_REGISTRY_FIELD = 255;  // device_id, username, device_label

struct UploadFields {
    std::string project, device_id, username, device_label;
};

// The fields as sent, trimmed; a user name is always recorded (the label,
// else the device id, when none is sent).
UploadFields upload_fields(std::string_view project, std::string_view device_id, std::string_view username,
                           std::string_view device_label);

// missing_field, bad_text (could not become a name on disk or a registry
// entry), field_too_long, or nothing.
std::optional<Refusal> fields_refusal(const UploadFields& fields);

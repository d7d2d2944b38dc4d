/*
 * Answers a JSON list of photo sizes and digests with the path of each one already stored, or
 * null. The whole request is validated first, then the device is checked against the request's
 * scope, and only then is the index consulted. A single unusable entry therefore refuses the
 * request before any lookup, and the later reads of the JSON rely on those checks having passed.
 */
#include "photo_check.h"

#include "bounded_json.h"
#include "digest.h"
#include "metrics.h"
#include "photo_naming.h"
#include "text.h"

using json = nlohmann::json;

namespace {

bool is_text(const json& doc, const char* key)
{
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() && !trimmed(it->get<std::string>()).empty();
}

// A photo's size and digest as asked, or nothing when they are not usable.
bool usable_photo(const json& photo)
{
    if (!photo.is_object())
        return false;
    auto size = photo.find("size");
    auto digest = photo.find("sha256");
    // An unsigned number is required, so -1 and 2.0 are both refused and the later conversion to
    // 64 bits cannot change the value.
    return size != photo.end() && size->is_number_unsigned() && digest != photo.end() && digest->is_string() &&
           digest_of_hex(digest->get<std::string>()).has_value();
}

}  // namespace

Answer check_photos(const PhotoIndex& index, const Request& request)
{
    BoundedJson parsed = parse_bounded_json(request.body);
    if (!parsed.ok || !parsed.value.is_object())
        return error_answer(Refusal::check_not_json);
    const json& doc = parsed.value;
    // Presence is tested before the const lookup, which must not be used on a missing key.
    if (!is_text(doc, "project") || !is_text(doc, "device_id") || !doc.contains("photos") || !doc["photos"].is_array())
        return error_answer(Refusal::check_bad_fields);
    const json& photos = doc["photos"];
    if (photos.size() > MAX_CHECK_PHOTOS)
        return error_answer(Refusal::check_too_many);
    for (const json& photo : photos)
        if (!usable_photo(photo))
            return error_answer(Refusal::check_bad_fields);
    std::string project = trimmed(doc["project"].get<std::string>());
    std::string device_id = trimmed(doc["device_id"].get<std::string>());
    if (!usable_text(project) || !usable_text(device_id))
        return error_answer(Refusal::bad_text);
    // With device keys, only the device's own key may ask for it.
    if (request.scope)
        if (std::optional<Refusal> refused = observe_device(*request.scope, device_id))
            return error_answer(*refused);

    // The same normal form that publishing puts in a photo's identity; the project as sent, say
    // "a/./b/", would miss photos filed under "a/b".
    std::string folder = project_folder(project);
    json answers = json::array();
    for (const json& photo : photos) {
        std::uint64_t size = photo["size"].get<std::uint64_t>();
        std::string sent = photo["sha256"].get<std::string>();
        std::optional<std::filesystem::path> stored =
            stored_photo(index, PhotoIdentity{folder, device_id, size, hex_of(*digest_of_hex(sent))});
        // The digest goes back as it was sent, so the client can match it, while the lookup uses
        // the re-encoded form. A photo listed twice gets two answers.
        answers.push_back({{"sha256", sent},
                           {"size", size},
                           {"saved_as", stored ? json((std::filesystem::path(index.upload_root) / *stored).string())
                                               : json(nullptr)}});
    }
    count_photo_check(photos.size());
    return json_answer(200, {{"photos", std::move(answers)}});
}

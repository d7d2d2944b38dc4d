#include "registry_format.h"

#include "bounded_json.h"
#include "text.h"

#include <nlohmann/json.hpp>

#include <unordered_set>

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// Values an operator may have typed by hand are kept as text rather than
// failing the upload or being dropped: strings as they are, null as empty,
// anything else (42, true, {"a": 1}) as its JSON text. Nesting is bounded by
// the reader, so printing it back is too.
std::string value_text(const json& entry, const char* key)
{
    auto it = entry.find(key);
    if (it == entry.end() || it->is_null())
        return {};
    if (it->is_string())
        return it->get<std::string>();
    return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

RegistryRead parse_registry(const std::string& bytes)
{
    RegistryRead empty_unreadable{{}, false};
    BoundedJson parsed = parse_bounded_json(bytes);
    if (!parsed.ok || !parsed.value.is_object())
        return empty_unreadable;
    const json& doc = parsed.value;
    auto users = doc.find("users");
    if (users == doc.end())  // {} is an empty registry; other content must not be overwritten unseen
        return RegistryRead{{}, doc.empty()};
    if (!users->is_array())
        return empty_unreadable;

    // Elements: a string is a device id (the older form), an object is an
    // entry (the current form). Anything else cannot be an entry, and the
    // file as a whole counts as unreadable so that it is set aside.
    RegistryRead result;
    for (const auto& element : *users) {
        if (element.is_string())
            result.entries.push_back({element.get<std::string>(), "", ""});
        else if (element.is_object())
            result.entries.push_back({value_text(element, "device_id"), value_text(element, "username"),
                                      value_text(element, "device_label")});
        else
            return empty_unreadable;
    }
    return result;
}

std::vector<DeviceEntry> normalised(const std::vector<DeviceEntry>& entries)
{
    std::vector<DeviceEntry> normal;
    std::unordered_set<std::string> seen;
    for (const auto& e : entries) {
        std::string id = trimmed(e.device_id);
        if (id.empty() || !seen.insert(id).second)
            continue;
        normal.push_back({id, trimmed(e.username), trimmed(e.device_label)});
    }
    return normal;
}

namespace {

// A JSON string as the registry writes it: non-ASCII as \u escapes.
std::string quoted(const std::string& text)
{
    return json(text).dump(-1, ' ', true);
}

}  // namespace

std::string entry_text(const DeviceEntry& entry)
{
    return "    {\n      \"device_id\": " + quoted(entry.device_id) + ",\n      \"username\": " + quoted(entry.username) +
           ",\n      \"device_label\": " + quoted(entry.device_label) + "\n    }";
}

std::string registry_text_of(const std::vector<std::string>& entry_texts)
{
    if (entry_texts.empty())
        return "{\n  \"users\": []\n}";
    std::size_t size = 32;
    for (const auto& text : entry_texts)
        size += text.size() + 2;
    std::string out;
    out.reserve(size);
    out += "{\n  \"users\": [\n";
    for (std::size_t i = 0; i < entry_texts.size(); ++i) {
        if (i > 0)
            out += ",\n";
        out += entry_texts[i];
    }
    out += "\n  ]\n}";
    return out;
}

std::string registry_text(const std::vector<DeviceEntry>& entries)
{
    ordered_json list = ordered_json::array();
    for (const auto& e : entries)
        list.push_back(ordered_json{{"device_id", e.device_id}, {"username", e.username}, {"device_label", e.device_label}});
    ordered_json doc = ordered_json::object();
    doc["users"] = std::move(list);
    return doc.dump(2, ' ', true);
}

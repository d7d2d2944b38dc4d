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

namespace {

// Reads a registry straight from the parser's events, without building the
// whole document: a registry of 100,000 devices as a tree takes many times
// the file's size and most of the time. Only the plain shapes are read here
// (values that are strings or null); a hand-edited number or object as a
// value is left to parse_registry_tree, which prints it as its JSON text.
class RegistryEvents {
public:
    enum class Verdict { unknown, read, unreadable, needs_tree };
    Verdict verdict = Verdict::unknown;
    std::vector<DeviceEntry> entries;
    bool has_users = false;
    bool other_keys = false;

    bool null() { return value(std::string(), true); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const std::string&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool string(std::string& text) { return value(std::move(text), false); }

    bool start_object(std::size_t)
    {
        if (!enter())
            return false;
        if (depth_ == 1)
            return true;
        if (depth_ == 2 && top_key_ == "users")
            return fail(Verdict::unreadable);  // "users" must be a list
        if (in_users() && depth_ == 3) {  // an entry of the current form
            entries.push_back({});
            field_ = nullptr;
            return true;
        }
        return inside_users_value() ? fail(Verdict::needs_tree) : true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t)
    {
        if (!enter())
            return false;
        if (depth_ == 1)
            return fail(Verdict::unreadable);  // the document itself must be an object
        if (depth_ == 2 && top_key_ == "users") {
            has_users = true;
            entries.clear();  // a repeated "users": the last one counts
            users_depth_ = 2;
            return true;
        }
        if (in_users() && depth_ == 3)
            return fail(Verdict::unreadable);  // a list as an element
        return inside_users_value() ? fail(Verdict::needs_tree) : true;
    }
    bool end_array() { return leave(); }

    bool key(std::string& name)
    {
        if (depth_ == 1) {
            top_key_ = name;
            if (name != "users")
                other_keys = true;
        } else if (in_users() && depth_ == 3) {
            field_ = name == "device_id"      ? &entries.back().device_id
                     : name == "username"     ? &entries.back().username
                     : name == "device_label" ? &entries.back().device_label
                                              : nullptr;
            entry_key_depth_ = depth_;
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
    {
        return fail(Verdict::unreadable);
    }

private:
    int depth_ = 0;
    int users_depth_ = 0;  // 2 while inside the "users" array
    int entry_key_depth_ = 0;
    std::string top_key_;
    std::string* field_ = nullptr;

    bool fail(Verdict v)
    {
        verdict = v;
        return false;
    }
    bool enter()
    {
        if (++depth_ > MAX_JSON_DEPTH)
            return fail(Verdict::unreadable);
        return true;
    }
    bool leave()
    {
        if (depth_ == users_depth_)
            users_depth_ = 0;
        --depth_;
        field_ = nullptr;
        return true;
    }
    bool in_users() const { return users_depth_ == 2 && depth_ >= 2; }
    // A value inside an entry that is one of the three fields.
    bool inside_users_value() const { return in_users() && depth_ > 3 && field_ != nullptr; }

    bool value(std::string text, bool is_null)
    {
        if (depth_ == 1) {
            if (top_key_ == "users")
                return fail(Verdict::unreadable);  // "users" must be a list
            return true;
        }
        if (depth_ == 0)
            return fail(Verdict::unreadable);  // a bare value as the document
        if (in_users() && depth_ == 2) {       // an element of the list
            if (is_null)
                return fail(Verdict::unreadable);
            entries.push_back({std::move(text), "", ""});  // the older form: a device id
            return true;
        }
        if (in_users() && depth_ == 3 && field_) {
            *field_ = is_null ? std::string() : std::move(text);
            field_ = nullptr;
        }
        return true;
    }
    bool scalar()
    {
        if (depth_ == 1 && top_key_ == "users")
            return fail(Verdict::unreadable);
        if (depth_ == 0 || (in_users() && depth_ == 2))
            return fail(Verdict::unreadable);
        if (in_users() && depth_ == 3 && field_)
            return fail(Verdict::needs_tree);
        return true;
    }
};

}  // namespace

RegistryRead parse_registry(const std::string& bytes)
{
    std::string_view text = bytes;
    if (text.starts_with("\xEF\xBB\xBF"))  // Windows editors add one
        text.remove_prefix(3);
    RegistryEvents events;
    bool complete = json::sax_parse(text.begin(), text.end(), &events);
    if (events.verdict == RegistryEvents::Verdict::needs_tree)
        return parse_registry_tree(bytes);
    if (!complete || events.verdict == RegistryEvents::Verdict::unreadable)
        return RegistryRead{{}, false};
    if (!events.has_users)  // {} is an empty registry; other content must not be overwritten unseen
        return RegistryRead{{}, !events.other_keys};
    return RegistryRead{std::move(events.entries), true};
}

RegistryRead parse_registry_tree(const std::string& bytes)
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
        return std::string(REGISTRY_EMPTY);
    std::size_t size = REGISTRY_START.size() + REGISTRY_END.size();
    for (const auto& text : entry_texts)
        size += text.size() + REGISTRY_SEPARATOR.size();
    std::string out;
    out.reserve(size);
    out += REGISTRY_START;
    for (std::size_t i = 0; i < entry_texts.size(); ++i) {
        if (i > 0)
            out += REGISTRY_SEPARATOR;
        out += entry_texts[i];
    }
    out += REGISTRY_END;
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

#include "bounded_json.h"

BoundedJson parse_bounded_json(std::string_view text)
{
    if (text.starts_with("\xEF\xBB\xBF"))  // Windows editors add one
        text.remove_prefix(3);
    BoundedJson result;
    // The parser itself keeps its own stack, not the thread's: only the
    // value it builds needs the bound, and values past it are dropped.
    nlohmann::json::parser_callback_t bound = [&result](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > MAX_JSON_DEPTH)
            result.too_deep = true;
        return !result.too_deep;
    };
    result.value = nlohmann::json::parse(text.begin(), text.end(), bound, false);
    result.ok = !result.too_deep && !result.value.is_discarded();
    if (!result.ok)
        result.value = nlohmann::json(nlohmann::json::value_t::discarded);
    return result;
}

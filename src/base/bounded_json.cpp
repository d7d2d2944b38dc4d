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
    if (!result.ok && !result.too_deep) {
        // Only on the way out: parsed again, for where it went wrong.
        try {
            nlohmann::json again = nlohmann::json::parse(text.begin(), text.end(), bound, true);
        } catch (const nlohmann::json::parse_error& e) {
            result.error_byte = e.byte;
        } catch (...) {
        }
    }
    return result;
}

std::string line_and_column(std::string_view text, std::size_t byte)
{
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i + 1 < byte && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            ++column;  // a character, not the rest of one
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

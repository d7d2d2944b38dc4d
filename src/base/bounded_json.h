// JSON text from files that people edit, parsed with a bound on nesting.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

// Deeper than any configuration or registry is written; a deeper value would
// make every later walk of it (printing it, say) a recursion without bound.
inline constexpr int MAX_JSON_DEPTH = 64;

struct BoundedJson {
    nlohmann::json value;   // discarded when not `ok`
    bool ok = false;        // valid JSON within the depth bound
    bool too_deep = false;  // valid or not, nested deeper than the bound
    std::size_t error_byte = 0;  // not valid JSON: where the parser stopped (1 = the first byte)
};

// Line and column (from 1) of a byte of `text` (from 1), for messages.
std::string line_and_column(std::string_view text, std::size_t byte);

// Parses `text` (a leading UTF-8 byte-order mark is skipped). Never throws
// for bad input, and never builds a value deeper than MAX_JSON_DEPTH.
BoundedJson parse_bounded_json(std::string_view text);

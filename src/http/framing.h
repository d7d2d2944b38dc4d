// The framing checks on a request head: what RFC 9112 says a server must
// refuse, since a proxy in front may frame the same bytes differently
// (request smuggling). A pure function over the head's fields.
#pragma once

#include "refusal.h"

#include <optional>
#include <string_view>
#include <vector>

struct HeaderField {
    std::string_view name, value;
    // False when the line did not end in CR LF (a bare LF), or the value
    // was cut short at a NUL: bytes another parser would read otherwise.
    bool line_intact = true;
};

// Why the head is refused: two different Content-Lengths, Content-Length
// beside Transfer-Encoding, white space in a field name or before its
// colon, NUL in a field, a bare LF, HTTP/1.1 without exactly one Host.
std::optional<Refusal> framing_refusal(const std::vector<HeaderField>& fields, std::string_view version);

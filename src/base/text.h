// Text helpers: trimming, UTF-8, and the console trace.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The text with leading and trailing Unicode white space removed.
std::string trimmed(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The value of one hex digit (either case), or -1.
int hex_value(char c);

// Equal but for the letter case of ASCII letters (header names, schemes).
bool equal_ignoring_case(std::string_view a, std::string_view b);

// Text for a header value (RFC 8187's percent-encoding of UTF-8): letters,
// digits, "/" and !#$&+-.^_`|~ as they are, every other byte as %XX, so
// that a client decoding the value as Latin-1 and one percent-decoding it
// (decodeURIComponent) both see what was meant.
std::string percent_encoded(std::string_view text);
// The same with `plain` as the only marks kept as they are.
std::string percent_encoded(std::string_view text, std::string_view plain);
// A URL's query value or path segment: letters, digits and -._~ as they
// are (RFC 3986's unreserved), every other byte as %XX.
std::string url_component(std::string_view text);

// Writes one whole line to standard output at once and flushes it, so lines
// of concurrent requests never interleave and pipes see them live.
void trace(std::string_view line);

// Text safe to print on one trace line: control characters and bytes that
// are not UTF-8 are shown as escapes. `quoted_text` also wraps it in '...'.
std::string escaped(std::string_view text);
std::string quoted_text(std::string_view text);

// Standard base64 (RFC 4648 section 4) with its padding; nullopt for
// anything else. Whitespace is not allowed.
std::optional<std::string> base64_decoded(std::string_view text);
std::string base64_encoded(std::string_view bytes);

// Text safe inside HTML elements and quoted attributes: & < > " ' escaped.
std::string html_escaped(std::string_view text);

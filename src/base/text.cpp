/*
 * Holds text helpers that work byte by byte and do not depend on the locale: trimming, comparing,
 * checking UTF-8, and writing text safely into logs, URLs, HTML and base64. The log escapes rest
 * on the UTF-8 check, which decides whether a sequence is copied or its bytes are spelled out.
 * Decoders report bad input through nullopt or -1 and do not throw for it. Apart from the mutex in
 * trace, nothing is kept between calls.
 */
#include "text.h"

#include <cstdint>
#include <cstdio>
#include <mutex>

namespace {

// Length of the white-space character at the start of `s`, or 0. Covers the
// Unicode White_Space property in UTF-8.
std::size_t space_at_start(std::string_view s)
{
    if (s.empty())
        return 0;
    auto c = static_cast<unsigned char>(s[0]);
    // The range 0x09 to 0x0D runs from tab to carriage return.
    if (c == ' ' || (c >= 0x09 && c <= 0x0D))
        return 1;
    // These are U+0085 (next line) and U+00A0 (no-break space).
    if (s.size() >= 2 && c == 0xC2 && (s[1] == '\x85' || s[1] == '\xA0'))
        return 2;
    if (s.size() >= 3) {
        auto b1 = static_cast<unsigned char>(s[1]), b2 = static_cast<unsigned char>(s[2]);
        if (c == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;                 // U+1680
        if (c == 0xE2 && b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                                        // U+2000-200A, 2028, 2029, 202F
        if (c == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;                 // U+205F
        if (c == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;                 // U+3000
    }
    return 0;
}

std::size_t space_at_end(std::string_view s)
{
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at_start(s.substr(s.size() - n)) == n)
            return n;
    return 0;
}

}  // namespace

std::string trimmed(std::string_view text)
{
    // Each pass removes one character until the length found is 0; text made of spaces alone ends
    // up empty.
    while (std::size_t n = space_at_start(text))
        text.remove_prefix(n);
    while (std::size_t n = space_at_end(text))
        text.remove_suffix(n);
    return std::string(text);
}

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        // Only A to Z are folded, so letters outside ASCII must match byte for byte.
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len;
        std::uint32_t cp;
        // Lead bytes C0 and C1 could only begin overlong forms, and F5 and above would pass
        // U+10FFFF, so both fall through to the refusal.
        if (c < 0x80) { ++i; continue; }
        else if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
        else return false;
        // A sequence cut off by the end of the text is refused before its bytes are read.
        if (i + len > text.size())
            return false;
        for (std::size_t k = 1; k < len; ++k) {
            auto b = static_cast<unsigned char>(text[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
            // sign.
            cp = (cp << 6) | (b & 0x3F);
        }
        // Refuses what the lead byte alone cannot rule out: overlong forms (E0 80 AF would be 0x2F
        // in three bytes), values above U+10FFFF, and the surrogates.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

void trace(std::string_view line)
{
    static std::mutex mutex;
    std::string whole(line);
    // The newline joins the text before the lock is taken, so one write puts out the whole line
    // and threads cannot split it.
    whole += '\n';
    std::lock_guard lock(mutex);
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    // Flushed at once, since standard output is fully buffered when it goes to a pipe or file and
    // lines would otherwise appear late.
    std::fflush(stdout);
}

namespace {

std::string hex_escape(unsigned value, int digits)
{
    static const char* hex = "0123456789abcdef";
    std::string out = digits == 2 ? "\\x" : "\\u";
    // Starts at the highest digit: four digits use shifts 12, 8, 4 and 0, so 0x2028 is written as
    // 2028.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hex[(value >> shift) & 0xF];
    return out;
}

// `in_quotes` also escapes the backslash and the single quote, so that a quote in the text cannot
// be taken for the closing one.
std::string escaped_text(std::string_view text, bool in_quotes)
{
    std::string out;
    out.reserve(text.size() + 2);
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if (c == '\n') out += "\\n";
            else if (c == '\r') out += "\\r";
            else if (c == '\t') out += "\\t";
            else if (c < 0x20 || c == 0x7F) out += hex_escape(c, 2);
            else if (in_quotes && (c == '\\' || c == '\'')) { out += '\\'; out += static_cast<char>(c); }
            else out += static_cast<char>(c);
            ++i;
            continue;
        }
        // The length is only a first guess from the lead byte. A stray continuation byte gets 2
        // here and is then refused by is_valid_utf8.
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
        std::string_view seq = text.substr(i, len);
        if (seq.size() != len || !is_valid_utf8(seq)) {
            out += hex_escape(c, 2);  // a byte that is not UTF-8
            // Moves on by one byte, not by the guessed length, so a valid character right after a
            // bad byte is still recognised.
            ++i;
            continue;
        }
        // C1 controls and the Unicode line and paragraph separators also
        // break lines in some terminals and log viewers.
        if (len == 2 && c == 0xC2 && static_cast<unsigned char>(seq[1]) < 0xA0)
            out += hex_escape(static_cast<unsigned char>(seq[1]), 2);
        else if (seq == "\xE2\x80\xA8" || seq == "\xE2\x80\xA9")
            out += hex_escape(seq[2] == '\xA8' ? 0x2028 : 0x2029, 4);
        else
            out += seq;
        i += len;
    }
    return out;
}

}  // namespace

std::string escaped(std::string_view text)
{
    return escaped_text(text, false);
}

std::string quoted_text(std::string_view text)
{
    std::string out = "'";
    out += escaped_text(text, true);
    out += '\'';
    return out;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // Callers must test for a negative result before combining digits.
    return -1;
}

namespace {

constexpr const char* BASE64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

std::optional<std::string> base64_decoded(std::string_view text)
{
    // Unpadded text is refused here, while empty text passes and decodes to an empty string.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding is accepted only as the third or fourth character of the last group;
            // anywhere else "=" goes on to base64_value and is refused.
            if (c == '=' && last && j >= 2) {
                ++padding;
                v[j] = 0;
                continue;
            }
            if (padding > 0 || (v[j] = base64_value(c)) < 0)
                return std::nullopt;  // a digit after padding, or no digit
        }
        // Four 6-bit values make 24 bits: "TWE=" gives 0x4D6100, whose first two bytes are "Ma".
        // "TWF=" gives 0x4D6140 and is refused below, because bits are set in the padded byte.
        unsigned bits = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        // Padding stands for zero bits only: other bits there make a second
        // spelling of the same bytes.
        if ((padding == 1 && (bits & 0xFF)) || (padding == 2 && (bits & 0xFFFF)))
            return std::nullopt;
        out += static_cast<char>(bits >> 16);
        if (padding < 2)
            out += static_cast<char>((bits >> 8) & 0xFF);
        if (padding < 1)
            out += static_cast<char>(bits & 0xFF);
    }
    return out;
}

std::string base64_encoded(std::string_view bytes)
{
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // The last group may hold just 1 or 2 bytes; the missing ones enter `bits` as zeros.
        std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned bits = 0;
        for (std::size_t j = 0; j < 3; ++j)
            bits = (bits << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        // n bytes need n + 1 digits and "=" fills the rest: "M" alone becomes "TQ==".
        for (std::size_t j = 0; j < 4; ++j)
            out += j <= n ? BASE64[(bits >> (18 - 6 * j)) & 0x3F] : '=';
    }
    return out;
}

// "/" stays plain, so a path keeps its segments. "%" is not in the set and is therefore encoded,
// which lets the result be decoded without doubt.
std::string percent_encoded(std::string_view text) { return percent_encoded(text, "/!#$&+-.^_`|~"); }

// Leaves just the unreserved characters of URLs plain; "/", "&" and "=" are encoded, so the text
// stays within one path segment or query value.
std::string url_component(std::string_view text) { return percent_encoded(text, "-._~"); }

std::string percent_encoded(std::string_view text, std::string_view plain)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Works on bytes, so a character outside ASCII takes several escapes: U+00E9 becomes
        // %C3%A9. The unsigned type keeps the shift below from giving a negative index.
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
            plain.find(c) != std::string_view::npos) {
            out += c;
        } else {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        }
    }
    return out;
}

std::string html_escaped(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    // A single pass, so the "&" of an entity just written is not escaped again. Both kinds of
    // quote are replaced, which lets the result stand in a quoted attribute as well as in text.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

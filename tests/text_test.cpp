// Text helpers: trimming, UTF-8 and trace escaping.
#include "text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimmedRemovesUnicodeWhiteSpace)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", ""},
        {" \t\r\n\v\fa1\n", "a1"},
        {"Cam 7", "Cam 7"},
        {"\xC2\xA0" "Cam 7\xE3\x80\x80", "Cam 7"},               // no-break space, ideographic space
        {"\xE2\x80\x83" "x\xE2\x80\xA8\xC2\x85", "x"},          // em space, line separator, NEL
        {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},                  // zero-width space is not white space
        {"  Zoë Ödegaard ", "Zoë Ödegaard"},
        {"\xFF  ", "\xFF"},                                  // a stray byte stays for the UTF-8 check
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(trimmed(in), out) << in;
}

TEST(Text, Utf8Validation)
{
    const std::pair<std::string, bool> cases[] = {
        {"", true},           {"plain", true},         {"Zoë", true},
        {"\xF0\x9F\x93\xB7", true},                   // camera emoji
        {"\xFF", false},      {"\xC3", false},         {"\xC0\xAF", false},  // overlong "/"
        {"\xED\xA0\x80", false},                       // surrogate
        {"\xF4\x90\x80\x80", false},                   // beyond U+10FFFF
        {"\xE0\x80\xAF", false},                       // overlong
        {std::string("a\0b", 3), true},                // NUL is valid UTF-8; refused elsewhere
    };
    for (const auto& [in, ok] : cases)
        EXPECT_EQ(is_valid_utf8(in), ok) << in;
}

TEST(Text, TraceValuesStayOnOneLine)
{
    const std::pair<std::string, std::string> cases[] = {
        {"Bridge 12", "'Bridge 12'"},
        {"it's", "'it\\'s'"},
        {"C:\\pics", "'C:\\\\pics'"},
        {"a\nFORM: {}", "'a\\nFORM: {}'"},
        {"\r\t\x1b[31m", "'\\r\\t\\x1b[31m'"},
        {std::string("a\0b", 3), "'a\\x00b'"},
        {"\x7f", "'\\x7f'"},
        {"Zoë 📷", "'Zoë 📷'"},
        {"\xC2\x85|\xE2\x80\xA8", "'\\x85|\\u2028'"},
        {"\xFF\xC3", "'\\xff\\xc3'"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(quoted_text(in), out) << in;
    EXPECT_EQ(escaped("up/it's\\x\n"), "up/it's\\x\\n");  // unquoted: only controls escaped
}

}  // namespace

// Each use keeps its own marks as they are: a header value (RFC 8187 and
// "/"), a file name's filename* (attr-char, no "/"), a URL's query value.
TEST(Text, PercentEncodingKeepsOnlyItsPlainMarks)
{
    const std::string text = "Site 3/a&b~c_d.e-f+g\xC3\xA9";
    EXPECT_EQ(percent_encoded(text), "Site%203/a&b~c_d.e-f+g%C3%A9");
    EXPECT_EQ(percent_encoded(text, "!#$&+-.^_`|~"), "Site%203%2Fa&b~c_d.e-f+g%C3%A9");
    EXPECT_EQ(url_component(text), "Site%203%2Fa%26b~c_d.e-f%2Bg%C3%A9");
}

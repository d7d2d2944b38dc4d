// The framing checks on a request head, from a table.
#include "framing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A head as the parser would hand it over. The verdict is the refusal expected, or nullopt for a
// head that passes.
struct FramingCase {
    const char* what;
    std::vector<HeaderField> fields;
    std::string version;
    std::optional<Refusal> verdict;
};

TEST(Framing, TableOfHeads)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL bytes: "a\0b"sv has three bytes, where a plain literal would end
    // after the a. The third value, false, marks a line that ended in a bare LF. Rows with names
    // in other letter cases show that case does not hide a repeated header, and equal lengths
    // given twice pass while 10 and 11 conflict.
    const FramingCase cases[] = {
        {"plain", {{"Host", "x"}, {"Content-Length", "10"}}, "HTTP/1.1", std::nullopt},
        {"chunked", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}}, "HTTP/1.1", std::nullopt},
        {"the same length twice", {{"Host", "x"}, {"Content-Length", "10"}, {"content-length", "10"}}, "HTTP/1.1",
         std::nullopt},
        {"HTTP/1.0 without Host", {{"Content-Length", "1"}}, "HTTP/1.0", std::nullopt},
        {"two lengths", {{"Host", "x"}, {"Content-Length", "10"}, {"Content-Length", "11"}}, "HTTP/1.1",
         Refusal::conflicting_lengths},
        {"length and chunked", {{"Host", "x"}, {"Content-Length", "10"}, {"TRANSFER-ENCODING", "chunked"}}, "HTTP/1.1",
         Refusal::length_with_transfer_encoding},
        {"space before the colon", {{"Host", "x"}, {"Content-Length ", "10"}}, "HTTP/1.1", Refusal::malformed_header},
        {"NUL in a value", {{"Host", "x"}, {"X-A", "a\0b"sv}}, "HTTP/1.1", Refusal::malformed_header},
        {"NUL in a name", {{"Host", "x"}, {"X\0A"sv, "a"}}, "HTTP/1.1", Refusal::malformed_header},
        {"empty name", {{"Host", "x"}, {"", "a"}}, "HTTP/1.1", Refusal::malformed_header},
        {"bare LF", {{"Host", "x"}, {"X-A", "a", false}}, "HTTP/1.1", Refusal::malformed_header},
        {"no Host", {{"Content-Length", "1"}}, "HTTP/1.1", Refusal::missing_host},
        {"two Hosts", {{"Host", "x"}, {"host", "y"}}, "HTTP/1.1", Refusal::several_hosts},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Comparing the optionals checks both directions, as nullopt equals nothing but nullopt.
        EXPECT_EQ(framing_refusal(c.fields, c.version), c.verdict);
    }
}

}  // namespace

// The tus header fields from tables: base64, Upload-Metadata, numbers,
// Upload-Checksum and the date of Upload-Expires.
#include "tus_headers.h"

#include <gtest/gtest.h>

namespace {

// Checks the parsers and writers of tus header values, mostly by running tables of input and
// expected result. A refused value comes back as std::nullopt, except for checksums, which also
// carry a reason. Base64 is the base for the rest: metadata values and checksum digests are both
// written in it, so its strictness decides what they accept.
TEST(TusHeaders, Base64AsTheStandardHasItAndNothingElse)
{
    // Zg== and Zh== differ only in the bits the padding leaves unused: g ends in 0000 and gives f,
    // h ends in 0001 and is refused.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"4pyTIMOgIGxhIG1vZGU=", "\xe2\x9c\x93 \xc3\xa0 la mode"},
        {"+/+/", "\xfb\xff\xbf"},
        {"Zg", std::nullopt},      // padding left out
        {"Zg=", std::nullopt},
        {"Z===", std::nullopt},    // too much padding
        {"Zh==", std::nullopt},    // bits under the padding
        {"Zg==Zg==", std::nullopt},  // padding inside
        {"Zm9v\n", std::nullopt},
        {"Zm 9", std::nullopt},
        {"-_8=", std::nullopt},    // the URL alphabet
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(base64_decoded(text), expected);
        if (expected) {
            // Encoding must give back the same text, so each accepted value has just one spelling.
            EXPECT_EQ(base64_encoded(*expected), text);
        }
    }
}

TEST(TusHeaders, MetadataPairsKeysAndValues)
{
    struct Case {
        const char* header;
        std::optional<Metadata> expected;
    };
    // An empty header is valid and gives no pairs, while std::nullopt refuses the whole header,
    // not just the faulty pair. Spaces around a key are dropped, and a key without a value is kept
    // with an empty one.
    const Case cases[] = {
        {"", Metadata{}},
        {"project cDE=", Metadata{{"project", "p1"}}},
        {"project cDE=,device_id ZGV2MQ==", Metadata{{"project", "p1"}, {"device_id", "dev1"}}},
        {"project cDE=, is_confidential ,filename YS5qcGc=",
         Metadata{{"project", "p1"}, {"is_confidential", ""}, {"filename", "a.jpg"}}},
        {"project  cDE=", Metadata{{"project", "p1"}}},
        {"project cDE=,project cDI=", std::nullopt},  // a key twice
        {"project cDE", std::nullopt},                // not base64
        {"project cDE=,", Metadata{{"project", "p1"}}},  // a trailing comma is let go
        {",project cDE=", std::nullopt},
        {"pro\x01ject cDE=", std::nullopt},
    };
    for (const auto& [header, expected] : cases) {
        SCOPED_TRACE(header);
        EXPECT_EQ(parsed_metadata(header), expected);
    }
    Metadata m = *parsed_metadata("filename YS5qcGc=");
    EXPECT_EQ(metadata_value(m, "filename"), "a.jpg");
    // An absent key reads as empty text, just like a key sent without a value.
    EXPECT_EQ(metadata_value(m, "project"), "");
}

TEST(TusHeaders, NumbersAreDigitsOnly)
{
    // The largest number accepted is 2^62 itself; one more is refused. The row of twenty nines
    // would not even fit in 64 bits.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},
        {"31457280", 31457280},
        {"4611686018427387904", std::uint64_t(1) << 62},
        {"4611686018427387905", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(header_number(text), expected);
    }
}

TEST(TusHeaders, ChecksumNamesAnAlgorithmAndItsDigest)
{
    std::string sha1_abc = *base64_decoded("qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    ChecksumHeader good = parsed_checksum("sha1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
    ASSERT_TRUE(good.checksum);
    EXPECT_EQ(good.checksum->algorithm, DigestAlgorithm::sha1);
    // The digest is held as raw bytes, 20 for SHA-1, not as the base64 text of the header.
    EXPECT_EQ(good.checksum->digest, sha1_abc);
    EXPECT_EQ(parsed_checksum("sha256 ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=").checksum->algorithm,
              DigestAlgorithm::sha256);

    // An unknown algorithm is unsupported even when its digest is well formed. A known one with a
    // missing, undecodable or wrongly sized digest is malformed, and so is a leading space.
    const std::pair<const char*, ChecksumError> bad[] = {
        {"md5 1B2M2Y8AsgTpgAmY7PhCfg==", ChecksumError::unsupported},
        {"crc32 AAAAAA==", ChecksumError::unsupported},
        {"sha1", ChecksumError::malformed},
        {"sha1 ", ChecksumError::malformed},
        {"sha1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0", ChecksumError::malformed},  // not base64
        {"sha256 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", ChecksumError::malformed},  // a SHA-1's size
        {" sha1 qZk+NkcGgWq6PiVxeFDCbJzQ2J0=", ChecksumError::malformed},
    };
    for (const auto& [header, error] : bad) {
        SCOPED_TRACE(header);
        ChecksumHeader parsed = parsed_checksum(header);
        EXPECT_FALSE(parsed.checksum);
        EXPECT_EQ(parsed.error, error);
    }
}

TEST(TusHeaders, ExpiryDatesAreHttpDates)
{
    EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    // The fraction is cut off, not rounded: .9 still gives second 52.
    EXPECT_EQ(http_date(1797494692.9), "Thu, 17 Dec 2026 08:04:52 GMT");
    EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
}

}  // namespace

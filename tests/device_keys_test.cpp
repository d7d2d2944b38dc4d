// Device keys: the keys file, credentials, and re-reading on change.
#include "device_keys.h"

#include "base64.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Each byte becomes two lower-case digits, high half first: 0xBA gives 'b' from 0xBA >> 4 = 11 and
// 'a' from 0xBA & 15 = 10. Reading the bytes as unsigned keeps both indexes within 0 to 15.
std::string hex(const KeyHash& h)
{
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : h) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Builds the text of a keys file from pairs of device id and plain key; only the key's SHA-256
// goes into the text. Ids are inserted without JSON escaping, so they must hold no quotes or
// backslashes.
std::string keys_json(const std::vector<std::pair<std::string, std::string>>& entries)
{
    std::string out = R"({"devices": [)";
    for (std::size_t i = 0; i < entries.size(); ++i)
        out += (i ? ", " : "") + std::string(R"({"device_id": ")") + entries[i].first + R"(", "key_sha256": ")" +
               hex(sha256(entries[i].second)) + "\"}";
    return out + "]}";
}

TEST(DeviceKeys, Sha256OfAKnownText)
{
    EXPECT_EQ(hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DeviceKeys, FileErrors)
{
    const std::pair<const char*, const char*> cases[] = {
        {"not JSON", "devices: []"},
        {"not an object", "[]"},
        {"no devices", R"({"keys": []})"},
        {"entry not an object", R"({"devices": ["a1"]})"},
        {"no device id", R"({"devices": [{"key_sha256": "00"}]})"},
        {"hash too short", R"({"devices": [{"device_id": "a1", "key_sha256": "abcd"}]})"},
        {"hash not hex", R"({"devices": [{"device_id": "a1", "key_sha256": ")" "zz" "00000000000000000000000000000000000000000000000000000000000000" R"("}]})"},
    };
    // Every text must be refused by an exception, not by an empty or partial list. The trace names
    // the case, since the failing line is the same for all of them.
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        EXPECT_THROW(parse_device_keys(text), std::runtime_error);
    }
    // 64 digits 'A' are 32 bytes of 0xAA, so this one entry shows that upper-case hex is accepted
    // and that blanks around the id are dropped.
    auto keys = parse_device_keys(R"({"devices": [{"device_id": " a1 ", "key_sha256": ")" + std::string(64, 'A') + R"("}]})");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].device_id, "a1");
    EXPECT_EQ(keys[0].key_sha256[0], 0xAA);
}

TEST(DeviceKeys, Credentials)
{
    // An id may appear more than once: a1 holds three keys here, so an old and a new key work side
    // by side.
    auto keys = parse_device_keys(keys_json({{"a1", "key-one"}, {"a1", "key-rotated"}, {"b2", "key-two"}, {"a1", "key:colon"}}));
    // known says that the header carries a key from the file, allowed that this key belongs to the
    // device asked about. key-two with a1 is known but not allowed.
    struct Case {
        const char* what;
        std::string header;
        const char* device;
        bool known, allowed;
    };
    const Case cases[] = {
        {"no header", "", "a1", false, false},
        {"scheme alone", "Bearer", "a1", false, false},
        {"unknown scheme", "Token key-one", "a1", false, false},
        {"unknown key", "Bearer key-zero", "a1", false, false},
        {"Bearer", "Bearer key-one", "a1", true, true},
        {"scheme in any case, blanks around", "  bearer   key-one ", "a1", true, true},
        {"second key of the device", "Bearer key-rotated", "a1", true, true},
        {"another device's key", "Bearer key-two", "a1", true, false},
        {"Basic", "Basic " + base64("a1:key-one"), "a1", true, true},
        {"Basic key with a colon", "Basic " + base64("a1:key:colon"), "a1", true, true},
        {"Basic under another user name", "Basic " + base64("b2:key-one"), "a1", true, false},
        {"Basic not base64", "Basic !!!", "a1", false, false},
        {"Basic without a colon", "Basic " + base64("a1key-one"), "a1", false, false},
        {"Basic with an empty key", "Basic " + base64("a1:"), "a1", false, false},
        {"a huge header", "Bearer " + std::string(100000, 'k'), "a1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        KeyCheck check = check_authorization(c.header, keys);
        EXPECT_EQ(check.known, c.known);
        // The device is checked in a second step, from the result of the first, so the header is
        // matched against the keys only once.
        EXPECT_EQ(key_allows(check, c.device), c.allowed);
    }
}

TEST(DeviceKeys, ChangesAreReadAndBrokenEditsKeepTheLastGoodKeys)
{
    // The process id in the name keeps test processes that run at the same time from replacing
    // each other's file.
    fs::path file = fs::temp_directory_path() / ("photo-intake-keys-" + std::to_string(::getpid()) + ".json");
    auto write = [&](const std::string& text) {
        fs::path temp = file.string() + ".new";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file. The rename below therefore never publishes half a text.
        std::ofstream(temp) << text;
        fs::rename(temp, file);  // as editors and scripts replace files
    };
    write(keys_json({{"a1", "k1"}, {"b2", "k2"}}));
    // The only successful load in this test. From here on check_request_key has to notice by
    // itself that the file was replaced.
    load_device_keys(file);
    EXPECT_TRUE(device_keys_enabled());
    EXPECT_TRUE(check_request_key("Bearer k2").known);

    write(keys_json({{"a1", "k1"}}));  // b2 revoked
    EXPECT_FALSE(check_request_key("Bearer k2").known);
    EXPECT_TRUE(check_request_key("Bearer k1").known);

    // Capture starts before the broken text is written, because the message comes from the next
    // check, not from the write.
    testing::internal::CaptureStderr();
    write("{\"devices\": [");
    EXPECT_TRUE(check_request_key("Bearer k1").known);
    // The second check meets the same broken file. It must still accept k1 and add no second line,
    // which the count of newlines below shows.
    EXPECT_TRUE(check_request_key("Bearer k1").known);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("keeping the keys read before"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "said once per change";

    // A good file after a broken one is taken up again, and it replaces the kept keys instead of
    // adding to them: k3 works and k1 no longer does.
    write(keys_json({{"c3", "k3"}}));
    EXPECT_TRUE(check_request_key("Bearer k3").known);
    EXPECT_FALSE(check_request_key("Bearer k1").known);

    // A deleted file is a change that cannot be used like any other.
    fs::remove(file);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(check_request_key("Bearer k3").known);
    EXPECT_TRUE(check_request_key("Bearer k3").known);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("keeping the keys read before"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "said once per change";
    // An explicit load reports the missing file to its caller by throwing, while the checks above
    // go on with the keys they have.
    EXPECT_THROW(load_device_keys(file), std::runtime_error);
}

}  // namespace

// SHA-256 at once and streamed, against known digests.
#include "digest.h"
#include "text.h"

#include <gtest/gtest.h>

namespace {

// The last text is 56 bytes long. SHA-256 padding needs at least 9 more, which makes 65 and spills
// into a second 64-byte block, a path the short texts never take.
TEST(Digest, KnownValuesWholeAndSplitAtEveryByte)
{
    const std::pair<std::string, const char*> cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(hex_of(sha256(text)), expected);
        // The bound is inclusive, so the first and the last split each hand one add zero bytes.
        // "abc" is split at 0, 1, 2 and 3; the empty text is added as two empty pieces.
        for (std::size_t split = 0; split <= text.size(); ++split) {
            Sha256Stream stream;
            stream.add(text.data(), split);
            stream.add(text.data() + split, text.size() - split);
            EXPECT_EQ(hex_of(stream.finish()), expected);
        }
    }
}

}  // namespace

namespace {

TEST(Digest, ChecksumDigestsOfKnownBytesAndRandomIds)
{
    // SHA-1 and SHA-256 of "abc" (FIPS 180 examples), fed in two pieces.
    const std::pair<DigestAlgorithm, const char*> cases[] = {
        {DigestAlgorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {DigestAlgorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& [algorithm, expected] : cases) {
        DigestStream stream(algorithm);
        stream.add("a", 1);
        stream.add("bc", 2);
        // The digest comes back as raw bytes in a string, so it is turned into hex here before it
        // is compared.
        std::string digest = stream.finish();
        std::string hex;
        // With a signed char, a byte such as 0xa9 would be negative and its shifted value would
        // index before the digits.
        for (unsigned char c : digest)
            hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
        EXPECT_EQ(hex, expected);
    }
    // The argument counts bytes, and each gives two digits: 16 bytes make 32. Two draws of 128
    // random bits practically never agree.
    std::string a = random_hex(16), b = random_hex(16);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// Inputs of one, two and three bytes reach each padding length: "==", "=" and none. The last one
// is built with an explicit length because it ends in a zero byte.
TEST(Digest, Base64BothWaysAndHmacOfAKnownWebhookSignature)
{
    const std::pair<std::string, const char*> cases[] = {{"", ""},         {"f", "Zg=="},
                                                         {"fo", "Zm8="},    {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="}, {std::string("\xff\xfe\x00", 3), "//4A"}};
    for (const auto& [raw, text] : cases) {
        EXPECT_EQ(base64_encoded(raw), text);
        EXPECT_EQ(base64_decoded(text), raw) << text;
    }
    // These break one rule each: padding cut short, too few digits for a byte, a blank, a line
    // break, a digit after padding, and '-' from the URL alphabet.
    for (const char* bad : {"Zg=", "Z===", "Zm 9v", "Zm9v\n", "Z=g=", "Zm9-"})
        EXPECT_FALSE(base64_decoded(bad)) << bad;
    // The Standard Webhooks example: the secret's key, "id.timestamp.body".
    std::string key = *base64_decoded("MfKQ9r8GKYqrTwjUPD8ILPZIo2LaLaSw");
    // The HMAC key is the decoded bytes, not their base64 text, and the result is raw too: its 32
    // bytes encode to 44 characters.
    EXPECT_EQ(base64_encoded(hmac_sha256(key, "msg_p5jXN8AQM9LWM0D4loKWxJek.1614265330.{\"test\": 2432232314}")),
              "g0hM9SsE+OTPJTGt/tmIKtSyZlE3uFJELVlNIOLJ1OE=");
}

}  // namespace

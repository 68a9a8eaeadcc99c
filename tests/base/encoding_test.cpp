// SPDX-License-Identifier: Apache-2.0
#include "base/encoding.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

namespace base {
namespace {

TEST(Encoding, Hex) {
    const Bytes data{0x00, 0xAB, 0x7f};
    EXPECT_EQ(hexLower(data), "00ab7f");
    EXPECT_EQ(hexUpper(data), "00AB7F");
    // hexDecode accepts mixed-case digits and returns the same three bytes.
    EXPECT_EQ(hexDecode("00Ab7F").value(), data);
    // Odd-length input and non-hex characters both fail.
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("zz"));
}

TEST(Encoding, Base64RoundTripsAndToleratesLineBreaks) {
    struct Case {
        const char* in;
        bool ok;
        const char* want;
    };
    // CR and LF are skipped anywhere, so the line-break case decodes as the two groups TWFu and
    // TWE=, giving ManMa.
    const Case cases[] = {
        {"", true, ""},
        {"TQ==", true, "M"},
        {"TWE=", true, "Ma"},
        {"TWFu", true, "Man"},
        {"TW\r\nFu\nTWE=\r\n", true, "ManMa"},
        {"TWE", false, ""},  // padding required
        {"TQ=", false, ""},
        {"TWE=TWFu", false, ""},  // data after padding
        {"TW u", false, ""},      // blanks other than line breaks are not skipped
        {"TW-u", false, ""},      // URL alphabet is not the standard one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto got = base64Decode(c.in);
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(toString(*got), c.want);
        }
    }
    EXPECT_EQ(base64Encode(toBytes("Ma")), "TWE=");
    EXPECT_EQ(base64Encode(toBytes("M")), "TQ==");
    // The error offset counts input bytes from zero, so the '@' at index 2 is reported as byte 2.
    EXPECT_EQ(base64Decode("TW@u").error().text(), "illegal base64 data at input byte 2");
}

TEST(Encoding, Base64PrefixKeepsWholeQuantaBeforeTheFirstError) {
    // Instead of failing, the prefix decoder keeps every complete four-character group before the
    // first problem: QUJD RA== stops at the blank and gives ABC, while QUJDRA==QUJD keeps the
    // padded group and drops what follows it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"QUJD", "ABC"},
        {"QUJDRA==", "ABCD"},
        {"QUJDREU=", "ABCDE"},
        {"QUJD\r\nRA==", "ABCD"},
        {"QUJD RA==", "ABC"},
        {"QUJDRA", "ABC"},
        {"QUJDRA=", "ABC"},
        {"QUJDRA==QUJD", "ABCD"},
        {"QUJDR===", "ABC"},
        {"QUJDRA=A", "ABC"},
        {"", ""},
        {"====", ""},
    };
    for (const auto& [in, want] : cases) {
        SCOPED_TRACE(quote(in));
        EXPECT_EQ(base64DecodePrefix(in), toBytes(want));
    }
}

TEST(Encoding, DigestsAndRandom) {
    EXPECT_EQ(hexLower(sha1(toBytes("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(sha256Hex(toBytes("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const auto a = randomBytes(16);
    const auto b = randomBytes(16);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 16u);
    // Two independent 16-byte draws are expected to differ.
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace base

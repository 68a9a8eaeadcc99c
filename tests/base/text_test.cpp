// SPDX-License-Identifier: Apache-2.0
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, Quote) {
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    // quote wraps the input in double quotes, uses short escapes for named controls and \xNN for
    // other controls and for invalid or truncated bytes, and keeps printable multibyte characters
    // as they are.
    const Case cases[] = {
        {"plain", "camera.json", R"("camera.json")"},
        {"quote and backslash", R"(C:\a "b")", R"("C:\\a \"b\"")"},
        {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
        {"other control", std::string("\x01\x7f", 2), R"("\x01\x7f")"},
        {"nul", std::string("a\0b", 3), R"("a\x00b")"},
        {"printable unicode kept", "caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
        {"invalid byte",
         "a\xff"
         "b",
         R"("a\xffb")"},
        {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
        {"no-break space",
         "a\xc2\xa0"
         "b",
         R"("a\u00a0b")"},
        {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
        {"unassigned plane", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
        {"empty", "", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(quote(c.in), c.want);
    }
}

TEST(Text, TrimAndFieldsUseUnicodeSpace) {
    // Multibyte space characters are trimmed from both ends along with ASCII blanks.
    EXPECT_EQ(trimSpace(" \t\r\n admin \xc2\xa0\xe3\x80\x80"), "admin");
    EXPECT_EQ(trimSpace("\xc2\xa0"), "");
    // The invalid byte is kept because it is not a space.
    EXPECT_EQ(trimSpace("a\xff"), "a\xff");  // an invalid tail byte is not space
    // Only the ends are trimmed; inner runs of spaces stay.
    EXPECT_EQ(trimSpace("  inner  space  "), "inner  space");
    // fields splits on any run of whitespace, including a multibyte space, and drops empty pieces,
    // so all-blank input gives no fields.
    EXPECT_EQ(fields("  rsa\t2048\n\xe2\x80\x83x  "), (std::vector<std::string>{"rsa", "2048", "x"}));
    EXPECT_TRUE(fields(" \t ").empty());
}

TEST(Text, SplitAndJoin) {
    EXPECT_EQ(split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
    // split keeps empty pieces, and an empty input gives one empty string rather than an empty
    // vector.
    EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
    EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(join({}, ", "), "");
}

TEST(Text, CaseInsensitiveComparison) {
    struct Case {
        const char* a;
        const char* b;
        bool ascii;
        bool unicode;
    };
    const Case cases[] = {
        {"Camera", "cAMERA", true, true},
        {"camera", "camera2", false, false},
        {"\xc3\x84pfel", "\xc3\xa4PFEL", false, true},  // Ä / ä
        {"\xce\xa3", "\xcf\x82", false, true},          // capital sigma / final sigma
        {"\xc5\xbf", "S", false, true},                 // long s folds to s
        {"stra\xc3\x9f"
         "e",
         "STRASSE", false, false},           // sharp s is not simple-folded to ss
        {"K", "\xe2\x84\xaa", false, true},  // Kelvin sign
    };
    // equalFoldASCII folds only A to Z, so any pair that differs in a non-ASCII letter is unequal;
    // equalFold maps single code points but never expands one into two, which is why the sharp-s
    // pair fails both.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(equalFoldASCII(c.a, c.b), c.ascii);
        EXPECT_EQ(equalFold(c.a, c.b), c.unicode);
    }
    EXPECT_EQ(toLowerASCII("HTTPS://Cam"), "https://cam");
    EXPECT_EQ(toUpperASCII("ab:cd"), "AB:CD");
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(validUTF8("caf\xc3\xa9"));
    EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(validUTF8("\xc0\xaf"));      // overlong
    // toValidUTF8 replaces each invalid byte with the replacement character's three bytes and
    // keeps the bytes around it.
    EXPECT_EQ(toValidUTF8("a\xff"
                          "b"),
              "a\xef\xbf\xbd"
              "b");
}

}  // namespace
}  // namespace base

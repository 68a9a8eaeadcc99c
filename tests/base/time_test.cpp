// SPDX-License-Identifier: Apache-2.0
#include "base/time.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using namespace std::chrono_literals;

// formatRFC3339 drops fractions entirely, while formatRFC3339Nano trims trailing zeros:
// 120'000'000 ns prints as .12, and 1 ns keeps all nine digits as .000000001.
TEST(Time, FormatsTrimFractionsAndCoverCertificateRange) {
    struct Case {
        const char* name;
        Time t;
        const char* seconds;
        const char* nano;
        const char* date;
    };
    // In the before-epoch case, -1s plus 500'000'000 ns is half a second before the epoch, so the
    // seconds format shows the whole second before it and the nano format adds .5.
    const Case cases[] = {
        {"zero time", Time(), "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01"},
        {"epoch", Time::fromUnix(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01"},
        {"millis", Time::fromUnix(1'797'334'451, 120'000'000), "2026-12-15T11:34:11Z", "2026-12-15T11:34:11.12Z",
         "2026-12-15"},
        {"nanos", Time::fromUnix(1'797'334'451, 1), "2026-12-15T11:34:11Z", "2026-12-15T11:34:11.000000001Z",
         "2026-12-15"},
        {"leap day", Time::fromCivil(2028, 2, 29, 23, 59, 59), "2028-02-29T23:59:59Z", "2028-02-29T23:59:59Z",
         "2028-02-29"},
        {"no well-defined expiry", Time::fromCivil(9999, 12, 31, 23, 59, 59), "9999-12-31T23:59:59Z",
         "9999-12-31T23:59:59Z", "9999-12-31"},
        {"before epoch", Time::fromUnix(-1, 500'000'000), "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z",
         "1969-12-31"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatRFC3339(c.t), c.seconds);
        EXPECT_EQ(formatRFC3339Nano(c.t), c.nano);
        EXPECT_EQ(formatDate(c.t), c.date);
    }
    // The zero Time is the start of year 1, not the Unix epoch, which is why fromUnix(0) is not
    // zero.
    EXPECT_TRUE(Time().isZero());
    EXPECT_FALSE(Time::fromUnix(0).isZero());
}

TEST(Time, ParseIsStrictAndAcceptsOffsets) {
    struct Case {
        const char* in;
        bool ok;
        const char* wantUTC;
    };
    // Parsing requires an upper-case T and Z, two-digit fields, a real calendar day, an hour under
    // 24, at least one digit after a dot, a colon in the offset and nothing after the end; an
    // offset is subtracted, so +01:00 moves back one hour and -02:30 moves forward two and a half
    // hours.
    const Case cases[] = {
        {"2026-12-15T11:34:11Z", true, "2026-12-15T11:34:11Z"},
        {"2026-12-15T11:34:11.5Z", true, "2026-12-15T11:34:11.5Z"},
        {"2026-12-15T12:34:11+01:00", true, "2026-12-15T11:34:11Z"},
        {"2026-12-15T00:30:00-02:30", true, "2026-12-15T03:00:00Z"},
        {"2026-12-15T11:34:11.1234567891Z", true, "2026-12-15T11:34:11.123456789Z"},
        {"2026-12-15t11:34:11Z", false, ""},
        {"2026-12-15T11:34:11", false, ""},
        {"2026-12-15 11:34:11Z", false, ""},
        {"2026-2-15T11:34:11Z", false, ""},
        {"2026-02-30T11:34:11Z", false, ""},
        {"2026-12-15T24:00:00Z", false, ""},
        {"2026-12-15T11:34:11.Z", false, ""},
        {"2026-12-15T11:34:11+0100", false, ""},
        {"2026-12-15T11:34:11Z ", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        const auto t = parseRFC3339(c.in);
        ASSERT_EQ(t.has_value(), c.ok) << (t ? "" : t.error().text());
        if (c.ok) {
            // More than nine fraction digits are accepted, but only nine survive.
            EXPECT_EQ(formatRFC3339Nano(*t), c.wantUTC);
        }
    }
    // rfind at position 0 checks that the error text starts with the quoted input.
    EXPECT_EQ(parseRFC3339("x").error().text().rfind(R"(parsing time "x")", 0), 0u);
}

TEST(Time, ArithmeticAndComparison) {
    const Time a = Time::fromUnix(100, 900'000'000);
    // 100.9s plus 200ms carries into the next second, giving 101s and 100'000'000 ns.
    const Time b = a + 200ms;
    EXPECT_EQ(b, Time::fromUnix(101, 100'000'000));
    EXPECT_EQ(b - a, Duration(200ms));
    EXPECT_EQ(a - b, Duration(-200ms));
    EXPECT_EQ(b - 200ms, a);
    EXPECT_LT(a, b);
    // A month of 13 rolls over into January of the next year.
    EXPECT_EQ(Time::fromCivil(2026, 13, 1), Time::fromCivil(2027, 1, 1));  // normalised like calendar maths
    // The span from the zero time is expected to clamp to Duration::max() instead of wrapping
    // around.
    EXPECT_EQ(Time::fromCivil(9999, 1, 1) - Time(), Duration::max());      // saturates
    // truncateToSecond drops the 123 ns and keeps the whole second.
    EXPECT_EQ(Time::fromUnix(5, 123).truncateToSecond(), Time::fromUnix(5));
}

}  // namespace
}  // namespace base

// SPDX-License-Identifier: Apache-2.0
#include "base/time.h"

#include <limits>

#include "base/context.h"
#include "base/text.h"

namespace base {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm, 64-bit).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March puts the leap day at the end of the year. An era is 400 years, or
    // 146097 days. For example, 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and
    // 4 * 146097 + 135080 - 719468 = 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil: it finds the era, then the year of era, the March-based day of
// year and the month. The year is moved back to January-based afterwards.
void civilFromDays(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds towards negative infinity. For example, floorDiv(-1, 1000000000) is -1, where / gives 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool isLeap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int daysIn(std::int64_t y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

}  // namespace

// Folds any nanosecond count into whole seconds plus 0..999999999. For example, fromUnix(5, -1)
// gives second 4 and nanosecond 999999999.
Time Time::fromUnix(std::int64_t seconds, std::int64_t nanoseconds) {
    Time t;
    t.m_sec = seconds + floorDiv(nanoseconds, kNanosPerSecond);
    t.m_nsec = static_cast<std::int32_t>(nanoseconds - floorDiv(nanoseconds, kNanosPerSecond) * kNanosPerSecond);
    return t;
}

Time Time::fromSys(std::chrono::system_clock::time_point tp) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return fromUnix(0, ns);
}

// Days, hours, minutes and seconds add linearly, so day 32 or hour 25 roll over on their own. Only
// the month needs normalising first, because month lengths vary. For example, month 13 of 2023
// gives m0 = 0 in 2024, and month 0 gives December of the year before.
Time Time::fromCivil(std::int64_t year, int month, int day, int hour, int minute, int second, std::int64_t nanosecond) {
    // Normalise the month first so that days can be counted from a valid month start.
    std::int64_t m0 = static_cast<std::int64_t>(month) - 1;
    year += floorDiv(m0, 12);
    m0 -= floorDiv(m0, 12) * 12;
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(m0 + 1), 1) + (day - 1);
    const std::int64_t secs =
        days * 86400 + static_cast<std::int64_t>(hour) * 3600 + static_cast<std::int64_t>(minute) * 60 + second;
    return fromUnix(secs, nanosecond);
}

Time::Civil Time::civil() const noexcept {
    Civil c{};
    // floorDiv keeps rem non-negative before 1970. For example, m_sec = -1 gives day -1 and rem
    // 86399, which is 1969-12-31T23:59:59.
    const std::int64_t days = floorDiv(m_sec, 86400);
    const std::int64_t rem = m_sec - days * 86400;
    civilFromDays(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem % 3600 / 60);
    c.second = static_cast<int>(rem % 60);
    c.nanosecond = m_nsec;
    return c;
}

// The nanosecond sum may be negative or reach a whole second; fromUnix normalises either case. For
// example, nanosecond 900000000 plus 200 ms gives one extra second and 100000000.
Time operator+(Time t, Duration d) {
    const auto ns = d.count();
    return Time::fromUnix(t.m_sec + ns / kNanosPerSecond, t.m_nsec + ns % kNanosPerSecond);
}

Duration operator-(Time a, Time b) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::int64_t ds = a.m_sec - b.m_sec;  // cannot overflow for years within +-10^11
    const std::int64_t dn = static_cast<std::int64_t>(a.m_nsec) - b.m_nsec;
    // The one-second margin leaves room for dn, which lies strictly between -1e9 and 1e9, so the
    // product and sum below stay within int64.
    if (ds > kMax / kNanosPerSecond - 1) return Duration(kMax);
    if (ds < kMin / kNanosPerSecond + 1) return Duration(kMin);
    return Duration(ds * kNanosPerSecond + dn);
}

namespace {
std::string formatBase(Time t) {
    const auto c = t.civil();
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}
}  // namespace

std::string formatRFC3339(Time t) {
    return formatBase(t) + "Z";
}

std::string formatRFC3339Nano(Time t) {
    std::string out = formatBase(t);
    // For example, nanosecond 120000000 formats as "120000000", is cut to "12" and written as
    // ".12".
    if (t.nanosecond() != 0) {
        std::string frac = fmt::format("{:09}", t.nanosecond());
        while (!frac.empty() && frac.back() == '0') frac.pop_back();
        out += '.';
        out += frac;
    }
    out += 'Z';
    return out;
}

std::string formatDate(Time t) {
    const auto c = t.civil();
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

// All the lambdas share the cursor i. Syntax is checked first, ranges only after the whole text is
// consumed, and the UTC offset is applied last.
Result<Time> parseRFC3339(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return fail(fmt::format("parsing time {} as RFC 3339: {}", quote(text), why));
    };
    std::size_t i = 0;
    // Reads exactly n ASCII digits. On failure it returns false and leaves i where it was.
    auto digits = [&](std::size_t n, int& out) {
        if (i + n > text.size()) return false;
        out = 0;
        for (std::size_t k = 0; k < n; ++k) {
            const char ch = text[i + k];
            if (ch < '0' || ch > '9') return false;
            out = out * 10 + (ch - '0');
        }
        i += n;
        return true;
    };
    auto literal = [&](char ch) {
        if (i >= text.size() || text[i] != ch) return false;
        ++i;
        return true;
    };
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(4, year) || !literal('-') || !digits(2, month) || !literal('-') || !digits(2, day) || !literal('T') ||
        !digits(2, hour) || !literal(':') || !digits(2, minute) || !literal(':') || !digits(2, second))
        return bad("malformed date or time");
    std::int64_t nanos = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        std::size_t n = 0;
        std::int64_t scale = 100'000'000;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // The k-th digit is worth 10^(8-k) ns, so ".5" gives 500000000. Digits after the ninth
            // are consumed but dropped, not rounded.
            if (n < 9) nanos += (text[i] - '0') * scale;
            scale /= 10;
            ++i;
            ++n;
        }
        if (n == 0) return bad("empty fraction");
    }
    int offset = 0;
    // Z means offset zero, so there is nothing to do.
    if (literal('Z')) {
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        const int sign = text[i] == '-' ? -1 : 1;
        ++i;
        int oh = 0, om = 0;
        if (!digits(2, oh) || !literal(':') || !digits(2, om)) return bad("malformed offset");
        if (oh > 23 || om > 59) return bad("offset out of range");
        // The text is local time, so subtracting the offset gives UTC. For example, 12:00:00+02:00
        // becomes 10:00:00Z.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return bad("missing time zone");
    }
    if (i != text.size()) return bad("extra text");
    if (month < 1 || month > 12) return bad("month out of range");
    // Day limits follow the month and leap year: 2024-02-29 passes, 2023-02-29 fails. A leap
    // second (second 60) fails below.
    if (day < 1 || day > daysIn(year, month)) return bad("day out of range");
    if (hour > 23) return bad("hour out of range");
    if (minute > 59) return bad("minute out of range");
    if (second > 59) return bad("second out of range");
    return Time::fromCivil(year, month, day, hour, minute, second, nanos) - std::chrono::seconds(offset);
}

namespace {
class SystemClock final : public Clock {
  public:
    Time now() const override { return Time::fromSys(std::chrono::system_clock::now()); }
    std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
    // Real waiting is left to the context, which returns early with its error when it ends.
    Result<void> sleep(const Context& ctx, Duration d) const override { return ctx.sleepFor(d); }
};
}  // namespace

// A function-local static is built once on first use, with initialisation the language makes
// thread-safe. The returned reference stays valid for the rest of the program.
const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

}  // namespace base

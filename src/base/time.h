// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// A UTC instant with nanosecond precision over the whole range certificates use (years 1 to 9999
// and beyond), which std::chrono::system_clock cannot hold. The default value is the zero time,
// 0001-01-01T00:00:00Z, meaning "not set".
class Time {
  public:
    constexpr Time() = default;

    [[nodiscard]] static Time fromUnix(std::int64_t seconds, std::int64_t nanoseconds = 0);
    [[nodiscard]] static Time fromSys(std::chrono::system_clock::time_point tp);
    // Normalises out-of-range fields the way calendar arithmetic does (month 13 is January next year).
    [[nodiscard]] static Time fromCivil(std::int64_t year, int month, int day, int hour = 0, int minute = 0,
                                        int second = 0, std::int64_t nanosecond = 0);

    [[nodiscard]] std::int64_t unixSeconds() const noexcept { return m_sec; }
    [[nodiscard]] std::int32_t nanosecond() const noexcept { return m_nsec; }
    [[nodiscard]] bool isZero() const noexcept { return m_sec == kZeroUnix && m_nsec == 0; }
    [[nodiscard]] Time truncateToSecond() const noexcept { return fromUnix(m_sec); }

    struct Civil {
        std::int64_t year;
        int month, day, hour, minute, second;
        std::int32_t nanosecond;
    };
    [[nodiscard]] Civil civil() const noexcept;

    friend Time operator+(Time t, Duration d);
    friend Time operator-(Time t, Duration d) { return t + (-d); }
    // Saturates at the limits of Duration (about 292 years).
    friend Duration operator-(Time a, Time b);
    friend auto operator<=>(const Time&, const Time&) = default;
    friend bool operator==(const Time&, const Time&) = default;

  private:
    static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
    std::int64_t m_sec = kZeroUnix;
    std::int32_t m_nsec = 0;
};

// "2006-01-02T15:04:05Z": whole seconds, UTC.
[[nodiscard]] std::string formatRFC3339(Time t);
// Up to nine fractional digits with trailing zeros (and an all-zero fraction) dropped.
[[nodiscard]] std::string formatRFC3339Nano(Time t);
// "2006-01-02".
[[nodiscard]] std::string formatDate(Time t);
// Strict RFC 3339: four-digit year, two-digit fields, upper-case T, optional fraction, Z or +hh:mm / -hh:mm.
[[nodiscard]] Result<Time> parseRFC3339(std::string_view text);

// The wall clock, injectable so that waits and expiry checks are testable without sleeping.
class Context;
class Clock {
  public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual Time now() const = 0;
    // A monotonic reading for measuring budgets: unaffected when the wall clock is set or jumps.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point steady() const = 0;
    // Waits for the duration or until the context ends; returns the context's error in that case.
    [[nodiscard]] virtual Result<void> sleep(const Context& ctx, Duration d) const = 0;
};

// The process-wide real clock.
[[nodiscard]] const Clock& systemClock();

}  // namespace base

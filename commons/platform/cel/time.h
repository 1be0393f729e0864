#pragma once
// Timestamps and durations as the language reads, writes and computes them:
// RFC 3339 timestamps ("2024-05-01T10:00:00.5+02:00"), durations in the
// "1h30m", "2.5s", "-150ms" form, calendar fields at an offset from UTC.
// Every operation checks the ranges (timestamps in years 1..9999, durations
// within what a signed 64-bit count of nanoseconds holds, about ±292 years) and
// reports a fault as text.

#include "commons/platform/cel/value.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::platform::cel {

inline constexpr std::int64_t min_timestamp_seconds = -62135596800;  // 0001-01-01T00:00:00Z
inline constexpr std::int64_t max_timestamp_seconds = 253402300799;  // 9999-12-31T23:59:59Z
// Whole seconds of the longest duration (INT64_MAX nanoseconds).
inline constexpr std::int64_t max_duration_seconds = 9223372036;

std::expected<Timestamp, std::string> parse_timestamp(std::string_view text);
// RFC 3339 in UTC with "Z"; the fraction of a second only when not zero,
// without trailing zeros.
std::string format_timestamp(Timestamp t);

std::expected<Duration, std::string> parse_duration(std::string_view text);
// Seconds with the fraction only when not zero, then "s": "3600s", "-1.5s".
std::string format_duration(Duration d);

// Range-checked arithmetic.
std::expected<Timestamp, std::string> make_timestamp(std::int64_t seconds, std::int64_t nanos);
std::expected<Duration, std::string> make_duration(std::int64_t seconds, std::int64_t nanos);
std::expected<Timestamp, std::string> add(Timestamp t, Duration d);
std::expected<Timestamp, std::string> subtract(Timestamp t, Duration d);
std::expected<Duration, std::string> subtract(Timestamp a, Timestamp b);
std::expected<Duration, std::string> add(Duration a, Duration b);
std::expected<Duration, std::string> subtract(Duration a, Duration b);
std::expected<Duration, std::string> negate(Duration d);

// A fixed time zone: "UTC", or an offset "+05:30" / "-08:00". Returns the
// offset in seconds east of UTC, or nothing for any other text (a zone
// database name, say).
std::optional<std::int32_t> parse_fixed_time_zone(std::string_view zone);

struct CivilTime {
    std::int64_t year;
    int month;        // 1..12
    int day;          // 1..31
    int day_of_year;  // 0-based
    int day_of_week;  // 0 = Sunday
    int hours, minutes, seconds;
    int milliseconds;
};
CivilTime civil_time(Timestamp t, std::int32_t offset_seconds);

// The proleptic Gregorian calendar, counted in days since 1970-01-01.
struct CivilDate {
    std::int64_t year;
    int month;  // 1..12
    int day;    // 1..31
};
std::int64_t days_from_civil(std::int64_t year, int month, int day);
CivilDate civil_from_days(std::int64_t days);
bool is_leap_year(std::int64_t year);
int days_in_month(std::int64_t year, int month);
// 0 = Sunday.
int day_of_week(std::int64_t days);

}  // namespace installer_commons::platform::cel

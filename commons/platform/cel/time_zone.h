#pragma once
// A named time zone as the system's zone database describes it: a TZif file
// (versions 1 to 4) with its table of transitions and, from version 2 on, a
// POSIX TZ rule for the instants past the table. The files come from outside
// the program, so the reader bounds the size and every count, and checks
// each index before it uses it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::platform::cel {

// Real zone files hold a few hundred transitions and a few dozen bytes of
// designations; these bounds are far above that and keep a hostile file from
// costing more than a few hundred kilobytes.
struct TimeZoneFileLimits {
    std::size_t max_file_bytes = 256 * 1024;
    std::uint32_t max_transitions = 10'000;
    std::uint32_t max_types = 256;  // a transition names its type in one byte
    std::uint32_t max_designation_bytes = 1'024;
    std::uint32_t max_leap_seconds = 1'000;
    std::size_t max_footer_bytes = 256;
};

// The rule of a POSIX TZ string such as "EST5EDT,M3.2.0,M11.1.0" or
// "<+0545>-5:45": a standard offset and, optionally, a daylight-saving offset
// with the local times it starts and ends each year. Hours of a start or end
// time may run from -167 to 167, as version 3 files allow.
class PosixTimeZone {
public:
    static std::expected<PosixTimeZone, std::string> parse(std::string_view text);
    // Seconds east of UTC at `seconds` since the epoch, an instant of the
    // timestamps' range (years 1 to 9999).
    std::int32_t offset_at(std::int64_t seconds) const;

    // A day of the year: "Jn" (1..365, February 29 never counted), "n"
    // (0..365, counting it), or "Mm.w.d" (weekday d of week w of month m,
    // week 5 meaning the last).
    struct Day {
        enum class Kind { julian, zero_based, month_week_day } kind;
        int number = 0;  // julian and zero_based
        int month = 0, week = 0, weekday = 0;
    };

private:
    std::int32_t standard_offset_ = 0;
    struct DaylightSaving {
        std::int32_t offset;
        Day start_day, end_day;
        std::int32_t start_time, end_time;  // local seconds after midnight
    };
    std::optional<DaylightSaving> daylight_saving_;
};

class TimeZone {
public:
    static std::expected<TimeZone, std::string> parse(std::string_view bytes, const TimeZoneFileLimits& limits = {});
    // Seconds east of UTC at `seconds` since the epoch (years 1 to 9999,
    // as for the rule): the local time type
    // of the last transition at or before it; type 0 before the first; the
    // footer's rule at or after the last transition, and for every instant
    // when there is none. Without a footer rule the last type holds on.
    std::int32_t offset_at(std::int64_t seconds) const;

private:
    std::vector<std::int64_t> transitions_;  // strictly ascending
    std::vector<std::uint8_t> transition_types_;
    std::vector<std::int32_t> type_offsets_;  // never empty
    std::optional<PosixTimeZone> footer_;
};

}  // namespace installer_commons::platform::cel

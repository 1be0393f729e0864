/*
 * Turns timestamp and duration text into seconds plus nanoseconds and back, and does arithmetic on
 * them. Parsers and operators hand raw sums to make_timestamp or make_duration, which carry excess
 * nanoseconds into seconds, settle the signs and check the range. Calendar work goes through a day
 * count from 1970-01-01, with days_from_civil and civil_from_days as inverses. A timestamp keeps
 * its nanoseconds at zero or above even before 1970, while both parts of a duration share one
 * sign, and the formatters rely on this.
 */
#include "commons/platform/cel/time.h"

#include <fmt/format.h>

namespace installer_commons::platform::cel {
namespace {

constexpr std::int64_t nanos_per_second = 1'000'000'000;

// Reads exactly `count` decimal digits at `pos`.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
    // On failure neither `pos` nor `out` changes, so a caller may test the result alone.
    if (pos + count > text.size()) return false;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    out = value;
    return true;
}

bool expect_char(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Pads to nine places before trimming, so 5 gives "000000005" and 500000000 gives "5". Zero gives
// an empty string, hence the callers' test for nonzero nanoseconds before they add the point.
std::string fraction_digits(std::int32_t nanos) {
    std::string digits = fmt::format("{:09d}", nanos);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return digits;
}

}  // namespace

// Counts years from March, which puts the leap day last and keeps it out of the month arithmetic.
// For 1970-01-01 the year becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
// 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted first to round down: -1 lands
    // in era -1 with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // (153 * mp + 2) / 5 gives the days before month mp counted from March: 0, 31, 61 and so on.
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    // Rounds down for days before era 0, which keeps doe within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 gives year 399; a plain division would give 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year before, so they get one year back.
    return {yoe + era * 400 + (m <= 2), m, d};
}

bool is_leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1..12, since it indexes the table unchecked.
int days_in_month(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap_year(y) ? 29 : days[m - 1];
}

// 1970-01-01 was a Thursday.
int day_of_week(std::int64_t days) { return static_cast<int>(days >= -4 ? (days + 4) % 7 : (days + 5) % 7 + 6); }

std::expected<Timestamp, std::string> make_timestamp(std::int64_t seconds, std::int64_t nanos) {
    seconds += nanos / nanos_per_second;
    nanos %= nanos_per_second;
    // The remainder keeps the sign of `nanos`, so a negative one borrows a second: 5 s and -1 ns
    // become 4 s and 999999999 ns. The range check has to follow the borrow, which can push the
    // lowest second out of range.
    if (nanos < 0) {
        nanos += nanos_per_second;
        --seconds;
    }
    if (seconds < min_timestamp_seconds || seconds > max_timestamp_seconds)
        return std::unexpected("timestamp out of range");
    return Timestamp{seconds, static_cast<std::int32_t>(nanos)};
}

std::expected<Duration, std::string> make_duration(std::int64_t seconds, std::int64_t nanos) {
    seconds += nanos / nanos_per_second;
    nanos %= nanos_per_second;
    // Makes the signs agree: 2 s and -500000000 ns become 1 s and 500000000 ns. With zero seconds
    // neither branch runs, and the sign stays in `nanos` alone.
    if (seconds > 0 && nanos < 0) {
        nanos += nanos_per_second;
        --seconds;
    } else if (seconds < 0 && nanos > 0) {
        nanos -= nanos_per_second;
        ++seconds;
    }
    // 128 bits, because seconds times a billion can exceed 64 bits before the check sees it.
    const __int128 total = static_cast<__int128>(seconds) * nanos_per_second + nanos;
    if (total > INT64_MAX || total < INT64_MIN) return std::unexpected("duration out of range");
    return Duration{seconds, static_cast<std::int32_t>(nanos)};
}

std::expected<Timestamp, std::string> parse_timestamp(std::string_view text) {
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    const auto invalid = [] {
        return std::unexpected(std::string("invalid timestamp text (expected RFC 3339, such as 2024-05-01T10:00:00Z)"));
    };
    if (!read_digits(text, pos, 4, year) || !expect_char(text, pos, '-') || !read_digits(text, pos, 2, month) ||
        !expect_char(text, pos, '-') || !read_digits(text, pos, 2, day))
        return invalid();
    if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't')) return invalid();
    ++pos;
    if (!read_digits(text, pos, 2, hour) || !expect_char(text, pos, ':') || !read_digits(text, pos, 2, minute) ||
        !expect_char(text, pos, ':') || !read_digits(text, pos, 2, second))
        return invalid();
    std::int64_t nanos = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            // Digits after the ninth are read but dropped, so the fraction is cut off, not
            // rounded.
            if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return invalid();
        // Scales a short fraction up to nanoseconds: ".5" holds 5 after one digit and becomes
        // 500000000.
        for (std::size_t i = digits; i < 9; ++i) nanos *= 10;
    }
    std::int64_t offset = 0;
    if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!read_digits(text, pos, 2, oh) || !expect_char(text, pos, ':') || !read_digits(text, pos, 2, om) ||
            oh > 23 || om > 59)
            return invalid();
        // The offset is later subtracted, since local time is ahead of UTC to the east:
        // 10:00:00+02:00 is 08:00:00Z.
        offset = sign * (oh * 3600 + om * 60);
    } else {
        return invalid();
    }
    if (pos != text.size()) return invalid();
    // The month test must come before days_in_month, which indexes by it. Second 60 is refused, so
    // leap seconds cannot be written.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
        second > 59)
        return invalid();
    const std::int64_t seconds =
        days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    // Year 0000 passes the digit checks and is refused here, as is a date that its offset pushes
    // outside the range.
    return make_timestamp(seconds, nanos);
}

std::string format_timestamp(Timestamp t) {
    // Rounds down to whole days, so -1 gives day -1 and a rest of 86399, which prints as 23:59:59
    // on 1969-12-31.
    const std::int64_t days = (t.seconds >= 0 ? t.seconds : t.seconds - 86399) / 86400;
    const std::int64_t rest = t.seconds - days * 86400;
    const CivilDate date = civil_from_days(days);
    std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", date.year, date.month, date.day,
                                   rest / 3600, rest / 60 % 60, rest % 60);
    if (t.nanos != 0) text += "." + fraction_digits(t.nanos);
    text += "Z";
    return text;
}

std::expected<Duration, std::string> parse_duration(std::string_view text) {
    const auto invalid = [] {
        return std::unexpected(std::string("invalid duration text (expected a form such as 1h30m, 2.5s or 150ms)"));
    };
    std::size_t pos = 0;
    bool negative = false;
    // One sign covers the whole text: "-1h30m" is minus ninety minutes.
    if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // Zero is the one number accepted without a unit, with or without a sign.
    if (text.substr(pos) == "0") return Duration{};
    if (pos == text.size()) return invalid();
    // Whole nanoseconds; the range check below keeps it far from overflow
    // since each step adds at most one bounded term.
    __int128 total = 0;
    // One above INT64_MAX, so that the most negative duration can be read as a magnitude first;
    // make_duration refuses the same magnitude when positive.
    constexpr __int128 limit = static_cast<__int128>(INT64_MAX) + 1;
    // Each pass reads one number with its unit and adds it. Units may come in any order and may
    // repeat.
    while (pos < text.size()) {
        __int128 whole = 0;
        std::size_t whole_digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            whole = whole * 10 + (text[pos] - '0');
            if (whole > limit) return std::unexpected("duration out of range");
            ++whole_digits;
            ++pos;
        }
        __int128 fraction = 0, scale = 1;
        std::size_t fraction_count = 0;
        if (pos < text.size() && text[pos] == '.') {
            ++pos;
            while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                // Digits past the nanosecond cannot change the result of any unit.
                if (fraction_count < 18) {
                    fraction = fraction * 10 + (text[pos] - '0');
                    scale *= 10;
                }
                ++fraction_count;
                ++pos;
            }
        }
        // "1.s" and ".5s" pass, while a lone point or a unit without a number does not.
        if (whole_digits == 0 && fraction_count == 0) return invalid();
        std::int64_t unit = 0;
        const std::string_view rest = text.substr(pos);
        // The first name that fits wins, so "ms" must be tried before "m"; otherwise "150ms" would
        // read as 150 minutes followed by a stray "s".
        const auto take = [&](std::string_view name, std::int64_t nanos) {
            if (unit != 0 || !rest.starts_with(name)) return;
            unit = nanos;
            pos += name.size();
        };
        take("ns", 1);
        take("us", 1000);
        take("\xc2\xb5s", 1000);  // micro sign
        take("\xce\xbcs", 1000);  // Greek mu
        take("ms", 1'000'000);
        take("s", nanos_per_second);
        take("m", 60 * nanos_per_second);
        take("h", 3600 * nanos_per_second);
        if (unit == 0) return invalid();
        // For "1.5h" the fraction is 5 and the scale 10, which adds half of 3600 s to the whole
        // hour. Anything below a nanosecond is cut off.
        total += whole * unit + fraction * unit / scale;
        if (total > limit) return std::unexpected("duration out of range");
    }
    if (negative) total = -total;
    // Quotient and remainder both take the sign of `total`, so -1.5 s splits into -1 and
    // -500000000.
    return make_duration(static_cast<std::int64_t>(total / nanos_per_second),
                         static_cast<std::int64_t>(total % nanos_per_second));
}

std::string format_duration(Duration d) {
    // Both parts are tested because -0.5 s has zero seconds and shows its sign only in `nanos`.
    const bool negative = d.seconds < 0 || d.nanos < 0;
    // Negates as unsigned, which is defined even for the lowest 64-bit value.
    const std::uint64_t seconds = d.seconds < 0 ? 0 - static_cast<std::uint64_t>(d.seconds) : d.seconds;
    const std::int32_t nanos = d.nanos < 0 ? -d.nanos : d.nanos;
    std::string text = fmt::format("{}{}", negative ? "-" : "", seconds);
    if (nanos != 0) text += "." + fraction_digits(nanos);
    return text + "s";
}

std::expected<Timestamp, std::string> add(Timestamp t, Duration d) {
    return make_timestamp(t.seconds + d.seconds, std::int64_t{t.nanos} + d.nanos);
}

std::expected<Timestamp, std::string> subtract(Timestamp t, Duration d) {
    return make_timestamp(t.seconds - d.seconds, std::int64_t{t.nanos} - d.nanos);
}

// Two valid timestamps can lie thousands of years apart, so this can fail on range where both
// operands are fine.
std::expected<Duration, std::string> subtract(Timestamp a, Timestamp b) {
    return make_duration(a.seconds - b.seconds, std::int64_t{a.nanos} - b.nanos);
}

std::expected<Duration, std::string> add(Duration a, Duration b) {
    return make_duration(a.seconds + b.seconds, std::int64_t{a.nanos} + b.nanos);
}

std::expected<Duration, std::string> subtract(Duration a, Duration b) {
    return make_duration(a.seconds - b.seconds, std::int64_t{a.nanos} - b.nanos);
}

// Fails for the most negative duration, whose magnitude is one nanosecond above the longest
// positive one.
std::expected<Duration, std::string> negate(Duration d) { return make_duration(-d.seconds, -std::int64_t{d.nanos}); }

std::optional<std::int32_t> parse_fixed_time_zone(std::string_view zone) {
    if (zone == "UTC" || zone == "Z") return 0;
    std::size_t pos = 0;
    int hours = 0, minutes = 0;
    // The exact length leaves no room for trailing text, so no end check is needed. "+05:30" gives
    // 19800.
    if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-')) {
        pos = 1;
        if (read_digits(zone, pos, 2, hours) && expect_char(zone, pos, ':') && read_digits(zone, pos, 2, minutes) &&
            hours <= 23 && minutes <= 59)
            return (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
    }
    return std::nullopt;
}

CivilTime civil_time(Timestamp t, std::int32_t offset_seconds) {
    // Shifts to local time first, so that every field below, weekday and day of year included,
    // follows the local date.
    const std::int64_t local = t.seconds + offset_seconds;
    const std::int64_t days = (local >= 0 ? local : local - 86399) / 86400;
    const std::int64_t rest = local - days * 86400;
    const CivilDate date = civil_from_days(days);
    CivilTime civil{};
    civil.year = date.year;
    civil.month = date.month;
    civil.day = date.day;
    civil.day_of_year = static_cast<int>(days - days_from_civil(date.year, 1, 1));
    civil.day_of_week = day_of_week(days);
    civil.hours = static_cast<int>(rest / 3600);
    civil.minutes = static_cast<int>(rest / 60 % 60);
    civil.seconds = static_cast<int>(rest % 60);
    civil.milliseconds = t.nanos / 1'000'000;
    return civil;
}

}  // namespace installer_commons::platform::cel

/*
 * Finds the offset from UTC in force at a given second, from a POSIX TZ rule or a TZif file.
 * TimeZone::parse reads the file through FileReader, checking counts against the limits before it
 * allocates, and hands the footer's rule to PosixTimeZone::parse, which reads it with RuleReader.
 * Each parse returns either a complete zone or an error text. TimeZone::offset_at then searches
 * the stored transitions and leaves times from the last transition onward to the footer's rule, if
 * there is one. Offsets are held in seconds east of UTC, the reverse of the sign in the rule's
 * text.
 */
#include "commons/platform/cel/time_zone.h"

#include "commons/platform/cel/time.h"

#include <fmt/format.h>

#include <algorithm>

namespace installer_commons::platform::cel {
namespace {

constexpr std::int32_t seconds_per_day = 86400;

// ---- the POSIX TZ string ----

class RuleReader {
public:
    explicit RuleReader(std::string_view text) : text_(text) {}

    bool done() const { return pos_ == text_.size(); }
    bool peek(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    // Moves on only when the character matches, so optional parts can be tried without stepping
    // back.
    bool take(char c) {
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }

    // "EST", or "<+0545>" with letters, digits and signs inside the brackets.
    bool name() {
        // The name is checked and skipped, not stored; `length` leaves out the brackets.
        std::size_t length = 0;
        if (take('<')) {
            while (pos_ < text_.size() &&
                   (is_alpha(text_[pos_]) || is_digit(text_[pos_]) || text_[pos_] == '+' || text_[pos_] == '-')) {
                ++pos_;
                ++length;
            }
            return length >= 3 && take('>');
        }
        // An unbracketed name ends at the first character that is not a letter, which is how
        // "EST5EDT" falls apart into name, offset and name.
        while (pos_ < text_.size() && is_alpha(text_[pos_])) {
            ++pos_;
            ++length;
        }
        return length >= 3;
    }

    // Tells "EST5EDT4,..." from "EST5EDT,...": the second offset may be left out.
    bool at_offset() const { return pos_ < text_.size() && (is_digit(text_[pos_]) || peek('+') || peek('-')); }

    // [+|-]hh[:mm[:ss]] with hours up to `max_hours`, in seconds.
    std::optional<std::int32_t> signed_time(int max_hours) {
        int sign = 1;
        if (take('-')) sign = -1;
        else take('+');
        // Up to three digits, since the hours of a rule's change time can reach 167.
        const auto hours = number(1, 3);
        if (!hours || *hours > max_hours) return std::nullopt;
        std::int32_t seconds = *hours * 3600;
        // Minutes first, then seconds, each only after a colon: "-5:45" gives -(5 * 3600 + 45 *
        // 60) = -20700.
        for (const int scale : {60, 1}) {
            if (!take(':')) break;
            const auto part = number(2, 2);
            if (!part || *part > 59) return std::nullopt;
            seconds += *part * scale;
        }
        return sign * seconds;
    }

    // Between `min_digits` and `max_digits` decimal digits.
    std::optional<int> number(std::size_t min_digits, std::size_t max_digits) {
        // Stops at `max_digits` even if more digits follow and leaves them for the caller to trip
        // over. The position has moved even when too few digits were found, so a failure has to
        // end the parse.
        std::size_t digits = 0;
        int value = 0;
        while (digits < max_digits && pos_ < text_.size() && is_digit(text_[pos_])) {
            value = value * 10 + (text_[pos_] - '0');
            ++pos_;
            ++digits;
        }
        if (digits < min_digits) return std::nullopt;
        return value;
    }

    std::optional<PosixTimeZone::Day> day() {
        using Kind = PosixTimeZone::Day::Kind;
        PosixTimeZone::Day day{};
        // Jn runs from 1 to 365 and never names February 29.
        if (take('J')) {
            const auto n = number(1, 3);
            if (!n || *n < 1 || *n > 365) return std::nullopt;
            day.kind = Kind::julian;
            day.number = *n;
            return day;
        }
        if (take('M')) {
            const auto month = number(1, 2);
            if (!month || *month < 1 || *month > 12 || !take('.')) return std::nullopt;
            // Week 5 stands for the last such weekday of the month, which day_in_year resolves.
            // Weekdays run from 0, Sunday, to 6.
            const auto week = number(1, 1);
            if (!week || *week < 1 || *week > 5 || !take('.')) return std::nullopt;
            const auto weekday = number(1, 1);
            if (!weekday || *weekday > 6) return std::nullopt;
            day.kind = Kind::month_week_day;
            day.month = *month;
            day.week = *week;
            day.weekday = *weekday;
            return day;
        }
        // A bare number counts from 0 and includes February 29, so 365 is allowed.
        const auto n = number(1, 3);
        if (!n || *n > 365) return std::nullopt;
        day.kind = Kind::zero_based;
        day.number = *n;
        return day;
    }

private:
    // Plain ASCII ranges, so the result does not depend on the locale.
    static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// POSIX writes offsets west of UTC as positive; 24 hours is its bound.
constexpr int max_offset_hours = 24;
// Version 3 files may move a start or end time up to a week either way.
constexpr int max_rule_hours = 167;
// Used when a date has no "/time" part: 02:00 on the local clock.
constexpr std::int32_t default_rule_time = 2 * 3600;

// The day within `year` (0 = January 1) on which the rule's day falls.
std::int64_t day_in_year(const PosixTimeZone::Day& day, std::int64_t year) {
    using Kind = PosixTimeZone::Day::Kind;
    switch (day.kind) {
        // Day 60 is March 1 in every year. From there on a leap year needs one more: J60 gives 59
        // in a common year and 60 in a leap year.
        case Kind::julian: return day.number - 1 + (is_leap_year(year) && day.number >= 60 ? 1 : 0);
        case Kind::zero_based: return day.number;
        case Kind::month_week_day: break;
    }
    const std::int64_t year_start = days_from_civil(year, 1, 1);
    const std::int64_t month_start = days_from_civil(year, day.month, 1);
    // Zero-based day of the month: the first matching weekday, then whole weeks. For M3.2.0 in
    // 2024, March 1 is a Friday (5), so (0 - 5 + 7) % 7 + 7 = 9, which is March 10. Week 5 can run
    // past the month, and the loop below steps back: M10.5.0 in 2024 gives 33, then 26, October
    // 27.
    int day_of_month = (day.weekday - day_of_week(month_start) + 7) % 7 + (day.week - 1) * 7;
    while (day_of_month >= days_in_month(year, day.month)) day_of_month -= 7;
    return month_start - year_start + day_of_month;
}

// ---- the TZif file ----

class FileReader {
public:
    explicit FileReader(std::string_view bytes) : bytes_(bytes) {}

    // `pos_` never passes the end, because each move is checked first, so this subtraction cannot
    // wrap.
    std::size_t remaining() const { return bytes_.size() - pos_; }
    bool skip(std::size_t count) {
        // Compares with what is left instead of adding to `pos_`, since such a sum could wrap for
        // a huge count.
        if (count > remaining()) return false;
        pos_ += count;
        return true;
    }
    // The view points into the caller's bytes, which must outlive it. Nothing is consumed on
    // failure.
    std::optional<std::string_view> take(std::size_t count) {
        if (count > remaining()) return std::nullopt;
        std::string_view out = bytes_.substr(pos_, count);
        pos_ += count;
        return out;
    }
    std::string_view rest() const { return bytes_.substr(pos_); }
    std::optional<std::uint8_t> byte() {
        auto b = take(1);
        if (!b) return std::nullopt;
        return static_cast<std::uint8_t>((*b)[0]);
    }
    // A big-endian two's-complement integer of `width` bytes (4 or 8).
    std::optional<std::int64_t> signed_integer(std::size_t width) {
        auto b = take(width);
        if (!b) return std::nullopt;
        std::uint64_t value = 0;
        // Each byte goes through an unsigned type; a plain char of 0x80 or more could be negative
        // and would overwrite the higher bits with ones.
        for (const char c : *b) value = value << 8 | static_cast<std::uint8_t>(c);
        // Narrowing to 32 bits first restores the sign: the bytes ff ff b9 b0 give -18000, not
        // 4294949296.
        if (width == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
        return static_cast<std::int64_t>(value);
    }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

// The counts that give the size of one data block. A file of version 2 or later has two headers,
// each describing the block that follows it.
struct Header {
    char version;
    std::uint32_t utc_indicators, standard_indicators, leap_seconds, transitions, types, designation_bytes;

    // The length of the data block that follows the header, whose times
    // are `time_width` bytes wide.
    std::uint64_t data_bytes(std::size_t time_width) const {
        // A transition takes its time plus a one-byte type index, a type takes six bytes, and a
        // leap second takes its time plus a four-byte correction. Two transitions, two types and
        // eight designation bytes with 8-byte times make 2 * 9 + 2 * 6 + 8 = 38. The products are
        // widened to 64 bits so that large 32-bit counts do not wrap.
        return std::uint64_t{transitions} * (time_width + 1) + std::uint64_t{types} * 6 + designation_bytes +
               std::uint64_t{leap_seconds} * (time_width + 4) + standard_indicators + utc_indicators;
    }
};

// Reads one header and leaves the reader at the start of its data block. The limits are applied
// here, before TimeZone::parse reserves memory by these counts.
std::expected<Header, std::string> read_header(FileReader& reader, const TimeZoneFileLimits& limits) {
    const auto magic = reader.take(4);
    if (!magic || *magic != "TZif") return std::unexpected("not a TZif file (it does not start with \"TZif\")");
    Header header{};
    const auto version = reader.byte();
    // The 15 bytes after the version are reserved in the format and are skipped unread.
    if (!version || !reader.skip(15)) return std::unexpected("the file ends inside its header");
    // Version 1 is marked by a zero byte, later versions by an ASCII digit.
    if (*version != 0 && (*version < '2' || *version > '4'))
        return std::unexpected(fmt::format("unsupported TZif version byte 0x{:02x}", *version));
    header.version = static_cast<char>(*version);
    // This is the order of the counts in the file; changing it would assign them to the wrong
    // fields.
    std::uint32_t* const counts[] = {&header.utc_indicators, &header.standard_indicators,
                                     &header.leap_seconds,   &header.transitions,
                                     &header.types,          &header.designation_bytes};
    for (std::uint32_t* count : counts) {
        // The sign extension is undone by the cast back to 32 bits, so a count with its top bit
        // set comes out as a large number, not a negative one.
        const auto value = reader.signed_integer(4);
        if (!value) return std::unexpected("the file ends inside its header");
        *count = static_cast<std::uint32_t>(*value);
    }
    const auto over = [](std::string_view what, std::uint32_t count, std::uint32_t limit) {
        return std::unexpected(fmt::format("the file declares {} {}, more than the limit of {}", count, what, limit));
    };
    if (header.transitions > limits.max_transitions)
        return over("transitions", header.transitions, limits.max_transitions);
    if (header.types > limits.max_types) return over("local time types", header.types, limits.max_types);
    if (header.designation_bytes > limits.max_designation_bytes)
        return over("designation bytes", header.designation_bytes, limits.max_designation_bytes);
    if (header.leap_seconds > limits.max_leap_seconds)
        return over("leap seconds", header.leap_seconds, limits.max_leap_seconds);
    // Indicators are either absent or given once for each local time type.
    if ((header.utc_indicators != 0 && header.utc_indicators != header.types) ||
        (header.standard_indicators != 0 && header.standard_indicators != header.types))
        return std::unexpected("the file's indicator counts do not match its local time types");
    return header;
}

}  // namespace

// Reads name, offset and then optionally a second name, offset and two dates.
// "EST5EDT,M3.2.0,M11.1.0" gives -18000 as standard offset and -14400 in daylight-saving time.
std::expected<PosixTimeZone, std::string> PosixTimeZone::parse(std::string_view text) {
    const auto invalid = [&](std::string_view why) {
        return std::unexpected(fmt::format("invalid TZ rule \"{}\": {}", text, why));
    };
    RuleReader reader(text);
    PosixTimeZone zone;
    if (!reader.name()) return invalid("the standard time needs a name of three or more letters");
    const auto standard = reader.signed_time(max_offset_hours);
    if (!standard) return invalid("the standard time needs an offset such as 5 or -5:45");
    // The text counts west as positive, so the sign is turned here: "EST5" gives -18000.
    zone.standard_offset_ = -*standard;
    // A rule such as "UTC0" ends here and has one offset all year.
    if (reader.done()) return zone;
    if (!reader.name()) return invalid("the daylight-saving time needs a name of three or more letters");
    DaylightSaving daylight{};
    // One hour ahead of standard time unless the text gives its own offset below.
    daylight.offset = zone.standard_offset_ + 3600;
    if (reader.at_offset()) {
        const auto offset = reader.signed_time(max_offset_hours);
        if (!offset) return invalid("the daylight-saving offset is not an offset such as 4 or -4:45");
        daylight.offset = -*offset;
    }
    // Without dates the system's default rule would apply, which differs
    // between systems; zone files always give the dates.
    if (!reader.take(',')) return invalid("daylight-saving time needs the dates it starts and ends");
    // The comma before the start date is already taken, so only the end date asks for one.
    for (const bool start : {true, false}) {
        if (!start && !reader.take(',')) return invalid("daylight-saving time needs the date it ends");
        const auto day = reader.day();
        if (!day) return invalid("a date is not of the form Jn, n or Mm.w.d");
        std::int32_t time = default_rule_time;
        if (reader.take('/')) {
            // The time may be negative or exceed a day: "/-1" means 23:00 on the day before the
            // date.
            const auto given = reader.signed_time(max_rule_hours);
            if (!given) return invalid("a time of day is not of the form [+|-]hh[:mm[:ss]]");
            time = *given;
        }
        (start ? daylight.start_day : daylight.end_day) = *day;
        (start ? daylight.start_time : daylight.end_time) = time;
    }
    // Without this check a third date or stray characters would be silently ignored.
    if (!reader.done()) return invalid("unexpected text after the end date");
    zone.daylight_saving_ = daylight;
    return zone;
}

std::int32_t PosixTimeZone::offset_at(std::int64_t seconds) const {
    if (!daylight_saving_) return standard_offset_;
    const DaylightSaving& daylight = *daylight_saving_;
    // The year as standard local time counts it; both changes of that year
    // are then placed on the UTC line, each from the local time in force
    // before it.
    const std::int64_t local = seconds + standard_offset_;
    // Rounds down, so that a second before 1970 falls on the day it belongs to.
    const std::int64_t local_days = (local - (local < 0 ? seconds_per_day - 1 : 0)) / seconds_per_day;
    const std::int64_t year = civil_from_days(local_days).year;
    const std::int64_t year_start = days_from_civil(year, 1, 1) * seconds_per_day;
    // The clock shows standard time until the change. With "EST5EDT,M3.2.0,M11.1.0" in 2024, 02:00
    // on March 10 is 07:00 UTC.
    const std::int64_t start =
        year_start + day_in_year(daylight.start_day, year) * seconds_per_day + daylight.start_time - standard_offset_;
    // The clock shows daylight-saving time until this change, so its offset applies: 02:00 on
    // November 3, 2024 is 06:00 UTC in the same example.
    const std::int64_t end =
        year_start + day_in_year(daylight.end_day, year) * seconds_per_day + daylight.end_time - daylight.offset;
    // A southern zone's daylight-saving time runs across the new year: it
    // ends early in the year and starts again late in it.
    const bool in_daylight_saving =
        start < end ? (seconds >= start && seconds < end) : !(seconds >= end && seconds < start);
    // The second of each change already belongs to the new offset.
    return in_daylight_saving ? daylight.offset : standard_offset_;
}

// Checks size, headers and block length first, then reads the tables in file order, and last the
// footer.
std::expected<TimeZone, std::string> TimeZone::parse(std::string_view bytes, const TimeZoneFileLimits& limits) {
    if (bytes.size() > limits.max_file_bytes)
        return std::unexpected(
            fmt::format("the file holds {} bytes, more than the limit of {}", bytes.size(), limits.max_file_bytes));
    FileReader reader(bytes);
    auto header = read_header(reader, limits);
    if (!header) return std::unexpected(header.error());
    // Version 1 data holds 4-byte times, the second block of later versions 8-byte ones.
    std::size_t time_width = 4;
    if (header->version != 0) {
        // The version 1 block serves old readers only: the 64-bit block
        // after it holds the same data and more.
        const std::uint64_t skipped = header->data_bytes(4);
        if (skipped > reader.remaining()) return std::unexpected("the file ends inside its version 1 data");
        reader.skip(static_cast<std::size_t>(skipped));
        // From here on `header` describes the 64-bit block; the first header served only to skip
        // its data.
        header = read_header(reader, limits);
        if (!header) return std::unexpected(header.error());
        time_width = 8;
    }
    // offset_at falls back on the first type, so there must be at least one.
    if (header->types == 0) return std::unexpected("the file declares no local time type");
    // This one check covers the whole block, which is why the reads below dereference their
    // results without testing them.
    if (header->data_bytes(time_width) > reader.remaining()) return std::unexpected("the file ends inside its data");

    TimeZone zone;
    zone.transitions_.reserve(header->transitions);
    for (std::uint32_t i = 0; i < header->transitions; ++i) {
        const std::int64_t time = *reader.signed_integer(time_width);
        // Equal times are refused too. The binary search in offset_at depends on this order.
        if (!zone.transitions_.empty() && time <= zone.transitions_.back())
            return std::unexpected("the file's transition times are not in ascending order");
        zone.transitions_.push_back(time);
    }
    zone.transition_types_.reserve(header->transitions);
    for (std::uint32_t i = 0; i < header->transitions; ++i) {
        const std::uint8_t type = *reader.byte();
        // offset_at uses these values as indexes into the type offsets without a further check.
        if (type >= header->types)
            return std::unexpected(fmt::format("transition {} names local time type {} of {}", i, type, header->types));
        zone.transition_types_.push_back(type);
    }
    zone.type_offsets_.reserve(header->types);
    for (std::uint32_t i = 0; i < header->types; ++i) {
        const std::int64_t offset = *reader.signed_integer(4);
        reader.skip(2);  // the daylight-saving flag and the designation: no accessor shows them
        // The format's own bound (-25 h, 26 h): no zone has had more.
        if (offset < -89999 || offset > 93599)
            return std::unexpected(fmt::format("local time type {} has an offset of {} seconds", i, offset));
        zone.type_offsets_.push_back(static_cast<std::int32_t>(offset));
    }
    // Designations, leap seconds and indicators: the timestamps of the
    // language count no leap seconds, and the indicators matter only to
    // a TZ rule without dates, which this reader refuses.
    reader.skip(std::size_t{header->designation_bytes} + std::size_t{header->leap_seconds} * (time_width + 4) +
                header->standard_indicators + header->utc_indicators);
    // Version 1 files have no footer, so the last transition's offset holds from then on.
    if (header->version == 0) return zone;

    // A missing byte compares unequal as well, so a file that ends here gets the same error.
    if (reader.take(1) != "\n") return std::unexpected("the file's footer does not start with a newline");
    const std::string_view rest = reader.rest();
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) return std::unexpected("the file's footer does not end with a newline");
    if (end > limits.max_footer_bytes)
        return std::unexpected(
            fmt::format("the file's footer is longer than the limit of {} bytes", limits.max_footer_bytes));
    // The closing newline must be the file's last byte.
    if (end + 1 != rest.size()) return std::unexpected("the file holds bytes after its footer");
    const std::string_view rule = rest.substr(0, end);
    // An empty rule is valid and leaves `footer_` unset. A rule that does not parse fails the
    // whole file.
    if (!rule.empty()) {
        auto footer = PosixTimeZone::parse(rule);
        if (!footer) return std::unexpected(footer.error());
        zone.footer_ = std::move(*footer);
    }
    return zone;
}

std::int32_t TimeZone::offset_at(std::int64_t seconds) const {
    // Without transitions the footer's rule covers all time, and without a footer the first type
    // does.
    if (transitions_.empty()) return footer_ ? footer_->offset_at(seconds) : type_offsets_.front();
    // Times before the first transition take the first type. This also keeps the index below from
    // going under zero.
    if (seconds < transitions_.front()) return type_offsets_.front();
    // The second of the last transition already belongs to the footer's rule.
    if (seconds >= transitions_.back() && footer_) return footer_->offset_at(seconds);
    // Finds the first transition after `seconds`; the one before it is in force. With transitions
    // at 100 and 200, both 100 and 150 use entry 0, and 200 without a footer uses entry 1.
    const auto after = std::upper_bound(transitions_.begin(), transitions_.end(), seconds);
    return type_offsets_[transition_types_[static_cast<std::size_t>(after - transitions_.begin()) - 1]];
}

}  // namespace installer_commons::platform::cel

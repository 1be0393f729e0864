#include "commons/base/date_time.h"

#include <fmt/core.h>

#include <limits>

namespace installer_commons::base {

using namespace std::chrono;

std::string format_rfc3339(SystemTime time) {
    // Split into whole seconds and a fraction by integer arithmetic: flooring
    // the nanosecond count to days would overflow near the clock's limits.
    long long count = time_point_cast<nanoseconds>(time).time_since_epoch().count();
    long long whole = count / 1'000'000'000, fraction = count % 1'000'000'000;
    if (fraction < 0) {
        fraction += 1'000'000'000;
        --whole;
    }
    sys_seconds second_start{seconds{whole}};
    auto day = floor<days>(second_start);
    year_month_day date{day};
    hh_mm_ss<seconds> clock_time{second_start - day};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock_time.hours().count(),
                    clock_time.minutes().count(), clock_time.seconds().count());
    if (fraction != 0) {
        if (fraction % 1'000'000 == 0) out += fmt::format(".{:03}", fraction / 1'000'000);
        else if (fraction % 1'000 == 0) out += fmt::format(".{:06}", fraction / 1'000);
        else out += fmt::format(".{:09}", fraction);
    }
    out += 'Z';
    return out;
}

namespace {

// The reasons follow the wording common to date-and-time parsers, so an
// operator who has seen one recognises the other.
constexpr const char* invalid = "input contains invalid characters";
constexpr const char* premature = "premature end of input";
constexpr const char* out_of_range = "input is out of range";
constexpr const char* trailing = "trailing input";

// Reads the text left to right; the first failure stops it and is kept.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    const char* error() const { return error_; }
    bool at_end() const { return pos_ == text_.size(); }
    bool next_is(char a, char b = '\0') const { return !at_end() && (text_[pos_] == a || (b && text_[pos_] == b)); }

    // Exactly `count` digits.
    bool digits(int count, int& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end()) return failed(premature);
            char c = text_[pos_];
            if (c < '0' || c > '9') return failed(invalid);
            value = value * 10 + (c - '0');
            ++pos_;
        }
        return true;
    }

    bool expect(char wanted, char alternative = '\0') {
        if (at_end()) return failed(premature);
        if (!next_is(wanted, alternative)) return failed(invalid);
        ++pos_;
        return true;
    }

    // At least one digit; up to nine count, more are read and dropped.
    bool fraction(long long& nanos) {
        nanos = 0;
        int count = 0;
        while (!at_end() && text_[pos_] >= '0' && text_[pos_] <= '9') {
            if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0');
            ++count;
            ++pos_;
        }
        if (count == 0) return failed(at_end() ? premature : invalid);
        for (int i = count; i < 9; ++i) nanos *= 10;
        return true;
    }

    // "Z" or a signed hours-and-minutes offset, in minutes east of UTC.
    bool offset(int& offset_minutes) {
        offset_minutes = 0;
        if (at_end()) return failed(premature);
        if (next_is('Z', 'z')) {
            ++pos_;
            return true;
        }
        if (!next_is('+', '-')) return failed(invalid);
        int sign = next_is('-') ? -1 : 1;
        ++pos_;
        int h = 0, m = 0;
        if (!(digits(2, h) && expect(':') && digits(2, m))) return false;
        if (h > 23 || m > 59) return failed(out_of_range);
        offset_minutes = sign * (h * 60 + m);
        return true;
    }

    bool end() { return at_end() || failed(trailing); }

private:
    bool failed(const char* reason) {
        error_ = reason;
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
    const char* error_ = nullptr;
};

}  // namespace

Result<SystemTime> parse_rfc3339(std::string_view text) {
    Reader in(text);
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, offset_minutes = 0;
    long long nanos = 0;
    bool read = in.digits(4, year) && in.expect('-') && in.digits(2, month) && in.expect('-') && in.digits(2, day) &&
                in.expect('T', 't') && in.digits(2, hour) && in.expect(':') && in.digits(2, minute) && in.expect(':') &&
                in.digits(2, second) && (!in.next_is('.') || (in.expect('.') && in.fraction(nanos))) &&
                in.offset(offset_minutes) && in.end();
    if (!read) return fail(in.error());

    year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                        std::chrono::day{static_cast<unsigned>(day)}};
    if (!date.ok() || hour > 23 || minute > 59 || second > 60) return fail(out_of_range);
    // Whole seconds first: every four-digit year fits in them, while the clock's
    // nanosecond count covers only about 1678 to 2262 and must not overflow.
    auto whole = sys_days{date} + hours{hour} + minutes{minute} + seconds{second} - minutes{offset_minutes};
    using Limits = std::numeric_limits<system_clock::rep>;
    constexpr long long per_second = system_clock::period::den / system_clock::period::num;
    long long count = whole.time_since_epoch().count();
    constexpr long long last = Limits::max() / per_second, first = Limits::min() / per_second - 1;
    if (count > last || count < first || (count == last && nanos > Limits::max() % per_second) ||
        (count == first && nanos < per_second + Limits::min() % per_second))
        return fail(out_of_range);
    if (count == first) return SystemTime{system_clock::duration{(count + 1) * per_second - (per_second - nanos)}};
    return SystemTime{system_clock::duration{count * per_second}} +
           duration_cast<system_clock::duration>(nanoseconds{nanos});
}

}  // namespace installer_commons::base

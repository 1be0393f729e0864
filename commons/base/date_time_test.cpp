/*
 * Runs the RFC 3339 writer and parser through tables of cases, then checks how the fake and the
 * real clock sleep. Expected instants come from utc(), which adds up calendar fields with chrono,
 * so they do not depend on the parser they are compared with. Accepted texts are judged by the
 * instant they give and rejected ones by the exact reason, so rewording a parser message breaks a
 * test here.
 */
#include "commons/base/date_time.h"

#include <gtest/gtest.h>

#include "commons/base/clock.h"

namespace installer_commons::base {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, nanoseconds fraction = 0ns) {
    // The sum is in nanoseconds because of the fraction, and chrono does not convert implicitly to
    // a coarser clock duration, hence the cast. Nothing checks the fields or the range, so callers
    // must stay within what the clock can hold.
    return time_point_cast<SystemTime::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} +
                                                 seconds{s} + fraction);
}

// The number of digits follows from divisibility: 120 ms is a whole number of milliseconds and
// gives ".120", zero kept, while 123456700 ns leaves 700 when divided by 1000 and so needs all
// nine digits. The 1969 case is a count of -500,000,000 ns, which the writer turns into second -1
// plus 500,000,000 ns; plain truncation would give a negative fraction.
TEST(Rfc3339, FormatsUtcWithTheShortestExactFraction) {
    struct Case {
        SystemTime time;
        std::string text;
    };
    for (const auto& c : std::vector<Case>{
             {utc(2025, 3, 14, 9, 26, 53), "2025-03-14T09:26:53Z"},
             {utc(2025, 3, 14, 9, 26, 53, 120ms), "2025-03-14T09:26:53.120Z"},
             {utc(2025, 3, 14, 9, 26, 53, 123456us), "2025-03-14T09:26:53.123456Z"},
             {utc(2025, 3, 14, 9, 26, 53, 123456700ns), "2025-03-14T09:26:53.123456700Z"},
             {utc(2025, 3, 14, 9, 26, 53, 1ns), "2025-03-14T09:26:53.000000001Z"},
             {utc(1969, 12, 31, 23, 59, 59, 500ms), "1969-12-31T23:59:59.500Z"},
             {utc(2024, 2, 29, 0, 0, 0), "2024-02-29T00:00:00Z"},
         }) {
        EXPECT_EQ(format_rfc3339(c.time), c.text);
        auto back = parse_rfc3339(c.text);
        // An assertion rather than an expectation, because the next line dereferences the result;
        // a failure here ends the whole table.
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.time) << c.text;
    }
}

// The minimum is the delicate end: its count of -9223372036854775808 splits into second
// -9223372037 plus 145224192 ns. That second multiplied out in nanoseconds would overflow, so the
// parser starts from the second after it and subtracts the remainder.
TEST(Rfc3339, TheClockLimitsWriteAndReadBack) {
    for (SystemTime time : {SystemTime::min(), SystemTime::max()}) {
        auto parsed = parse_rfc3339(format_rfc3339(time));
        ASSERT_TRUE(parsed) << format_rfc3339(time);
        EXPECT_EQ(*parsed, time);
    }
    EXPECT_EQ(format_rfc3339(SystemTime::min()), "1677-09-21T00:12:43.145224192Z");
}

// The offset is subtracted from the written time: 03:56:53.5 at -05:30 becomes 09:26:53.5, and
// 00:30 at +01:00 falls back into the previous year. The last two rows sit exactly on the clock's
// limits and must still be accepted.
TEST(Rfc3339, ParsesOffsetsIntoUtc) {
    struct Case {
        std::string text;
        SystemTime time;
    };
    for (const auto& c : std::vector<Case>{
             {"2025-03-14T11:26:53+02:00", utc(2025, 3, 14, 9, 26, 53)},
             {"2025-03-14T03:56:53.5-05:30", utc(2025, 3, 14, 9, 26, 53, 500ms)},
             {"2025-03-14t09:26:53z", utc(2025, 3, 14, 9, 26, 53)},
             {"2025-03-14T09:26:53.1234567891234Z", utc(2025, 3, 14, 9, 26, 53, 123456789ns)},
             {"2025-01-01T00:30:00+01:00", utc(2024, 12, 31, 23, 30, 0)},
             {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0)},
             {"2025-03-14T09:26:53-00:00", utc(2025, 3, 14, 9, 26, 53)},
             {"2262-04-11T23:47:16.854775807Z", SystemTime::max()},
             {"1677-09-21T00:12:43.145224192Z", SystemTime::min()},
         }) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().message();
        EXPECT_EQ(*parsed, c.time) << c.text;
    }
}

// The reason depends on which check fails first. "+0200" breaks at the missing colon and is
// invalid, "+24:00" reads well and fails on its range, and February 30 is refused only once the
// whole text has been read. The fractions ending in 808 and 191 are one nanosecond beyond the
// maximum and the minimum.
TEST(Rfc3339, RejectsWhatIsNotADateTimeWithAnOffset) {
    struct Case {
        std::string text, reason;
    };
    for (const auto& c : std::vector<Case>{
             {"", "premature end of input"},
             {"2025-03-14T09:26:53", "premature end of input"},
             {"2025-03-14", "premature end of input"},
             {"2025-03-14 09:26:53Z", "input contains invalid characters"},
             {"2025-3-14T09:26:53Z", "input contains invalid characters"},
             {"2025-03-14T09:26:53+0200", "input contains invalid characters"},
             {"2025-03-14T09:26:53.Z", "input contains invalid characters"},
             {"2025-03-14T09:26:53ZZ", "trailing input"},
             {"2025-02-30T09:26:53Z", "input is out of range"},
             {"2025-13-01T09:26:53Z", "input is out of range"},
             {"2025-03-14T24:00:00Z", "input is out of range"},
             {"2025-03-14T09:60:00Z", "input is out of range"},
             {"2025-03-14T09:26:53+24:00", "input is out of range"},
             // Beyond the clock's nanosecond count on either side.
             {"2263-01-01T00:00:00Z", "input is out of range"},
             {"9999-12-31T23:59:59Z", "input is out of range"},
             {"2262-04-11T23:47:16.854775808Z", "input is out of range"},
             {"1677-09-21T00:12:43.145224191Z", "input is out of range"},
             {"1677-09-21T00:00:00Z", "input is out of range"},
             {"0000-01-01T00:00:00Z", "input is out of range"},
         }) {
        auto parsed = parse_rfc3339(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error().message(), c.reason) << c.text;
    }
}

TEST(FakeClock, SleepsAdvanceTimeAtOnceAndAreRecorded) {
    FakeClock clock(utc(2025, 1, 1, 0, 0, 0));
    auto steady_start = clock.steady_now();
    // A default stop token can never report a stop, so these sleeps run to their end and return
    // true.
    EXPECT_TRUE(clock.sleep_for(5s, {}));
    EXPECT_TRUE(clock.sleep_for(10s, {}));
    EXPECT_EQ(clock.now(), utc(2025, 1, 1, 0, 0, 15));
    EXPECT_EQ(clock.steady_now() - steady_start, 15s);
    EXPECT_EQ(clock.sleeps(), (std::vector<nanoseconds>{5s, 10s}));

    std::stop_source stop;
    stop.request_stop();
    // A sleep whose stop is already requested returns false and leaves no record, so the count
    // stays at two.
    EXPECT_FALSE(clock.sleep_for(1s, stop.get_token()));
    EXPECT_EQ(clock.sleeps().size(), 2u);
}

TEST(RealClock, StoppedSleepReturnsFalse) {
    std::stop_source stop;
    stop.request_stop();
    // If the request were ignored, this test would hang for a minute instead of failing quickly.
    EXPECT_FALSE(real_clock().sleep_for(60s, stop.get_token()));
    EXPECT_TRUE(real_clock().sleep_for(1ms, {}));
}

}  // namespace
}  // namespace installer_commons::base

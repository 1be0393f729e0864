#include "commons/base/stop_timer.h"

#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

using installer_tests::eventually;

// The names of the sources whose stop was requested, in that order.
struct Rings {
    Mutex mutex;
    std::vector<std::string> names;
    std::vector<std::string> taken() {
        MutexLock lock(mutex);
        return names;
    }
};

struct Recorder {
    Rings* rings;
    std::string name;
    void operator()() const {
        MutexLock lock(rings->mutex);
        rings->names.push_back(name);
    }
};

TEST(StopTimer, AlarmsRingInDeadlineOrderEachOnItsOwnSource) {
    StopTimer timer;
    Rings rings;
    std::stop_source late, early, passed, never;
    std::stop_callback<Recorder> on_late(late.get_token(), Recorder{&rings, "late"});
    std::stop_callback<Recorder> on_early(early.get_token(), Recorder{&rings, "early"});
    std::stop_callback<Recorder> on_passed(passed.get_token(), Recorder{&rings, "passed"});
    auto late_alarm = timer.arm(Deadline::after(300ms), late);
    auto never_alarm = timer.arm(Deadline::never(), never);
    auto early_alarm = timer.arm(Deadline::after(100ms), early);
    auto passed_alarm = timer.arm(Deadline::after(-1s), passed);

    ASSERT_TRUE(eventually([&] { return rings.taken().size() == 3; }));
    EXPECT_EQ(rings.taken(), (std::vector<std::string>{"passed", "early", "late"}));
    EXPECT_TRUE(late_alarm.rang());
    EXPECT_TRUE(early_alarm.rang());
    EXPECT_TRUE(passed_alarm.rang());
    EXPECT_FALSE(never_alarm.rang());
    EXPECT_FALSE(never.stop_requested());
}

// An alarm that goes first never rings: the later one ringing proves the
// timer reached the earlier deadline.
TEST(StopTimer, AnAlarmThatWentNeverRings) {
    StopTimer timer;
    std::stop_source gone, kept;
    { auto alarm = timer.arm(Deadline::after(50ms), gone); }
    auto alarm = timer.arm(Deadline::after(150ms), kept);
    ASSERT_TRUE(eventually([&] { return kept.stop_requested(); }));
    EXPECT_FALSE(gone.stop_requested());
}

// An alarm going while its deadline passes either rang before it went or
// never rings: its source is never stopped after its destructor returned.
// Each round races the timer's ring against the destructor; the last alarm
// rings after every earlier one, so once it has, none is still to come.
TEST(StopTimer, AGoneAlarmIsNeverRungLater) {
    constexpr int rounds = 100000;
    StopTimer timer;
    std::vector<std::stop_source> sources(rounds);
    std::vector<char> stopped_when_gone(rounds);
    for (int i = 0; i < rounds; ++i) {
        { auto alarm = timer.arm(Deadline::after(0ms), sources[i]); }
        stopped_when_gone[i] = sources[i].stop_requested();
    }
    std::stop_source last;
    auto alarm = timer.arm(Deadline::after(0ms), last);
    ASSERT_TRUE(eventually([&] { return last.stop_requested(); }));
    int late = 0;
    for (int i = 0; i < rounds; ++i) late += sources[i].stop_requested() != static_cast<bool>(stopped_when_gone[i]);
    EXPECT_EQ(late, 0);
}

// A stop callback may drop the alarm that is ringing it without waiting for
// itself.
TEST(StopTimer, ARingMayDropItsOwnAlarm) {
    StopTimer timer;
    std::stop_source source;
    std::optional<StopTimer::Alarm> alarm;
    std::atomic<bool> dropped{false};
    auto drop = [&] {
        alarm.reset();
        dropped = true;
    };
    // Armed under the timer's reach only once the callback can see it.
    alarm.emplace(timer.arm(Deadline::after(20ms), source));
    std::stop_callback<decltype(drop)> on_stop(source.get_token(), drop);
    ASSERT_TRUE(eventually([&] { return dropped.load(); }));
}

// A stop callback may arm another alarm of the same timer: rings happen
// outside the timer's lock.
TEST(StopTimer, ARingMayArmAnotherAlarm) {
    StopTimer timer;
    std::stop_source first, second;
    std::optional<StopTimer::Alarm> chained;
    auto arm_second = [&] { chained.emplace(timer.arm(Deadline::after(10ms), second)); };
    std::stop_callback<decltype(arm_second)> on_first(first.get_token(), arm_second);
    auto alarm = timer.arm(Deadline::after(10ms), first);
    ASSERT_TRUE(eventually([&] { return second.stop_requested(); }));
}

}  // namespace
}  // namespace installer_commons::base

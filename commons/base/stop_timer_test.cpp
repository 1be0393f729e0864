#include "commons/base/stop_timer.h"

#include "tests/support/eventually.h"

#include <gtest/gtest.h>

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

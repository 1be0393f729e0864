/*
 * Checks which level and target pairs the filter admits, and that a capture sees records the
 * filter refuses. The filter is shared by the whole process, so both tests put the default back at
 * the end.
 */
#include "commons/base/log.h"

#include <gtest/gtest.h>

namespace installer_commons::base::log {
namespace {

TEST(Log, FilterDirectivesPickTheLongestTargetPrefix) {
    struct Case {
        std::string filter;
        Level level;
        std::string target;
        bool admitted;
    };
    // With "warn,a::b=trace", the target "a::bc" falls back to warn and info is refused. With
    // "a=debug", the target "b" gets the implied error level.
    for (const auto& c : std::vector<Case>{
             {"", Level::info, "a::b", true},
             {"", Level::debug, "a::b", false},
             {"warn", Level::info, "a", false},
             {"warn,a::b=trace", Level::trace, "a::b::c", true},
             {"warn,a::b=trace", Level::info, "a::bc", false},
             {"off", Level::error, "x", false},
             {"a=debug", Level::info, "b", false},
             {"a=debug", Level::error, "b", true},
             {"debug,a=off", Level::error, "a::x", false},
         }) {
        set_filter(c.filter);
        EXPECT_EQ(enabled(c.level, c.target), c.admitted) << c.filter << " " << c.target;
    }
    set_filter("");
}

TEST(Log, CaptureSeesEveryLevelWithTarget) {
    // The filter would refuse a debug record, so finding it shows that the capture bypasses the
    // filter.
    set_filter("error");
    CaptureSink capture;
    debug("installer_commons::installer::installer", "Executor: {} started", "vm");
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0], (Record{Level::debug, "installer_commons::installer::installer", "Executor: vm started"}));
    set_filter("");
}

}  // namespace
}  // namespace installer_commons::base::log

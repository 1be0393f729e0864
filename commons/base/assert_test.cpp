/*
 * Checks that a held invariant changes nothing and, depending on NDEBUG, that a broken one either
 * aborts with its message or is never evaluated.
 */
#include "commons/base/assert.h"

#include <gtest/gtest.h>

#include <memory>

namespace installer_commons::base {
namespace {

int checked_twice(const std::unique_ptr<int>& value) {
    INSTALLER_ASSERT(value, "the caller always passes a value");
    return *value * 2;
}

TEST(Invariant, AHeldOneLetsTheCodeGoOn) { EXPECT_EQ(checked_twice(std::make_unique<int>(21)), 42); }

#ifndef NDEBUG
TEST(InvariantDeathTest, ABrokenOneAbortsSayingWhatAndWhere) {
    // Runs the test binary afresh for the dying child instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(checked_twice(nullptr),
                 "Invariant broken at .*assert_test\\.cpp:[0-9]+ in .*checked_twice.*: the caller always passes a "
                 "value \\(value\\)");
}
#else
TEST(Invariant, ABrokenOneIsNotEvenEvaluatedWithoutAssertions) {
    int evaluated = 0;
    // The condition sits inside sizeof, so the increment never runs and the count stays 0.
    INSTALLER_ASSERT(++evaluated == 5, "never evaluated here");
    EXPECT_EQ(evaluated, 0);
}
#endif

}  // namespace
}  // namespace installer_commons::base

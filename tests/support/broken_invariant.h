#pragma once
// One expectation for a call whose wiring invariant is broken on purpose: where
// assertions are checked (the sanitizer tree) the call must abort naming the
// invariant; where they are compiled out it must fail with the same text as its
// error's message instead of going on.

#include <gtest/gtest.h>

#ifdef NDEBUG
#define EXPECT_BROKEN_INVARIANT(call, text) EXPECT_EQ((call).error().message(), text)
#else
#define EXPECT_BROKEN_INVARIANT(call, text)                                                      \
    do {                                                                                         \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                          \
        EXPECT_DEATH(static_cast<void>(call), std::string("Invariant broken at .*: ") + (text)); \
    } while (false)
#endif

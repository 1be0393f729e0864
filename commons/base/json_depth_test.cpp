/*
 * Checks the depth count on nested, quoted, unbalanced and very deep texts.
 */
#include "commons/base/json_depth.h"

#include <gtest/gtest.h>

#include <string>

namespace installer_commons::base {
namespace {

TEST(JsonNestingDepth, CountsBracketsOutsideStrings) {
    struct Case {
        std::string text;
        std::size_t depth;
    };
    // In the fifth text the second backslash is escaped, so the quote after it closes the string
    // and both brackets count. In the last, the stray closers must not push the depth below zero.
    const Case cases[] = {
        {"1", 0},
        {"[]", 1},
        {R"({"a": [1, {"b": []}]})", 4},
        {R"(["[[[", "\"[["])", 1},
        {R"("\\" [[]])", 2},
        {std::string(100000, '[') + std::string(100000, ']'), 100000},
        {"]]][", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json_nesting_depth(c.text), c.depth);
    }
    // Counting stops once past the limit.
    EXPECT_EQ(json_nesting_depth(std::string(1000, '['), 10), 11u);
}

}  // namespace
}  // namespace installer_commons::base

#include "ui/shell/operator_input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace installer_ui_lib::shell {
namespace {

TEST(OperatorInput, EachPressLetsOneActionThroughWithinTheGrace) {
    constexpr std::int64_t grace = operator_input_grace_us;
    struct Case {
        std::string name;
        std::vector<std::int64_t> presses;
        std::vector<std::int64_t> asks;
        std::vector<bool> answers;
    };
    const Case cases[] = {
        {"no press", {}, {1'000}, {false}},
        {"at once", {1'000}, {1'000}, {true}},
        {"at the end of the grace", {1'000}, {1'000 + grace}, {true}},
        {"past the grace", {1'000}, {1'001 + grace}, {false}},
        {"one press, two asks", {1'000}, {1'500, 1'600}, {true, false}},
        {"two presses before an ask count once", {1'000, 1'200}, {1'500, 1'600}, {true, false}},
        {"a press before the clock's reading", {2'000}, {1'000}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OperatorInput input;
        for (auto press : c.presses) input.pressed(press);
        std::vector<bool> answers;
        for (auto ask : c.asks) answers.push_back(input.take(ask));
        EXPECT_EQ(answers, c.answers);
    }
    // A press after one was used lets the next action through.
    OperatorInput input;
    input.pressed(1'000);
    EXPECT_TRUE(input.take(1'100));
    input.pressed(1'200);
    EXPECT_TRUE(input.take(1'300));
}

}  // namespace
}  // namespace installer_ui_lib::shell

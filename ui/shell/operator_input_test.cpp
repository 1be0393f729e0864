/*
 * Checks the two rules that tie a page's request to the operator's input: one press is good for
 * one action within the grace, and only some keys count as a press. Both tests run tables of named
 * cases, and the name goes into the failure trace. Times are plain numbers handed to `pressed` and
 * `take`, so no clock or window is needed.
 */
#include "ui/shell/operator_input.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace installer_ui_lib::shell {
namespace {

TEST(OperatorInput, EachPressLetsOneActionThroughWithinTheGrace) {
    constexpr std::int64_t grace = operator_input_grace_us;
    // In a row every press is recorded before the first ask, so a press between two asks can't be
    // written here; the steps after the loop cover that.
    struct Case {
        std::string name;
        std::vector<std::int64_t> presses;
        std::vector<std::int64_t> asks;
        std::vector<bool> answers;
    };
    // With a press at 1'000 and a grace of 5'000'000, an ask at 5'001'000 is exactly the grace
    // away and passes; one at 5'001'001 is over it and fails. A second press overwrites the first,
    // so 1'200 replaces 1'000 and one ask uses up both.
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
        // Fresh for each row, since a press that was not taken, such as the one past the grace,
        // stays stored.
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

// GDK's keyvals are the X keysyms, whose names these are.
TEST(OperatorInput, OnlyAKeyThatTypesOrActsIsTheOperatorsGesture) {
    struct Case {
        const char* name;
        unsigned keyval;
        bool counts;
    };
    // The Unicode row uses the keysym form 0x1000000 plus the code point, here U+4E2D.
    const Case cases[] = {
        {"a letter", XK_a, true},
        {"a capital", XK_A, true},
        {"a Cyrillic letter", XK_Cyrillic_a, true},
        {"a letter of the Unicode range", 0x1000000 + 0x4e2d, true},
        {"a digit of the keypad", XK_KP_5, true},
        {"Space", XK_space, true},
        {"Enter", XK_Return, true},
        {"Enter of the keypad", XK_KP_Enter, true},
        {"Tab", XK_Tab, true},
        {"Shift-Tab", XK_ISO_Left_Tab, true},
        {"Escape", XK_Escape, true},
        {"Backspace", XK_BackSpace, true},
        {"Delete", XK_Delete, true},
        {"an arrow", XK_Down, true},
        {"an arrow of the keypad", XK_KP_Left, true},
        {"Page Down", XK_Page_Down, true},
        {"Shift", XK_Shift_L, false},
        {"right Shift", XK_Shift_R, false},
        {"Control", XK_Control_L, false},
        {"right Control", XK_Control_R, false},
        {"Alt", XK_Alt_L, false},
        {"AltGr as a level-three shift", XK_ISO_Level3_Shift, false},
        {"level-five shift", XK_ISO_Level5_Shift, false},
        {"group shift", XK_Mode_switch, false},
        {"next group", XK_ISO_Next_Group, false},
        {"Meta", XK_Meta_L, false},
        {"Super", XK_Super_L, false},
        {"Hyper", XK_Hyper_R, false},
        {"Caps Lock", XK_Caps_Lock, false},
        {"Shift Lock", XK_Shift_Lock, false},
        {"Num Lock", XK_Num_Lock, false},
        {"Scroll Lock", XK_Scroll_Lock, false},
        {"a dead key", XK_dead_acute, false},
        {"Compose", XK_Multi_key, false},
        {"a function key", XK_F1, false},
        {"a key the map leaves empty", XK_VoidSymbol, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // False leaves the decision to the symbol alone, so the modifier rows show that Shift is
        // refused even without GDK's flag.
        EXPECT_EQ(is_operator_key(c.keyval, false), c.counts);
        // A key the keyboard map makes a modifier counts for nothing, whatever
        // its symbol (Caps Lock turned into Control, a letter key into a
        // level shift).
        EXPECT_FALSE(is_operator_key(c.keyval, true));
    }
}

}  // namespace
}  // namespace installer_ui_lib::shell

#pragma once
// Whether something the page asks for follows the operator's own input. The
// page's script can post a message or start a navigation at any moment; only
// a press of a key that types or activates (`is_operator_key`) or of the
// primary mouse button in the window lets one of them open an address in the
// system, and each press lets one through, so a script cannot ride on one
// click to open a string of addresses.

#include <atomic>
#include <cstdint>
#include <limits>

namespace installer_ui_lib::shell {

// How long after a press an action can still be the operator's: a click's
// action reaches the window within milliseconds, but a loaded machine may
// take seconds.
inline constexpr std::int64_t operator_input_grace_us = 5'000'000;

// Whether a key press (its GDK keyval, and GDK's flag of a key the keyboard
// map makes a modifier) is the operator acting on the page: a key that types
// a character (Enter, Space, Tab, Escape and Backspace included), or one
// that activates, moves or edits (the keypad's Enter, the arrows, Home, End,
// the page keys, Insert and Delete). A modifier or lock pressed on its own
// (Shift, Control, Alt, Super, Caps Lock, Num Lock, the ISO level and group
// shifts) is not: it comes with switching windows or with a shortcut meant
// for the desktop, and says nothing to the page. Neither are a dead key or
// Compose, which type nothing until the next key, nor the function and media
// keys.
bool is_operator_key(unsigned keyval, bool is_modifier);

// Times are monotonic microseconds (GLib's monotonic clock in the window).
// Presses come on the window's thread; the opener may be asked from any.
class OperatorInput {
public:
    void pressed(std::int64_t now_us) { unused_press_us_.store(now_us); }

    // True once for a press, and only within the grace after it.
    bool take(std::int64_t now_us) {
        std::int64_t press = unused_press_us_.load();
        if (press == no_press || now_us < press || now_us - press > operator_input_grace_us) return false;
        return unused_press_us_.compare_exchange_strong(press, no_press);
    }

private:
    static constexpr std::int64_t no_press = std::numeric_limits<std::int64_t>::min();
    std::atomic<std::int64_t> unused_press_us_ = no_press;
};

}  // namespace installer_ui_lib::shell

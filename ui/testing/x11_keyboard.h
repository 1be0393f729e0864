#pragma once
// Typing into a window as a keyboard does: key presses through the XTest
// extension, which the X server hands to the focused window as real input
// (the page sees trusted events, as from a person).

#include <X11/Xlib.h>

#include <string_view>

namespace installer_ui_lib::testing {

class X11Keyboard {
public:
    // `window` takes the keyboard focus before each key.
    X11Keyboard(Display* display, Window window) : display_(display), window_(window) {}

    // One key, pressed and released, with Control held when asked.
    void press(KeySym key, bool control = false);
    // The text as keys, with Shift where a character needs it; false (and
    // nothing typed) when a character has no key on this keyboard map.
    bool type(std::string_view text);

private:
    void focus();
    void key(KeyCode code, bool down);

    Display* display_;
    Window window_;
};

}  // namespace installer_ui_lib::testing

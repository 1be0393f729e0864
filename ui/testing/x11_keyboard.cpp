#include "ui/testing/x11_keyboard.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <utility>
#include <vector>

namespace installer_ui_lib::testing {
namespace {

// The key of a printable ASCII character, and whether Shift is needed for
// it; a code of 0 when the keyboard map has no such key.
std::pair<KeyCode, bool> key_of(Display* display, char character) {
    // Printable ASCII keysyms are the characters' own codes.
    const auto symbol = static_cast<KeySym>(static_cast<unsigned char>(character));
    if (character < 0x20 || character > 0x7e) return {0, false};
    const KeyCode code = XKeysymToKeycode(display, symbol);
    if (code == 0) return {0, false};
    if (XkbKeycodeToKeysym(display, code, 0, 0) == symbol) return {code, false};
    if (XkbKeycodeToKeysym(display, code, 0, 1) == symbol) return {code, true};
    return {0, false};
}

}  // namespace

void X11Keyboard::focus() {
    // No window manager runs on the test display: the window holds the focus
    // only because it is given it.
    XSetInputFocus(display_, window_, RevertToParent, CurrentTime);
}

void X11Keyboard::key(KeyCode code, bool down) {
    XTestFakeKeyEvent(display_, code, down ? True : False, CurrentTime);
    XSync(display_, False);
}

void X11Keyboard::press(KeySym symbol, bool control) {
    focus();
    const KeyCode control_key = XKeysymToKeycode(display_, XK_Control_L);
    if (control) key(control_key, true);
    const KeyCode code = XKeysymToKeycode(display_, symbol);
    key(code, true);
    key(code, false);
    if (control) key(control_key, false);
}

bool X11Keyboard::type(std::string_view text) {
    std::vector<std::pair<KeyCode, bool>> keys;
    for (char character : text) {
        keys.push_back(key_of(display_, character));
        if (keys.back().first == 0) return false;
    }
    focus();
    const KeyCode shift_key = XKeysymToKeycode(display_, XK_Shift_L);
    for (const auto& [code, shifted] : keys) {
        if (shifted) key(shift_key, true);
        key(code, true);
        key(code, false);
        if (shifted) key(shift_key, false);
    }
    return true;
}

}  // namespace installer_ui_lib::testing

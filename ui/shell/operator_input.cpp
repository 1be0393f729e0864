/*
 * Sorts key presses for the operator gate: modifiers are turned down first, then a key counts if
 * GDK gives it a character or the table names it.
 */
#include "ui/shell/operator_input.h"

#include <gdk/gdk.h>

#include <algorithm>
#include <array>

namespace installer_ui_lib::shell {

bool is_operator_key(unsigned keyval, bool is_modifier) {
    // Keys that type nothing GDK can name as a character, yet act on a page.
    static constexpr std::array<unsigned, 25> acting{
        GDK_KEY_KP_Enter,     GDK_KEY_ISO_Enter, GDK_KEY_ISO_Left_Tab, GDK_KEY_Left,      GDK_KEY_Right,
        GDK_KEY_Up,           GDK_KEY_Down,      GDK_KEY_Home,         GDK_KEY_End,       GDK_KEY_Page_Up,
        GDK_KEY_Page_Down,    GDK_KEY_Begin,     GDK_KEY_Insert,       GDK_KEY_KP_Left,   GDK_KEY_KP_Right,
        GDK_KEY_KP_Up,        GDK_KEY_KP_Down,   GDK_KEY_KP_Home,      GDK_KEY_KP_End,    GDK_KEY_KP_Page_Up,
        GDK_KEY_KP_Page_Down, GDK_KEY_KP_Begin,  GDK_KEY_KP_Insert,    GDK_KEY_KP_Delete, GDK_KEY_KP_Tab,
    };
    if (is_modifier) return false;
    // GDK returns 0 for a key without a character, so Left counts only through the table, while F1
    // is in neither and fails.
    return gdk_keyval_to_unicode(keyval) != 0 || std::ranges::find(acting, keyval) != acting.end();
}

}  // namespace installer_ui_lib::shell

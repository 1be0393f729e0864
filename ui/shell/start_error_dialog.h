#pragma once

#include <string_view>

namespace installer_ui_lib::shell {

// A modal error dialog with no owner window: the title, an error icon, the
// text and one OK button; returns when the operator dismisses it (OK or the
// close button). Without a display, the title and text go to standard error.
void show_error_dialog(std::string_view title, std::string_view text);

}  // namespace installer_ui_lib::shell

#pragma once
// A picture of a window on an X display as PNG, for a person to look at
// after a test of the real window.

#include <X11/Xlib.h>

#include <cstddef>
#include <filesystem>
#include <optional>

namespace installer_ui_lib::testing {

// Saves what `window` shows; answers with how many colours it holds (a blank
// window has one), or none when it could not be read or written.
std::optional<std::size_t> save_window_png(Display* display, Window window, const std::filesystem::path& path);

}  // namespace installer_ui_lib::testing

#pragma once
// The fixed description of the application that the shell runs: identity,
// its one window, the command-line option table, the window icon and the
// embedded front end.

#include <cstddef>
#include <span>
#include <string>

#include "ui/shell/asset_store.h"
#include "ui/shell/command_line.h"

namespace installer_ui_lib::shell {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title;
    int width = 800;  // inner size, logical pixels
    int height = 600;
    bool resizable = true;
    // What the window reads of each file dropped on it for the page
    // (dropped_files.h); 0: it takes no dropped files.
    std::size_t max_dropped_file_bytes = 0;
};

struct AppContext {
    std::string product_name;
    std::string version{};
    std::string identifier{};
    std::string package_name{};
    WindowConfig window{};
    OptionTable options{};
    std::span<const unsigned char> icon_rgba{};  // icon_size × icon_size, 8-bit RGBA, rows top to bottom
    int icon_size = 0;
    AssetStore assets;
};

}  // namespace installer_ui_lib::shell

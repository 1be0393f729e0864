#pragma once
// Builds and runs the desktop application: plugins first, then the command
// handler and the setup hook, then one run with the application context.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commons/base/error.h"
#include "ui/shell/app_handle.h"
#include "ui/shell/command.h"
#include "ui/shell/context.h"

namespace installer_ui_lib::shell {

// Called once on the main thread after the window exists and before the page
// is served; the page's commands wait until it returns. An error stops the
// program.
using SetupHook = std::function<installer_commons::base::Status(AppHandle& app)>;

class ApplicationBuilder {
public:
    // The system URL opener: the page's "opener.open_url", and links away
    // from the page, each only right after the operator's own click or key
    // press in the window.
    ApplicationBuilder& url_opener_plugin();
    // Native open, save and message dialogs, also for the page's alert.
    ApplicationBuilder& dialog_plugin();
    // Parses these process arguments (program name excluded) against the
    // context's option table; the result is the handle's `command_line()`.
    ApplicationBuilder& command_line_plugin(std::vector<std::string> arguments);
    // Where the window's web view keeps its storage and cache (see
    // DesktopWindow); without one it keeps nothing on disk.
    ApplicationBuilder& web_data_dir(std::filesystem::path folder);
    ApplicationBuilder& invoke_handler(CommandHandler handler);
    ApplicationBuilder& setup(SetupHook hook);

    // Creates the window, runs the setup hook and the main loop until the
    // window is closed. Answers the loop's exit code (0 after a normal close),
    // or the error that kept the application from starting.
    std::expected<int, std::string> run(const AppContext& context);

private:
    bool url_opener_ = false;
    bool dialogs_ = false;
    bool command_line_ = false;
    std::vector<std::string> arguments_;
    std::filesystem::path web_data_dir_;
    CommandHandler handler_;
    SetupHook setup_;
};

}  // namespace installer_ui_lib::shell

#include "ui/app_setup.h"

#include "commons/base/log.h"

namespace installer_ui_lib {
namespace log = installer_commons::base::log;

// The override cells, the update-check setting and the installer
// initialisation come with the engine's start-up; until then setup only
// records what the command line held.
installer_commons::base::Status app_setup(shell::AppHandle& app) {
    const auto& matches = app.command_line();
    if (matches) log::debug("installer_ui_lib", "Command line: {} option(s)", matches->size());
    return {};
}

}  // namespace installer_ui_lib

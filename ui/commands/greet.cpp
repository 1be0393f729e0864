#include <fmt/core.h>

#include "ui/command_args.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {

// A check that the bridge reaches the back end; the page never calls it.
void greet(shell::CommandCall& call) {
    auto name = command_arg_string(call, "name");
    if (!name) return reject_argument(call, name.error());
    call.reply.resolve(fmt::format("Hello, {}! You've been greeted from C++!", *name));
}

}  // namespace installer_ui_lib::commands

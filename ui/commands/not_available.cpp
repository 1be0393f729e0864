/*
 * Rejects a command with a text that names it as not available yet.
 */
#include <fmt/core.h>

#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {

void reject_not_available(shell::CommandCall& call) {
    call.reply.reject_text(fmt::format("The command {} is not available yet", call.name));
}

}  // namespace installer_ui_lib::commands

#include "commons/engine/commands/available_modules.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {

// Takes no lock: it reads the catalog afresh, so it answers during a run.
void get_available_modules(shell::CommandCall& call) {
    auto modules = installer_commons::engine::commands::available_modules_json_text(program_environment(*call.app));
    if (modules) call.reply.resolve_json_text(std::move(*modules));
    else call.reply.reject_text(modules.error());
}

}  // namespace installer_ui_lib::commands

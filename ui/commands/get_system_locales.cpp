#include <nlohmann/json.hpp>

#include "commons/base/ui_languages.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {

// Never rejected: a system that tells nothing answers [].
void get_system_locales(shell::CommandCall& call) {
    call.reply.resolve(installer_commons::base::preferred_ui_languages(program_environment(*call.app)));
}

}  // namespace installer_ui_lib::commands

/*
 * Resolves with what the engine's first_time_installation finds in the installer's store, read
 * with the installer lock held, so a run in progress delays the answer.
 */
#include <nlohmann/json.hpp>

#include "commons/engine/commands/installation_status.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {
namespace engine = installer_commons::engine;

void first_time_installation(shell::CommandCall& call) {
    with_installer_lock(std::move(call), [](engine::SharedInstaller::Access installer, shell::CommandCall& locked) {
        locked.reply.resolve(engine::commands::first_time_installation(*installer->store()));
    });
}

}  // namespace installer_ui_lib::commands

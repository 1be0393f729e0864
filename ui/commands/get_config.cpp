#include "commons/engine/commands/config_read.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib::commands {
namespace engine = installer_commons::engine;
namespace {

// The copy is taken under the lock, which goes with the access when this
// returns; writing the text then delays no other holder.
installer_commons::config::Config copy_config(engine::SharedInstaller::Access installer) {
    return installer->context().config;
}

}  // namespace

void get_config(shell::CommandCall& call) {
    with_installer_lock(std::move(call), [](engine::SharedInstaller::Access installer, shell::CommandCall& locked) {
        auto text = engine::commands::config_json_text(copy_config(std::move(installer)));
        if (text) locked.reply.resolve_json_text(std::move(*text));
        else locked.reply.reject_text(text.error());
    });
}

}  // namespace installer_ui_lib::commands

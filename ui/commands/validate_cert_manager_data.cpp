#include "commons/engine/commands/validation_commands.h"
#include "commons/engine/store/state_dir.h"
#include "ui/command_args.h"
#include "ui/command_tasks.h"
#include "ui/commands/commands.h"
#include "ui/commands/validation_answer.h"

namespace installer_ui_lib::commands {

void validate_cert_manager_data(shell::CommandCall& call) {
    namespace engine = installer_commons::engine;
    auto config = command_arg_json(call, "config");
    if (!config) return reject_argument(call, config.error());
    // The HTTP-01 check logs in to the machines the installation will use,
    // so it trusts and verifies their host keys in the same known_hosts.
    const auto& program = program_environment(*call.app);
    installer_commons::checks::Http01Environment environment;
    environment.host_key_policy =
        installer_commons::remote::ssh::HostKeyPolicy::in_state_dir(engine::store::default_state_dir(program));
    answer_validation(call, engine::commands::validate_cert_manager_data(*config, environment, program));
}

}  // namespace installer_ui_lib::commands

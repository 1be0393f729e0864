#pragma once
// The entry of every application command, one file each under ui/commands/.
// An entry reads its arguments with the argument rule (ui/command_args.h),
// leaves the work to commons/, and answers the call exactly once, now or
// from a task. The dispatcher calls `greet` and `get_system_locales` on the
// main thread and every other entry on a worker of the shared pool.

#include "ui/shell/command.h"

namespace installer_ui_lib::commands {

void greet(shell::CommandCall& call);
void get_system_locales(shell::CommandCall& call);

void install(shell::CommandCall& call);
void get_config(shell::CommandCall& call);
void download_config(shell::CommandCall& call);
void first_time_installation(shell::CommandCall& call);
void get_available_modules(shell::CommandCall& call);
void get_installed_modules(shell::CommandCall& call);
void fetch_vm_cluster_resources(shell::CommandCall& call);
void fetch_openstack_metadata(shell::CommandCall& call);
void validate_cert_manager_data(shell::CommandCall& call);
void validate_deployment_domain(shell::CommandCall& call);
void validate_smtp_client_values(shell::CommandCall& call);
void validate_ssh_private_key_path(shell::CommandCall& call);
void check_updates(shell::CommandCall& call);
void send_telemetry(shell::CommandCall& call);

}  // namespace installer_ui_lib::commands

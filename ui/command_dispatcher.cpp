#include "ui/command_dispatcher.h"

#include <algorithm>
#include <array>

#include "ui/command_tasks.h"
#include "ui/commands/commands.h"

namespace installer_ui_lib {
namespace {

using enum CommandRuns;

// Grouped by the length of the name, shortest first, so a lookup compares a
// name in full only with the names of its own length. Adding a command is
// one line here and its entry in a file of its own under ui/commands/.
constexpr auto table = std::to_array<CommandTableEntry>({
    {"greet", main_thread, commands::greet},
    {"install", task, commands::install},
    {"get_config", task, commands::get_config},
    {"check_updates", task, commands::check_updates},
    {"send_telemetry", task, commands::send_telemetry},
    {"download_config", task, commands::download_config},
    {"get_system_locales", main_thread, commands::get_system_locales},
    {"get_available_modules", task, commands::get_available_modules},
    {"get_installed_modules", task, commands::get_installed_modules},
    {"first_time_installation", task, commands::first_time_installation},
    {"fetch_openstack_metadata", task, commands::fetch_openstack_metadata},
    {"fetch_vm_cluster_resources", task, commands::fetch_vm_cluster_resources},
    {"validate_cert_manager_data", task, commands::validate_cert_manager_data},
    {"validate_deployment_domain", task, commands::validate_deployment_domain},
    {"validate_smtp_client_values", task, commands::validate_smtp_client_values},
    {"validate_ssh_private_key_path", task, commands::validate_ssh_private_key_path},
});
static_assert(std::ranges::is_sorted(table, {}, [](const CommandTableEntry& entry) { return entry.name.size(); }),
              "the lookup stops at the first name longer than the one it looks for");

}  // namespace

std::span<const CommandTableEntry> command_table() { return table; }

const CommandTableEntry* find_command(std::string_view name) {
    for (const auto& entry : table) {
        if (entry.name.size() < name.size()) continue;
        if (entry.name.size() > name.size()) break;
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

bool command_dispatcher(shell::CommandCall& call) {
    const CommandTableEntry* command = find_command(call.name);
    if (!command) return false;
    if (command->runs == main_thread) {
        command->entry(call);
    } else {
        start_task(std::move(call), command->entry);
    }
    return true;
}

}  // namespace installer_ui_lib

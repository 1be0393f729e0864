#pragma once
// The application's commands, as the page invokes them by name.

#include <span>
#include <string_view>

#include "ui/shell/command.h"

namespace installer_ui_lib {

enum class CommandRuns {
    main_thread,  // answered before the dispatcher returns
    task,         // started on a worker of the shared pool
};

struct CommandTableEntry {
    std::string_view name;
    CommandRuns runs;
    void (*entry)(shell::CommandCall& call);
};

// Every application command, in the order names are compared.
std::span<const CommandTableEntry> command_table();

// The entry whose name is byte for byte the given one: no case folding,
// trimming or prefix match. Null for any other name.
const CommandTableEntry* find_command(std::string_view name);

// Answers whether the name is one of the application's commands. A main-
// thread command is answered before it returns; any other is handed to a
// task, which answers later. Never waits for a task.
bool command_dispatcher(shell::CommandCall& call);

}  // namespace installer_ui_lib

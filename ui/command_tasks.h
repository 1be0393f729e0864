#pragma once
// How the commands that do not answer on the main thread run: as tasks on
// the shared worker pool, and, for those that read or change the installer,
// after their turn at its lock, which they wait for without holding a worker.

#include <functional>
#include <memory>

#include "commons/base/environment.h"
#include "commons/engine/shared_installer.h"
#include "ui/shell/command.h"

namespace installer_ui_lib {

// The installer that setup manages. Its absence is a fault of the program,
// thrown as "state() called before manage() for SharedInstaller".
std::shared_ptr<installer_commons::engine::SharedInstaller> managed_installer(const shell::AppHandle& app);

// The program's environment record as setup took it, the command line's
// options included; the empty record before setup.
const installer_commons::base::Environment& program_environment(const shell::AppHandle& app);

using CommandWork = std::move_only_function<void(shell::CommandCall& call)>;
using LockedCommandWork = std::move_only_function<void(installer_commons::engine::SharedInstaller::Access installer,
                                                       shell::CommandCall& call)>;

// Runs the work on a worker of the shared pool and returns at once. What the
// work throws rejects the call with its reason, unless the call was answered.
void start_task(shell::CommandCall call, CommandWork work);

// Queues the call for the installer's lock in the order calls asked for it
// (an installation holds it for its whole run) without occupying a worker
// while it waits, then runs the work on a worker with the lock held; the lock
// is released when the work lets go of its access. Call it from a task or the
// main thread; it returns at once.
void with_installer_lock(shell::CommandCall call, LockedCommandWork work);

// Runs the work now, on this thread, with the same rejection of what it
// throws.
void run_answering_failures(shell::CommandCall& call, CommandWork& work);

}  // namespace installer_ui_lib

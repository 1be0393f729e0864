#pragma once
// Children die with this process, whatever ends it (SIGKILL included): a
// small watcher process (a shell) waits for the end of a pipe whose other end
// only this process holds, which comes when this process dies, and then
// kills every process group left in a table this process keeps up to date in
// memory shared with it. A parent-death signal would reach
// only the direct child, not the programs it started in its group, could
// not be asked for through posix_spawn, and would fire when the thread that
// spawned the child ends rather than the process; the watcher has none of
// these limits. Processes that leave their group on purpose (an ssh-agent
// that makes a session of its own) are not held.

#include <sys/types.h>

namespace installer_commons::base {

// Hands the group to the watcher, which is started on the first call. Best
// effort: when no watcher can run, nothing happens and the child is as
// before.
void watch_child_group(pid_t group);

// Takes the group back. Called before its leader is reaped, so that the
// watcher never holds a number the system could give to another group.
void forget_child_group(pid_t group);

}  // namespace installer_commons::base

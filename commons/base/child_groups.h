#pragma once
// Children die with this process, whatever ends it (SIGKILL included), and so
// does everything they started: a small watcher process (a shell) waits for
// the end of a pipe whose other end only this process holds, which comes when
// this process dies, and then ends what a table this process keeps up to date
// in memory shared with it holds: the process group of every running child
// and every process taken in (below), each with all its descendants. A
// parent-death signal would reach only the direct child, not the programs it
// started, could not be asked for through posix_spawn, and would fire when the
// thread that spawned the child ends rather than the process; the watcher has
// none of these limits.
//
// A child may start a process that leaves its group and its session (a
// daemon's double fork and setsid, an ssh-agent), out of reach of the group's
// signals. Such a process stays within reach through the process tree: each
// child is a child subreaper, so the orphans below it stay its descendants
// while it runs, where its time limit and the watcher find them; and this
// process is one too, so that what a child leaves when it ends becomes a
// child of this process, which takes it in: it dies with this process and is
// reaped when it ends. A process that leaves its group but not its session
// (a job-control shell's job) is reached while the child runs; left behind,
// it is neither held nor reaped here.

#include <sys/types.h>

#include <vector>

#include "commons/base/owned_fd.h"

namespace installer_commons::base {

// Called before a child starts: makes this process a child subreaper and
// starts the watcher, once. True when the watcher runs; without it (no shared
// memory, no shell) a child should ask for a parent-death signal instead.
bool prepare_child_groups();

// Hands the group to the watcher. Best effort: when no watcher can run,
// nothing happens and the child is as before.
void watch_child_group(pid_t group);

// Takes the group back. Called before its leader is reaped, so that the
// watcher never holds a number the system could give to another group.
void forget_child_group(pid_t group);

// A process with its process descriptor, which keeps naming that process
// even once its number has been given to another.
struct ProcessDescriptor {
    pid_t pid = 0;
    OwnedFd descriptor;
};

// While the child `group` still runs (its time limit or a stop came): stops
// and kills every descendant of it that left its group, which the group's
// signals do not reach. Answers them, for take_in_leftovers.
std::vector<ProcessDescriptor> end_escaped_descendants(pid_t group);

// After the child `group` was reaped: takes in what it left that became a
// child of this process. The members of its group (ended with it) and the
// processes `ended` (from end_escaped_descendants) are reaped as they end; a
// process in a session of its own (a daemon that outlives its run by design,
// as an ssh-agent does) is held: it dies with this process and is reaped when
// it ends. Never waits.
void take_in_leftovers(pid_t group, std::vector<ProcessDescriptor> ended);

}  // namespace installer_commons::base

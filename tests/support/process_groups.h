#pragma once
// What is left of a process group, for tests that check a group was ended.

#include <chrono>

namespace installer_tests {

// Whether the process still runs (a zombie waiting for its reaper does not).
bool process_running(int pid);

// Processes of the group that are still running (zombies waiting for a
// reaper are not running).
int live_group_members(int group);

// SIGKILL is delivered at once but a process needs a moment to die: waits
// for the group to empty, with a generous bound, then reports what is left.
int live_group_members_after_settling(int group, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace installer_tests

#pragma once
// Starting and stopping the real peers the fixtures run (sshd, the SMTP
// server) as background children whose output goes to a log file.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace installer_tests {

// Starts args[0] (an absolute path) with the given environment, standard
// input from /dev/null and standard output and error appended to log_path.
// The child dies with the thread that started it, which is how it goes when
// the test program is killed (a time limit's SIGKILL included) rather than
// left running; so a child is started from a thread that outlives it (the
// test's own). The error is the errno value the start or the exec gave.
std::expected<pid_t, int> spawn_logged(std::vector<std::string> args, char* const* envp,
                                       const std::filesystem::path& log_path);

// True once the child has exited (it is then reaped).
bool has_exited(pid_t pid);

// Asks the child to end, kills it after five seconds, and reaps it.
void stop_process(pid_t pid);

}  // namespace installer_tests

// The parent of child_groups_test: starts, through the real process runner,
// a shell it announces with "group <id>", then waits for it. The test kills
// this process and watches what it started die with it. The first argument
// says what the shell does:
//   group   holds a background process beside it in its group, and never ends;
//   daemon  makes a daemon (a second fork in a session of its own), which it
//           announces with "daemon <pid>", and never ends;
//   left    makes the daemon and ends; this process then says "ready" and
//           runs on, holding what the shell left.

#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "commons/base/process.h"

int main(int argc, char** argv) {
    namespace base = installer_commons::base;
    const std::string_view mode = argc > 1 ? argv[1] : "group";
    const std::string daemon = "d=$(setsid sh -c 'sleep 300 >/dev/null 2>&1 & echo $!'); echo \"daemon $d\"";
    base::Command command{.program = "/bin/sh"};
    if (mode == "group") command.args = {"-c", "sleep 300 & sleep 300; wait"};
    else if (mode == "daemon") command.args = {"-c", daemon + "; exec sleep 300"};
    else if (mode == "left") command.args = {"-c", daemon};
    else return 2;
    // The daemon's number reaches this process's output, the test's log.
    command.standard_output = mode == "group" ? base::OutputTarget::discard() : base::OutputTarget::inherit();
    command.on_start = [](int pid) {
        std::printf("group %d\n", pid);
        std::fflush(stdout);
    };
    auto finished = base::real_process_runner().run(command);
    if (mode == "left") {
        std::printf("ready\n");
        std::fflush(stdout);
        while (true) ::pause();
    }
    return finished ? 0 : 1;
}

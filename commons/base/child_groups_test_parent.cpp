// The parent of child_groups_test: starts, through the real process runner,
// a shell whose group holds a background process beside it, prints
// "group <id>" and waits for the shell, which never ends by itself. The test
// then kills this process and watches the group die with it.

#include <cstdio>

#include "commons/base/process.h"

int main() {
    namespace base = installer_commons::base;
    base::Command command{.program = "/bin/sh", .args = {"-c", "sleep 300 & sleep 300; wait"}};
    command.standard_output = base::OutputTarget::discard();
    command.on_start = [](int pid) {
        std::printf("group %d\n", pid);
        std::fflush(stdout);
    };
    auto finished = base::real_process_runner().run(command);
    return finished ? 0 : 1;
}

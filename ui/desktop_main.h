#pragma once

namespace installer_ui_lib {

// The program: logging, the state-directory check (dialog and exit code 1 on
// failure), then the application with its context built on a thread of its
// own; returns the process exit code once the window is closed.
int desktop_main(int argc, char** argv);

}  // namespace installer_ui_lib

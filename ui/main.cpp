/*
 * Passes the process arguments to `desktop_main` and returns its exit code.
 */
#include "ui/desktop_main.h"

int main(int argc, char** argv) { return installer_ui_lib::desktop_main(argc, argv); }

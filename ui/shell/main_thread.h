#pragma once
// Work handed to the thread that runs the GTK main loop. GTK and WebKit may
// be touched only there; commands and events come from any thread.

#include <functional>

namespace installer_ui_lib::shell {

// Queues the work behind what is already queued; never runs it inline, so
// answers and events keep the order in which one thread sent them.
void post_to_main(std::function<void()> work);

// Runs the work on the main thread and waits for it; inline when called there.
void run_on_main_and_wait(const std::function<void()>& work);

}  // namespace installer_ui_lib::shell

#pragma once
// How the program's heap treats freed memory.

namespace installer_commons::base {

// For a long-running program that works in bursts: memory freed after a
// burst (an access check's hundred transfers in flight, a run's helm
// outputs) stays with the process for the next burst instead of going back
// to the system, to be faulted in afresh, which on a virtual machine costs
// more than the work itself. Bounded: beyond 64 MiB of free heap the rest is
// returned. Called once, first thing in main.
void keep_freed_heap_memory();

}  // namespace installer_commons::base

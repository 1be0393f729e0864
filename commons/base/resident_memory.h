#pragma once
// How much memory a process holds, as the system counts it.

#include <cstddef>

namespace installer_commons::base {

// The largest resident memory the process `pid` has held since it started
// its program (its high-water mark, so that a peak between two looks is still
// seen), in bytes, from /proc; 0 when it cannot be read (it is gone).
std::size_t peak_resident_bytes(int pid);

}  // namespace installer_commons::base

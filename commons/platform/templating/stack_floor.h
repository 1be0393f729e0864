#pragma once
// How deep the engine may recurse on the thread it runs on. Internal to the
// template engine.

#include <cstdint>

namespace installer_commons::platform::templating::detail {

// The lowest address of this thread's stack that compiling or rendering may
// reach: a quarter of the stack stays for what the deepest step does itself
// (a filter's work, printing a value nested to the limit, a sanitizer's
// larger frames, unwinding). Zero, checking nothing, where the stack cannot
// be found. Found once a thread: for the main thread it means reading the
// process's maps.
std::uintptr_t stack_floor();

// Whether the caller's frame lies below `floor`.
[[gnu::always_inline]] inline bool below(std::uintptr_t floor) {
    return reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor;
}

}  // namespace installer_commons::platform::templating::detail

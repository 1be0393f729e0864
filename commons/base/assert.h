#pragma once
// Invariants of our own wiring, stated where the code relies on them: a
// broken one is a fault of the program, never of the operator's input or of
// a peer, so it is not reported as an error the operator would have to act
// on. Checked wherever NDEBUG is not defined (the sanitizer tree and debug
// builds): a broken one prints what was assumed and where, then aborts.
// Compiled to nothing elsewhere, as LevelDB's AssertHeld; code that must stay
// sound in such builds keeps its own fallback after the assertion.
//
//     INSTALLER_ASSERT(context.ssh, "every context holds an SSH client");

#include <source_location>

namespace installer_commons::base {

// Writes "Invariant broken at <file>:<line> in <function>: <what> (<condition>)"
// to standard error and aborts.
[[noreturn]] void invariant_broken(const char* condition, const char* what, std::source_location where);

}  // namespace installer_commons::base

#ifdef NDEBUG
// Still parsed, never evaluated: a condition that stops compiling is found in
// every build.
#define INSTALLER_ASSERT(condition, what) static_cast<void>(sizeof(static_cast<bool>(condition)))
#else
#define INSTALLER_ASSERT(condition, what) \
    (static_cast<bool>(condition)         \
         ? static_cast<void>(0)           \
         : ::installer_commons::base::invariant_broken(#condition, what, std::source_location::current()))
#endif

#pragma once
// Running one of our own programs on outside logic (a catalog's templates,
// its CEL expressions) in a process of its own, so that its bounds hold
// whatever the logic does: the program gets one request on its standard
// input and nothing else (no other descriptor, an empty environment, "/" as
// its folder); it caps its own memory before it reads it
// (separate_program_main.h), or, under a sanitizer, this process watches its
// resident memory instead; this process ends its whole process group when
// the time limit passes or the stop is requested, reads its answer up to a
// bound, and tells a death by a signal by the signal's name. A crash of the
// program ends only the program.
//
// What the request and the answer hold is the caller's protocol; what the
// caller says when something fails is its own too: this says only how the
// program ended.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "commons/base/sanitizers.h"
#include "commons/base/secret_text.h"

namespace installer_commons::base {

// The memory such a program may hold: the outside logic it runs works on a
// catalog of at most a few megabytes.
inline constexpr std::size_t separate_program_memory_cap = std::size_t{256} << 20;

// Whether the program caps its own address space. Under a sanitizer the
// runtime reserves terabytes of address space for its shadow memory before
// the program starts, so that neither an address-space nor a data limit can
// be set; the caller then watches its resident memory instead.
inline constexpr bool separate_program_caps_its_address_space = !address_sanitized && !thread_sanitized;

// Its exit code when it ran out of its memory.
inline constexpr int separate_program_out_of_memory_exit = 3;
// Its exit code when its request cannot be read.
inline constexpr int separate_program_bad_request_exit = 2;

struct SeparateProgram {
    std::filesystem::path path;
    // Called once the program runs, with its process id, which is also its
    // process group's.
    std::function<void(int pid)> on_start{};
};

struct SeparateRun {
    // Written on the program's standard input, then its end; wiped once the
    // run is over, since a request may carry secrets.
    SecretText request;
    // Bytes of its standard output read at most: past them its answer is
    // too large.
    std::size_t answer_limit = 0;
    // None: no time limit but the program's own.
    std::optional<std::chrono::nanoseconds> time_limit{};
    std::stop_token stop{};
};

enum class SeparateEnd {
    answered,          // it exited with 0: the answer is whole
    not_started,       // it could not be started (the text says why)
    stopped,           // the stop ended it, or came before its start
    timed_out,         // the time limit ended it
    out_of_memory,     // it went past separate_program_memory_cap
    answer_too_large,  // it wrote more than answer_limit
    signalled,         // a signal ended it (the text names it)
    failed,            // it exited with another code (the text says which)
};

struct SeparateOutcome {
    SeparateEnd end = SeparateEnd::failed;
    // What it wrote on its standard output, up to the limit: the whole
    // answer when it answered, what came before its end otherwise.
    std::string answer;
    // not_started: the system's text; signalled: "signal SIGKILL (Killed)";
    // failed: "exit code 1".
    std::string text;
    // Its largest resident memory, as far as it was seen from here.
    std::size_t peak_resident_bytes = 0;
};

SeparateOutcome run_separate_program(const SeparateProgram& program, SeparateRun run);

// "signal SIGKILL (Killed)", or "signal 70" for one without a name.
std::string signal_text(int signal);

// The program `name` beside this program's own executable (where the two
// are built and shipped together), else in the folder registered for test
// and benchmark programs, which live in folders of their own; none when
// neither has it.
std::optional<std::filesystem::path> find_separate_program(std::string_view name);

// Where the programs of the build tree are, for find_separate_program:
// called only by an object linked into test and benchmark programs, so that
// a shipped program runs only what lies beside it. The text must live as
// long as the program.
void register_separate_program_folder(const char* folder);
// The folder registered, none in a shipped program.
const char* registered_separate_program_folder();

}  // namespace installer_commons::base

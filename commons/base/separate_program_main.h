#pragma once
// The inside of a program that run_separate_program() starts
// (separate_program.h): its main() hands over to separate_program_main(),
// which caps the program's memory before it reads anything, reads the
// request from standard input within its bound, and turns running out of
// memory into separate_program_out_of_memory_exit wherever it happens. Plain
// system calls and stdio only: such a program starts for every request, and
// what it links it loads each time.

#include <cstddef>
#include <string>
#include <string_view>

namespace installer_commons::base {

// Caps the memory, reads the whole request (at most `max_request_bytes`)
// and calls `serve` with it, which writes the answer with
// write_separate_answer() and returns the exit code. A request that cannot
// be read ends with separate_program_bad_request_exit and a word on
// standard error, which names the program by `name`.
int separate_program_main(const char* name, std::size_t max_request_bytes, int (*serve)(std::string& request));

// Writes all of `answer` on standard output; false when it cannot.
bool write_separate_answer(std::string_view answer);

// Whether an allocation failed at the memory cap: an error the program met
// since may be that, not its own.
bool separate_program_ran_out_of_memory();

}  // namespace installer_commons::base

#pragma once
// A stand-in program that floods its output, for the tests that prove the
// installer keeps only a bounded part of what a child prints however much it
// prints: a script installed under a tool's name (helm, kubectl, terraform)
// that writes the given numbers of bytes to its standard output and standard
// error, then exits with the given code.

#include <cstddef>
#include <filesystem>
#include <string>

namespace installer_tests {

struct Flood {
    std::size_t standard_output_bytes = 0;
    std::size_t standard_error_bytes = 0;
    int exit_code = 0;
};

// Writes the script as `folder`/`name`, executable; answers its path.
std::filesystem::path install_flooding_tool(const std::filesystem::path& folder, const std::string& name, Flood flood);

}  // namespace installer_tests

/*
 * Writes a shell script that prints the letter o and then e, in exact byte counts, to standard
 * output and standard error.
 */
#include "tests/support/flooding_tool.h"

#include <sys/stat.h>

#include "tests/support/test_files.h"

namespace installer_tests {

std::filesystem::path install_flooding_tool(const std::filesystem::path& folder, const std::string& name, Flood flood) {
    const auto path = folder / name;
    // tr turns the endless zeros into printable letters; standard error starts only when standard
    // output is done.
    write_file(path,
               "#!/bin/sh\n"
               "head -c " +
                   std::to_string(flood.standard_output_bytes) +
                   " /dev/zero | tr '\\0' 'o'\n"
                   "head -c " +
                   std::to_string(flood.standard_error_bytes) +
                   " /dev/zero | tr '\\0' 'e' >&2\n"
                   "exit " +
                   std::to_string(flood.exit_code) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace installer_tests

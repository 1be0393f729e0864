#pragma once
// Reading and writing whole files in tests, where a failure simply shows up
// as a wrong text in the assertion that follows.

#include <filesystem>
#include <string>
#include <string_view>

namespace installer_tests {

// The whole file, or an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces the file's content (a new file gets the process's default mode).
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace installer_tests

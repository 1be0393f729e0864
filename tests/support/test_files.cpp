#include "tests/support/test_files.h"

#include <fstream>

namespace installer_tests {

// In blocks into a text reserved beforehand where the file has a size (files
// under /proc report none): tests read files of tens of megabytes, which a
// read through a string stream copied twice and grew step by step.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string content;
    std::error_code error;
    if (const auto size = std::filesystem::file_size(path, error); !error) content.reserve(size);
    char block[1 << 16];
    while (in.read(block, sizeof block) || in.gcount() > 0)
        content.append(block, static_cast<std::size_t>(in.gcount()));
    return content;
}

void write_file(const std::filesystem::path& path, std::string_view content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace installer_tests

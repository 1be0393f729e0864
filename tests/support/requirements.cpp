/*
 * Explains why an outside program cannot be run and decides what that means for a test. The
 * explanation comes from a table of program, package and optional path, read afresh for each
 * message. optional_program() returns the path when the program is found; otherwise it records a
 * failure in CI or prints a note elsewhere, and returns nothing in both cases.
 */
#include "tests/support/requirements.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace installer_tests {
namespace {

const std::filesystem::path tools_table = std::filesystem::path(INSTALLER_TEST_SUPPORT_DIR) / "test_tools.txt";

struct ToolSource {
    std::string package;  // "-" when no Debian package brings it
    std::string path;     // where it is expected, when the table says
};

std::optional<ToolSource> source_of(std::string_view program) {
    std::ifstream table(tools_table);
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name;
        ToolSource source;
        // Blank lines and lines with a single word fail the extraction, and comment lines start
        // with '#'. The first line that names the program wins.
        if (!(fields >> name >> source.package) || name.starts_with('#') || name != program) continue;
        // The third field may be absent; path then stays empty, which the message takes as "look
        // on PATH".
        fields >> source.path;
        return source;
    }
    return std::nullopt;
}

}  // namespace

bool running_in_ci() {
    const char* ci = std::getenv("CI");
    // Only the exact word counts: "1" or "TRUE" is treated as outside CI.
    return ci != nullptr && std::string_view(ci) == "true";
}

std::string missing_program_message(std::string_view program) {
    auto source = source_of(program);
    // The tests call some programs by their path rather than through PATH.
    std::string message = std::string(program) + (source && !source->path.empty() && source->package != "-"
                                                      ? " is not at " + source->path
                                                      : std::string(" is not on PATH"));
    if (!source) return message + " (" + tools_table.string() + " does not say which package brings it)";
    // With "-" as the package, a path in the table says where to put the binary, not where the
    // tests call it, so the message above still speaks of PATH.
    if (source->package == "-") {
        return message +
               ": no Debian package brings it, so scripts/setup cannot install it; put its release binary at " +
               (source->path.empty() ? std::string("a folder on PATH") : source->path);
    }
    return message + ": install the Debian package " + source->package + " (scripts/setup --test does)";
}

std::optional<std::filesystem::path> optional_program(std::string_view program) {
    if (auto found = installer_commons::base::find_program(program)) return found;
    if (running_in_ci()) {
        // This failure is not fatal: the test goes on, and the caller must still handle the empty
        // result.
        ADD_FAILURE() << missing_program_message(program) << ci_requirement_note;
    } else {
        // gtest gives null when no test is running, for instance in a suite's set-up, so the note
        // has fallback words.
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::printf("note: %s; %s.%s leaves out the part that needs it\n", missing_program_message(program).c_str(),
                    test != nullptr ? test->test_suite_name() : "the test", test != nullptr ? test->name() : "");
    }
    return std::nullopt;
}

}  // namespace installer_tests

#pragma once
// What a test needs of the machine beyond the tree: outside programs (each
// line of tests/support/test_tools.txt names the package that brings one) and
// rights such as root's. Outside CI a test whose need is unmet is skipped and
// says why; in CI (CI=true, set by .ci/run) it fails with the same words, so
// that a machine missing a tool never passes as a green run that checked less.

#include <gtest/gtest.h>

#include "commons/base/process.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace installer_tests {

// True when the CI environment variable is "true".
bool running_in_ci();

// Why `program` cannot be run, with the package that brings it:
// "kubectl is not on PATH: install the Debian package kubernetes-client (…)".
std::string missing_program_message(std::string_view program);

// For the part of a test that needs `program`: its path on PATH. When it is
// not there the part is left out, outside CI with a note that says so, in CI
// as a failure of the running test.
std::optional<std::filesystem::path> optional_program(std::string_view program);

// What the unmet-requirement macros add in CI.
inline constexpr std::string_view ci_requirement_note =
    " (in CI a test never skips for a missing tool or right; scripts/setup --test installs and checks them)";

}  // namespace installer_tests

// Ends the running test (its body or SetUp) unless `condition` holds: skipped
// outside CI, failed in CI, with `reason` either way.
#define INSTALLER_REQUIRE(condition, reason)                                                                  \
    if (condition) {                                                                                          \
    } else if (const std::string installer_unmet_requirement_ = (reason); ::installer_tests::running_in_ci()) \
        GTEST_FAIL() << installer_unmet_requirement_ << ::installer_tests::ci_requirement_note;               \
    else GTEST_SKIP() << installer_unmet_requirement_

// INSTALLER_REQUIRE for an outside program that must be on PATH.
#define INSTALLER_REQUIRE_PROGRAM(program)                              \
    INSTALLER_REQUIRE(::installer_commons::base::find_program(program), \
                      ::installer_tests::missing_program_message(program))

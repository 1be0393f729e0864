#pragma once
// The engine's own run of an install world's request, as the end-to-end
// driver makes it, for tests that check what the page is sent against it.

#include <memory>
#include <string>
#include <vector>

#include "tests/support/install_world.h"

namespace installer_ui_lib::testing {

// A world of two chained modules, entered (its environment is this
// process's until it goes); null, with the failure reported, when it could
// not start.
std::unique_ptr<installer_tests::InstallWorld> entered_install_world();

// The world must be entered. The "install-progress" payloads in the order
// sent; the run's failure is reported as a test failure.
std::vector<std::string> engine_install_payloads(const installer_tests::InstallWorld& world);

}  // namespace installer_ui_lib::testing

// Linked into test and benchmark programs only (never into a shipped one):
// they live in folders of their own, away from the programs of the build
// tree they start (the template renderer, the CEL evaluator), and find them
// in the folder registered here. A shipped program runs only the programs
// beside it.

#include "commons/base/separate_program.h"

namespace {

[[maybe_unused]] const bool registered = [] {
    installer_commons::base::register_separate_program_folder(INSTALLER_SEPARATE_PROGRAM_BUILD_FOLDER);
    return true;
}();

}  // namespace

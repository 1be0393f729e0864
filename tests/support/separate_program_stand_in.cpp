#include "tests/support/separate_program_stand_in.h"

#include <gtest/gtest.h>

#include "commons/base/separate_program.h"

namespace installer_tests {

namespace base = installer_commons::base;

SeparateProgramStandIn::SeparateProgramStandIn(std::string_view name, std::string_view script)
    : folder_(*base::TempDir::create("separate-program-stand-in")),
      path_(folder_.path().string()),
      previous_(base::registered_separate_program_folder()) {
    const auto program = folder_.path() / name;
    EXPECT_TRUE(base::write_file_atomically(program, "#!/bin/sh\n" + std::string(script)).has_value());
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    // The text is held in a member so that the pointer stays valid until the destructor has
    // registered the previous folder.
    base::register_separate_program_folder(path_.c_str());
}

SeparateProgramStandIn::~SeparateProgramStandIn() { base::register_separate_program_folder(previous_); }

}  // namespace installer_tests

#include "tests/support/requirements.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/files.h"
#include "tests/support/scoped_env.h"

namespace installer_tests {
namespace {

// What the running test records while `action` runs, kept from the test itself.
template <typename Action>
std::vector<testing::TestPartResult> results_of(Action action) {
    testing::TestPartResultArray recorded;
    {
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &recorded);
        action();
    }
    std::vector<testing::TestPartResult> results;
    for (int i = 0; i < recorded.size(); ++i) results.push_back(recorded.GetTestPartResult(i));
    return results;
}

void needs_a_frobnicator(bool present) { INSTALLER_REQUIRE(present, "no frobnicator here"); }

TEST(Requirements, MessagesNameThePackageOrWhereTheProgramBelongs) {
    struct Case {
        const char* program;
        std::string message;
    };
    const Case cases[] = {
        {"kubectl", "kubectl is not on PATH: install the Debian package kubernetes-client (scripts/setup --test does)"},
        {"sshd",
         "sshd is not at /usr/sbin/sshd: install the Debian package openssh-server (scripts/setup --test does)"},
        {"terraform",
         "terraform is not on PATH: no Debian package brings it, so scripts/setup cannot install it; put its release "
         "binary at /usr/local/bin/terraform"},
    };
    for (const auto& c : cases) EXPECT_EQ(missing_program_message(c.program), c.message);
    EXPECT_TRUE(missing_program_message("frobnicator").starts_with("frobnicator is not on PATH ("));
    EXPECT_TRUE(
        missing_program_message("frobnicator").ends_with("test_tools.txt does not say which package brings it)"));
}

TEST(Requirements, AnUnmetNeedSkipsOutsideCiAndFailsInCi) {
    {
        ScopedEnv ci("CI", nullptr);
        EXPECT_EQ(results_of([] { needs_a_frobnicator(true); }).size(), 0u);
        auto results = results_of([] { needs_a_frobnicator(false); });
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].skipped());
        EXPECT_STREQ(results[0].message(), "no frobnicator here");
    }
    {
        ScopedEnv ci("CI", "true");
        EXPECT_EQ(results_of([] { needs_a_frobnicator(true); }).size(), 0u);
        auto results = results_of([] { needs_a_frobnicator(false); });
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].fatally_failed());
        // gtest puts "Failed" on a line of its own before the words.
        EXPECT_THAT(results[0].message(),
                    testing::EndsWith("\nno frobnicator here" + std::string(ci_requirement_note)));
    }
}

TEST(Requirements, AMissingProgramLeavesItsPartOutOutsideCiAndFailsInCi) {
    auto empty = installer_commons::base::TempDir::create_in_system_temp("requirements-test-");
    ASSERT_TRUE(empty);
    ScopedEnv path("PATH", empty->path().c_str());
    {
        ScopedEnv ci("CI", "false");
        std::optional<std::filesystem::path> found;
        EXPECT_EQ(results_of([&] { found = optional_program("kubectl"); }).size(), 0u);
        EXPECT_FALSE(found);
    }
    {
        ScopedEnv ci("CI", "true");
        std::optional<std::filesystem::path> found;
        auto results = results_of([&] { found = optional_program("kubectl"); });
        EXPECT_FALSE(found);
        ASSERT_EQ(results.size(), 1u);
        EXPECT_TRUE(results[0].nonfatally_failed());
        EXPECT_THAT(results[0].message(),
                    testing::EndsWith("\n" + missing_program_message("kubectl") + std::string(ci_requirement_note)));
    }
    ScopedEnv ci("CI", "true");
    ScopedEnv shell_path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(optional_program("sh"), std::filesystem::path("/usr/bin/sh"));
}

}  // namespace
}  // namespace installer_tests

#include "tests/support/requirements.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commons/base/files.h"
#include "tests/support/process_groups.h"
#include "tests/support/scoped_env.h"
#include "tests/support/spawned_process.h"

namespace installer_tests {
namespace {

// What the running test records while `action` runs, kept from the test itself.
template <typename Action>
std::vector<testing::TestPartResult> results_of(Action action) {
    testing::TestPartResultArray recorded;
    {
        // While this reporter lives, results from this thread go to the array instead of the
        // running test. The inner scope ends it before the results are used, so that the caller's
        // own assertions count again.
        testing::ScopedFakeTestPartResultReporter reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &recorded);
        action();
    }
    std::vector<testing::TestPartResult> results;
    for (int i = 0; i < recorded.size(); ++i) results.push_back(recorded.GetTestPartResult(i));
    return results;
}

// The macro returns from the function that holds it when the need is unmet. Keeping it in a void
// function of its own lets the test carry on and look at what was recorded.
void needs_a_frobnicator(bool present) { INSTALLER_REQUIRE(present, "no frobnicator here"); }

TEST(Requirements, MessagesNameThePackageOrWhereTheProgramBelongs) {
    struct Case {
        const char* program;
        std::string message;
    };
    // The three rows take the three forms: a package and no path, a package with a path, and "-"
    // with a path.
    const Case cases[] = {
        {"kubectl", "kubectl is not on PATH: install the Debian package kubernetes-client (scripts/setup --test does)"},
        {"sshd",
         "sshd is not at /usr/sbin/sshd: install the Debian package openssh-server (scripts/setup --test does)"},
        {"terraform",
         "terraform is not on PATH: no Debian package brings it, so scripts/setup cannot install it; put its release "
         "binary at /usr/local/bin/terraform"},
    };
    for (const auto& c : cases) EXPECT_EQ(missing_program_message(c.program), c.message);
    // A program absent from the table: only the two ends are compared, because the middle holds
    // the table's full path, which differs between machines.
    EXPECT_TRUE(missing_program_message("frobnicator").starts_with("frobnicator is not on PATH ("));
    EXPECT_TRUE(
        missing_program_message("frobnicator").ends_with("test_tools.txt does not say which package brings it)"));
}

TEST(Requirements, AnUnmetNeedSkipsOutsideCiAndFailsInCi) {
    {
        ScopedEnv ci("CI", nullptr);
        // A met need must leave no result at all, neither a skip nor a success entry.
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
        // Fatal here, unlike optional_program(): the macro ends the test, so nothing after it runs
        // without the tool.
        EXPECT_TRUE(results[0].fatally_failed());
        // gtest puts "Failed" on a line of its own before the words.
        EXPECT_THAT(results[0].message(),
                    testing::EndsWith("\nno frobnicator here" + std::string(ci_requirement_note)));
    }
}

TEST(Requirements, AMissingProgramLeavesItsPartOutOutsideCiAndFailsInCi) {
    auto empty = installer_commons::base::TempDir::create_in_system_temp("requirements-test-");
    ASSERT_TRUE(empty);
    // PATH is a single empty folder, so kubectl cannot be found even on a machine that has it.
    ScopedEnv path("PATH", empty->path().c_str());
    {
        // Any value other than "true" counts as outside CI, not just an unset variable.
        ScopedEnv ci("CI", "false");
        std::optional<std::filesystem::path> found;
        // The note is printed to standard output and is no gtest result, so nothing is captured.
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
        // The expected words can be built again here because the message depends on the table and
        // not on PATH.
        EXPECT_THAT(results[0].message(),
                    testing::EndsWith("\n" + missing_program_message("kubectl") + std::string(ci_requirement_note)));
    }
    // In CI mode a failed lookup would show as a failure of this test as well. The second PATH is
    // undone before the first, since scopes end in reverse order, so the original value comes back
    // last.
    ScopedEnv ci("CI", "true");
    ScopedEnv shell_path("PATH", "/usr/bin:/bin");
    EXPECT_EQ(optional_program("sh"), std::filesystem::path("/usr/bin/sh"));
}

// A fixture's child (sshd, Xvfb, a stand-in server) goes when the test
// program that started it is killed, as by a test run's time limit: it is not
// left running with nobody to stop it.
TEST(SpawnedProcess, DiesWithTheProgramThatStartedItWhateverKillsIt) {
    auto dir = installer_commons::base::TempDir::create_in_system_temp("spawned-process-");
    ASSERT_TRUE(dir);
    // SIGKILL cannot be caught, so a clean-up handler in the starting program could not pass this
    // round.
    for (int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal);
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        // Stands in for the test program: it starts a child that would run
        // for minutes, reports its number and waits to be killed.
        const pid_t program = ::fork();
        ASSERT_GE(program, 0);
        if (program == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::close(ends[0]);
            auto child = spawn_logged({"/bin/sleep", "300"}, environ, dir->path() / "sleep.log");
            // A failed start is sent as -1, which the parent's check for a positive number turns
            // into a failure.
            pid_t number = child.value_or(-1);
            (void)!::write(ends[1], &number, sizeof number);
            for (;;) ::pause();
        }
        ::close(ends[1]);
        pid_t child = -1;
        ASSERT_EQ(::read(ends[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
        ::close(ends[0]);
        ASSERT_GT(child, 0);
        EXPECT_TRUE(process_running(child));

        ::kill(program, signal);
        int status = 0;
        ASSERT_EQ(::waitpid(program, &status, 0), program);
        ASSERT_TRUE(WIFSIGNALED(status));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        // The child is a grandchild of this process, so waitpid() cannot be used on it and /proc
        // is polled instead. A zombie not yet reaped already counts as ended.
        while (process_running(child) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(process_running(child));
        // Clean-up for a failed check: the sleep would otherwise run on for up to 300 seconds.
        if (process_running(child)) ::kill(child, SIGKILL);
    }
}

TEST(SpawnedProcess, AProgramThatCannotRunReportsWhy) {
    auto dir = installer_commons::base::TempDir::create_in_system_temp("spawned-process-");
    ASSERT_TRUE(dir);
    auto missing = spawn_logged({(dir->path() / "no-such-program").string()}, environ, dir->path() / "log");
    // The failed exec must come back as an error number from the call itself, not as a child that
    // starts and then exits.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
    // Its log could not be opened: the folder is not there.
    auto no_log = spawn_logged({"/bin/true"}, environ, dir->path() / "gone" / "log");
    ASSERT_FALSE(no_log);
    EXPECT_EQ(no_log.error(), ENOENT);
}

}  // namespace
}  // namespace installer_tests

#include "commons/base/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "commons/base/files.h"
#include "tests/support/process_groups.h"
#include "tests/support/spawned_process.h"

extern char** environ;

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

// The group the parent announced on its output, once it has.
int announced_group(const std::filesystem::path& log) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(log);
        std::string word;
        int group = 0;
        if (in >> word >> group && word == "group" && group > 0) return group;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

TEST(ChildGroups, EndWhenTheProcessThatStartedThemIsKilled) {
    auto folder = TempDir::create_in_system_temp("child-groups-");
    ASSERT_TRUE(folder);
    const auto log = folder->path() / "parent.log";
    auto parent = installer_tests::spawn_logged({CHILD_GROUPS_TEST_PARENT}, environ, log);
    ASSERT_TRUE(parent);
    const int group = announced_group(log);
    ASSERT_GT(group, 0) << "the parent never started its child";
    // The shell and its background process, both in the child's group.
    for (int i = 0; i < 500 && installer_tests::live_group_members(group) < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(installer_tests::live_group_members(group), 2);

    ::kill(*parent, SIGKILL);
    int status = 0;
    ::waitpid(*parent, &status, 0);
    EXPECT_EQ(installer_tests::live_group_members_after_settling(group, 20s), 0)
        << "the child's group outlived the process that started it";
}

}  // namespace
}  // namespace installer_commons::base

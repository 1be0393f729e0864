#include "commons/base/child_groups.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "commons/base/files.h"
#include "tests/support/process_groups.h"
#include "tests/support/requirements.h"
#include "tests/support/spawned_process.h"

extern char** environ;

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

// The number the parent's log gives after `word` ("group", "daemon"), once it
// has; with `ready`, only once the parent has also said "ready".
int announced(const std::filesystem::path& log, const std::string& word, bool ready = false) {
    for (int i = 0; i < 3000; ++i) {
        std::ifstream in(log);
        std::string key, said_ready;
        int number = 0, found = 0;
        while (in >> key) {
            if (key == "ready") said_ready = key;
            else if (key == word && in >> number && number > 0) found = number;
        }
        if (found > 0 && (!ready || !said_ready.empty())) return found;
        std::this_thread::sleep_for(10ms);
    }
    return 0;
}

bool running_after_settling(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (installer_tests::process_running(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return installer_tests::process_running(pid);
}

struct Parent {
    Result<TempDir> folder = TempDir::create_in_system_temp("child-groups-");
    std::filesystem::path log = folder ? folder->path() / "parent.log" : std::filesystem::path();
    pid_t pid = 0;

    explicit Parent(const char* mode) {
        auto spawned = installer_tests::spawn_logged({CHILD_GROUPS_TEST_PARENT, mode}, environ, log);
        if (spawned) pid = *spawned;
    }
    ~Parent() {
        if (pid > 0) kill();
    }
    void kill() {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = 0;
    }
};

TEST(ChildGroups, EndWhenTheProcessThatStartedThemIsKilled) {
    Parent parent("group");
    ASSERT_GT(parent.pid, 0);
    const int group = announced(parent.log, "group");
    ASSERT_GT(group, 0) << "the parent never started its child";
    // The shell and its background process, both in the child's group.
    for (int i = 0; i < 500 && installer_tests::live_group_members(group) < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GE(installer_tests::live_group_members(group), 2);

    parent.kill();
    EXPECT_EQ(installer_tests::live_group_members_after_settling(group, 20s), 0)
        << "the child's group outlived the process that started it";
}

// A daemon (a second fork in a session of its own) is out of reach of its
// group's signals. It dies with the process whether the child that made it
// still runs (it holds the daemon as its reaper) or has ended (the process
// itself took the daemon in).
TEST(ChildGroups, ADaemonAChildMadeEndsWhenTheProcessIsKilled) {
    INSTALLER_REQUIRE_PROGRAM("setsid");
    for (const char* mode : {"daemon", "left"}) {
        SCOPED_TRACE(mode);
        Parent parent(mode);
        ASSERT_GT(parent.pid, 0);
        const int daemon = announced(parent.log, "daemon", std::string(mode) == "left");
        ASSERT_GT(daemon, 0) << "the parent's child never made its daemon";
        ASSERT_TRUE(installer_tests::process_running(daemon));
        ASSERT_NE(::getsid(daemon), ::getsid(parent.pid)) << "the daemon never left the session";

        parent.kill();
        EXPECT_FALSE(running_after_settling(daemon, 20s)) << "the daemon outlived the process";
        const int group = announced(parent.log, "group");
        EXPECT_EQ(installer_tests::live_group_members_after_settling(group, 20s), 0);
    }
}

}  // namespace
}  // namespace installer_commons::base

/*
 * Runs real shells and sleeps against the recording code and checks who is ended, who is spared
 * and what becomes of the record file. The fixture gives each test a temporary folder and a list
 * of the groups begun through started(), which TearDown kills even after a failed assertion. These
 * processes are children of the test process, so a killed one stays a zombie until waitpid, and
 * the code under test has to count it as ended.
 */
#include "commons/base/recorded_child.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "commons/base/files.h"
#include "tests/support/process_groups.h"

extern char** environ;

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

constexpr EndLimits quick{.grace = 2000ms, .kill_wait = 20000ms};

// A shell in a process group of its own, as the runner starts children,
// but not watched by this process: it stands for the child of an installer
// that was killed.
pid_t start_group(const char* script) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered after the child's own pid, the shape end_recorded_child
    // requires before it signals a running process.
    posix_spawnattr_setpgroup(&attributes, 0);
    char shell[] = "/bin/sh";
    char option[] = "-c";
    char* argv[] = {shell, option, const_cast<char*>(script), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    return spawned == 0 ? pid : -1;
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class RecordedChild : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = TempDir::create_in_system_temp("recorded-child-");
        ASSERT_TRUE(folder);
        folder_.emplace(std::move(*folder));
        record_ = folder_->path() / "child.pid";
    }
    void TearDown() override {
        for (pid_t pid : started_) {
            ::kill(-pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, WNOHANG);
        }
    }

    pid_t started(const char* script) {
        pid_t pid = start_group(script);
        // A failed start gives -1, and TearDown negates each pid kept here: it would send SIGKILL
        // to process 1.
        if (pid > 0) started_.push_back(pid);
        return pid;
    }

    std::optional<TempDir> folder_;
    std::filesystem::path record_;
    std::vector<pid_t> started_;
};

TEST_F(RecordedChild, AChildStillRunningIsEndedWithItsGroup) {
    pid_t child = started("sleep 300 & sleep 300; wait");
    ASSERT_GT(child, 0);
    ASSERT_TRUE(record_child(record_, child));
    EXPECT_EQ(std::filesystem::status(record_).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto ended = end_recorded_child(record_, quick);
    ASSERT_TRUE(ended) << ended.error().chained_text();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(installer_tests::live_group_members(child), 0);
    EXPECT_FALSE(std::filesystem::exists(record_));
}

TEST_F(RecordedChild, WhatIsLeftOfTheGroupIsEndedOnceItsLeaderIsGone) {
    // The shell exits at once and leaves its sleep behind in the group. It stays a zombie until
    // the waitpid below, so record_child can still find its start time; once it is reaped, only
    // the group search can find the rest.
    pid_t child = started("sleep 300 & exit 0");
    ASSERT_GT(child, 0);
    ASSERT_TRUE(record_child(record_, child));
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_EQ(installer_tests::live_group_members(child), 1);

    auto ended = end_recorded_child(record_, quick);
    ASSERT_TRUE(ended) << ended.error().chained_text();
    EXPECT_TRUE(*ended);
    EXPECT_EQ(installer_tests::live_group_members(child), 0);
}

// Counts the fields without the code under test: the + 2 skips ") ", the next word is field 3, and
// twenty reads leave field 22, the start time, in `field`.
unsigned long long start_time_of(pid_t pid) {
    std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22; ++i) rest >> field;
    return std::stoull(field);
}

// Records that name nothing of ours: the record goes, nothing is signalled.
TEST_F(RecordedChild, RecordsOfOtherProcessesOrOfNothingAreOnlyRemoved) {
    // In this process's group, as a process that merely got a recorded
    // number would be.
    char sleep_program[] = "/bin/sleep";
    char seconds[] = "300";
    char* argv[] = {sleep_program, seconds, nullptr};
    pid_t stranger = -1;
    // With no spawn attributes the sleep stays in this process's group, so its group number
    // differs from its pid and a matching start time alone does not make it ours.
    ASSERT_EQ(::posix_spawn(&stranger, argv[0], nullptr, nullptr, argv, environ), 0);
    struct Case {
        const char* name;
        std::string record;
    };
    const std::string self = std::to_string(::getpid());
    for (const Case& c : std::initializer_list<Case>{
             // This very process got the number: it started at another time.
             {"number reused", self + " " + std::to_string(start_time_of(::getpid()) + 1) + "\n"},
             // The right process, but not the leader of a group of its own.
             {"not a group leader", std::to_string(stranger) + " " + std::to_string(start_time_of(stranger)) + "\n"},
             {"gone", "4194303 12345\n"},
             {"malformed", "not a record\n"},
             {"init", "1 0\n"},
         }) {
        { std::ofstream(record_) << c.record; }
        // The block above closes the stream, so the record is written out before it is read here.
        auto ended = end_recorded_child(record_, quick);
        ASSERT_TRUE(ended) << c.name << ": " << ended.error().chained_text();
        EXPECT_FALSE(*ended) << c.name;
        EXPECT_FALSE(std::filesystem::exists(record_)) << c.name;
    }
    // The last case removed the record, so this call meets a missing file: no error, and nothing
    // ended.
    auto none = end_recorded_child(record_, quick);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // With WNOHANG, 0 means the child exists and has not ended.
    EXPECT_EQ(::waitpid(stranger, nullptr, WNOHANG), 0) << "the stranger was signalled";
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
}

TEST_F(RecordedChild, TheRunnerRecordsTheChildWhileItRunsAndForgetsItAfter) {
    RecordedChildRunner runner(real_process_runner(), record_);
    // The script gets the record's path as $0, waits until the file has content and prints it, so
    // the output shows that the record existed during the run.
    Command command{.program = "sh",
                    .args = {"-c", "while [ ! -s \"$0\" ]; do sleep 0.01; done; cat \"$0\"", record_.string()}};
    command.time_limit = 60s;
    auto output = runner.run(command);
    ASSERT_TRUE(output) << output.error().chained_text();
    ASSERT_FALSE(output->timed_out) << "the record never appeared";
    // The space after the pid keeps 42 from matching a record of 421.
    EXPECT_TRUE(output->standard_output.starts_with(std::to_string(output->pid) + " ")) << output->standard_output;
    EXPECT_FALSE(std::filesystem::exists(record_));
}

}  // namespace
}  // namespace installer_commons::base

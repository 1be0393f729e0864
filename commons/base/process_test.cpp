#include "commons/base/process.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "commons/base/files.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/hostile_ssh_peer.h"
#include "tests/support/process_groups.h"
#include "tests/support/requirements.h"

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script) { return Command{.program = "sh", .args = {"-c", std::move(script)}}; }

ProcessOutput run_ok(const Command& command) {
    auto output = real_process_runner().run(command);
    if (!output) ADD_FAILURE() << output.error().chained_text();
    return output.value_or(ProcessOutput{});
}

using installer_tests::process_running;

bool running_after_settling(int pid) {
    for (int i = 0; i < 500 && process_running(pid); ++i) std::this_thread::sleep_for(10ms);
    return process_running(pid);
}

// Reaped, not only ended: its number is free again.
bool reaped_after_settling(int pid) {
    const auto entry = "/proc/" + std::to_string(pid);
    for (int i = 0; i < 500 && std::filesystem::exists(entry); ++i) std::this_thread::sleep_for(10ms);
    return !std::filesystem::exists(entry);
}

TEST(Process, CapturesOutputAndErrorApartWithTheExitCode) {
    auto out = run_ok(shell("printf 'to out'; printf 'to err' >&2; exit 3"));
    EXPECT_EQ(out.standard_output, "to out");
    EXPECT_EQ(out.standard_error, "to err");
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_FALSE(out.signal);
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.success());
}

// A descriptor some library opened without close-on-exec does not reach the
// child; its own standard streams still do.
TEST(Process, TheChildInheritsNoDescriptorBeyondItsStandardStreams) {
    int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    ASSERT_GE(leaked, 3);
    Command command;
    command.program = "sh";
    command.args = {"-c", "for fd in 0 1 2 " + std::to_string(leaked) +
                              "; do if [ -e /proc/$$/fd/$fd ]; then echo open; else echo closed; fi; done"};
    auto output = real_process_runner().run(command);
    ::close(leaked);
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(output->standard_output, "open\nopen\nopen\nclosed\n");
}

TEST(Process, ReportsTheSignalThatEndedTheChild) {
    auto out = run_ok(shell("kill -KILL $$"));
    EXPECT_FALSE(out.exit_code);
    EXPECT_EQ(out.signal, SIGKILL);
}

TEST(Process, InputBytesReachTheChildWhileItsOutputIsRead) {
    // Far more than a pipe holds in both directions: feeding and reading must
    // interleave or the two processes wait on each other forever.
    std::string input(4 << 20, 'x');
    input.replace(0, 6, std::string("a\0b\nc\xff", 6));
    Command command{.program = "cat"};
    command.standard_input = ProcessInput::bytes(input);
    auto out = run_ok(command);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_TRUE(out.standard_output == input) << out.standard_output.size();
}

TEST(Process, NoInputMeansEndOfInputAtOnce) {
    auto out = run_ok(Command{.program = "cat"});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.standard_output, "");
}

TEST(Process, AChildThatStopsReadingItsInputEarlyDoesNotEndThisProcess) {
    Command command{.program = "head", .args = {"-c", "1"}};
    command.standard_input = ProcessInput::bytes(std::string(4 << 20, 'y'));
    auto out = run_ok(command);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.standard_output, "y");
}

TEST(Process, TheChildStartsFromTheAllowListPlusWhatItsCommandNames) {
    struct Variable {
        const char* name;
        const char* value;
    };
    const Variable inherited[] = {{"INSTALLER_TEST_REMOVED", "inherited"},   {"INSTALLER_TEST_REPLACED", "old"},
                                  {"INSTALLER_TEST_NAMED", "named"},         {"INSTALLER_TEST_PREFIX_A", "prefixed"},
                                  {"INSTALLER_TEST_UNLISTED", "not for it"}, {"INSTALLER_HARBOR_PASSWORD", "hunter2"},
                                  {"LC_INSTALLER_TEST", "locale"},           {"TMPDIR", "/tmp"}};
    Environment own = Environment::read_process();
    for (const auto& variable : inherited) own.set_variable(variable.name, variable.value);
    auto command = shell("env");
    command.env = {{"INSTALLER_TEST_ADDED", "added"}, {"INSTALLER_TEST_REPLACED", "new"}};
    command.secret_env.emplace("INSTALLER_TEST_SECRET", SecretText("s3cret"));
    command.inherit_env = {"INSTALLER_TEST_NAMED", "INSTALLER_TEST_PREFIX_*", "INSTALLER_TEST_REMOVED"};
    command.env_remove = {"INSTALLER_TEST_REMOVED"};
    auto ran = RealProcessRunner(std::make_shared<const Environment>(std::move(own))).run(command);
    ASSERT_TRUE(ran) << ran.error().chained_text();
    const ProcessOutput& out = *ran;

    std::map<std::string, std::string> seen;
    std::istringstream lines(out.standard_output);
    for (std::string line; std::getline(lines, line);) {
        auto equals = line.find('=');
        if (equals != std::string::npos) seen[line.substr(0, equals)] = line.substr(equals + 1);
    }
    const std::map<std::string, std::optional<std::string>> expected = {
        {"INSTALLER_TEST_ADDED", "added"},
        {"INSTALLER_TEST_REPLACED", "new"},
        {"INSTALLER_TEST_SECRET", "s3cret"},
        {"INSTALLER_TEST_NAMED", "named"},
        {"INSTALLER_TEST_PREFIX_A", "prefixed"},
        {"LC_INSTALLER_TEST", "locale"},
        {"TMPDIR", "/tmp"},
        {"INSTALLER_TEST_REMOVED", std::nullopt},
        {"INSTALLER_TEST_UNLISTED", std::nullopt},
        {"INSTALLER_HARBOR_PASSWORD", std::nullopt},
    };
    for (const auto& [name, value] : expected) {
        auto found = seen.find(name);
        EXPECT_EQ(found == seen.end() ? std::nullopt : std::optional<std::string>(found->second), value) << name;
    }
    // Nothing beyond the allow-list and the command's own (sh adds PWD and
    // the like, which are not inherited).
    for (const auto& [name, value] : seen) {
        bool allowed = expected.contains(name) || name == "PWD" || name == "OLDPWD" || name == "SHLVL" || name == "_" ||
                       std::ranges::any_of(inherited_variables, [&](std::string_view pattern) {
                           return pattern.ends_with('*') ? name.starts_with(pattern.substr(0, pattern.size() - 1))
                                                         : name == pattern;
                       });
        EXPECT_TRUE(allowed) << name << " reached the child";
    }
}

TEST(Process, CaptureKeepsItsLimitWhateverTheChildPrints) {
    // 512 MiB on standard output and 64 MiB on standard error, while the
    // capture keeps a megabyte and sixteen kilobytes.
    auto command = shell("head -c 536870912 /dev/zero; head -c 67108864 /dev/zero >&2; exit 3");
    command.standard_output_limit = 1 << 20;
    command.standard_error_limit = 16 << 10;
    installer_tests::PeakMemoryGrowth growth;
    auto out = run_ok(command);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.standard_output.size(), 1u << 20);
    EXPECT_EQ(out.standard_output_dropped, (512u << 20) - (1u << 20));
    EXPECT_EQ(out.standard_error.size(), 16u << 10);
    EXPECT_EQ(out.standard_error_dropped, (64u << 20) - (16u << 10));
    EXPECT_LT(growth.bytes(), 128 << 20);
}

// Output nobody streams waits in the pipes while the child runs; a child
// that stays quiet past several looks and then writes more than a pipe holds
// is still read in full, and so is what it writes as it exits.
TEST(Process, ALateFloodAfterAQuietStartIsReadInFull) {
    auto command = shell("sleep 1; head -c 3000000 /dev/zero; printf end; printf late >&2");
    command.time_limit = 60s;
    auto out = run_ok(command);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.standard_output.size(), 3000003u);
    EXPECT_TRUE(out.standard_output.ends_with("end"));
    EXPECT_EQ(out.standard_error, "late");
}

// A child that answers within a second wakes the waiting thread once, for
// its exit, however long it takes up to then; the start is one more sleep.
TEST(Process, AQuietChildWakesItsRunnerOnlyWhenItEnds) {
    auto sleeps = [] {
        rusage usage{};
        ::getrusage(RUSAGE_THREAD, &usage);
        return usage.ru_nvcsw;
    };
    run_ok(shell("true"));  // the first run of a process starts more than its child
    const auto before = sleeps();
    auto out = run_ok(shell("sleep 0.6; printf answer"));
    const auto slept = sleeps() - before;
    EXPECT_EQ(out.standard_output, "answer");
    EXPECT_LE(slept, 3) << "looked at the pipes before the child ended";
}

TEST(Process, ALineWithoutEndReachesTheCallbackInBoundedPieces) {
    std::vector<std::size_t> pieces;
    auto command = shell("head -c 200000 /dev/zero | tr '\\0' x; printf '\\nend'");
    command.on_line = [&](OutputStream, std::string_view line) { pieces.push_back(line.size()); };
    command.standard_output_limit = 0;
    auto out = run_ok(command);
    EXPECT_TRUE(out.standard_output.empty());
    EXPECT_EQ(out.standard_output_dropped, 200004u);
    EXPECT_EQ(pieces, (std::vector<std::size_t>{max_line_bytes, max_line_bytes, max_line_bytes,
                                                200000 - 3 * max_line_bytes, 3}));
}

TEST(Process, RunsInTheWorkingFolderAndFindsProgramsOnTheCommandsPath) {
    auto folder = TempDir::create_in_system_temp("process-test-");
    ASSERT_TRUE(folder) << folder.error().chained_text();
    auto tool = folder->path() / "installer-test-tool";
    std::ofstream(tool) << "#!/bin/sh\npwd\n";
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

    Command command{.program = "installer-test-tool"};
    command.env = {{"PATH", "/nonexistent:" + folder->path().string()}};
    command.working_dir = folder->path();
    auto out = run_ok(command);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.standard_output, std::filesystem::canonical(folder->path()).string() + "\n");

    EXPECT_FALSE(find_program("installer-test-tool"));  // not on this process's PATH
    auto sh = find_program("sh");
    ASSERT_TRUE(sh);
    EXPECT_TRUE(sh->is_absolute());
    // The record's PATH, not the process's, is what a record's lookup reads.
    const Environment own{{"PATH", "/nonexistent:" + folder->path().string()}};
    EXPECT_EQ(find_program("installer-test-tool", own), tool);
    EXPECT_FALSE(find_program("sh", own));
}

TEST(Process, StartFailuresAreErrorsWithTheSystemsText) {
    // A bare name is looked for on the path; a full path is left to the
    // start itself, which refuses what is missing or cannot run alike.
    auto folder = TempDir::create_in_system_temp("process-test-");
    ASSERT_TRUE(folder);
    const auto not_executable = folder->path() / "plain-file";
    std::ofstream(not_executable) << "#!/bin/sh\ntrue\n";
    const struct {
        std::string program;
        std::string text;
    } cases[] = {
        {"installer-no-such-program", "No such file or directory (os error 2)"},
        {(folder->path() / "installer-no-such-program").string(), "No such file or directory (os error 2)"},
        {not_executable.string(), "Permission denied (os error 13)"},
        {folder->path().string(), "Permission denied (os error 13)"},
    };
    for (const auto& [program, text] : cases) {
        auto missing = real_process_runner().run(Command{.program = program});
        ASSERT_FALSE(missing) << program;
        EXPECT_EQ(missing.error().chained_text(), text) << program;
    }

    auto command = shell("true");
    command.working_dir = "/nonexistent/folder";
    auto bad_folder = real_process_runner().run(command);
    ASSERT_FALSE(bad_folder);
    EXPECT_EQ(bad_folder.error().message(), "Failed to enter '/nonexistent/folder'");
}

TEST(Process, OutputCanGoToAnOwnerOnlyFileAndToASharedDescriptor) {
    auto folder = TempDir::create_in_system_temp("process-test-");
    ASSERT_TRUE(folder);
    auto log = folder->path() / "run.log";
    auto command = shell("echo one; echo two >&2");
    command.standard_output = OutputTarget::file(log);
    command.standard_error = OutputTarget::file(log);
    auto out = run_ok(command);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.standard_output, "");

    auto shared = TempFile::create(folder->path(), "shared-");
    ASSERT_TRUE(shared);
    auto second = shell("echo three");
    second.standard_output = OutputTarget::descriptor(shared->fd());
    run_ok(second);
    run_ok(second);

    std::stringstream text;
    text << std::ifstream(log).rdbuf();
    EXPECT_EQ(text.str(), "one\ntwo\n");
    EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::stringstream shared_text;
    shared_text << std::ifstream(shared->path()).rdbuf();
    EXPECT_EQ(shared_text.str(), "three\nthree\n");
}

TEST(Process, LinesAreStreamedPerStreamAsTheyArrive) {
    std::vector<std::pair<OutputStream, std::string>> lines;
    auto command = shell("printf 'a\\nb\\r\\n'; printf 'e1\\n' >&2; printf 'tail'");
    command.on_line = [&](OutputStream stream, std::string_view line) { lines.emplace_back(stream, line); };
    auto out = run_ok(command);
    EXPECT_EQ(out.standard_output, "a\nb\r\ntail");
    std::vector<std::pair<OutputStream, std::string>> expected{{OutputStream::standard_output, "a"},
                                                               {OutputStream::standard_output, "b"},
                                                               {OutputStream::standard_error, "e1"},
                                                               {OutputStream::standard_output, "tail"}};
    // The two streams race each other; within one stream the order holds.
    auto of = [](const auto& all, OutputStream which) {
        std::vector<std::string> picked;
        for (const auto& [stream, line] : all)
            if (stream == which) picked.push_back(line);
        return picked;
    };
    EXPECT_EQ(of(lines, OutputStream::standard_output), of(expected, OutputStream::standard_output));
    EXPECT_EQ(of(lines, OutputStream::standard_error), of(expected, OutputStream::standard_error));
}

TEST(Process, TimeLimitEndsAnOverrunningChildAndReapsIt) {
    Command command{.program = "sleep", .args = {"60"}};
    command.time_limit = 200ms;
    auto out = run_ok(command);
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.exit_code);
    EXPECT_EQ(out.signal, SIGTERM);
    EXPECT_FALSE(process_running(out.pid));  // reaped, not a zombie
    EXPECT_EQ(installer_tests::live_group_members_after_settling(out.pid), 0);
}

TEST(Process, TimeLimitEndsTheGrandchildOfAShell) {
    auto folder = TempDir::create_in_system_temp("process-test-");
    ASSERT_TRUE(folder);
    auto pid_file = folder->path() / "sleep.pid";
    auto command = shell("sleep 60 & echo $! > '" + pid_file.string() + "'; wait");
    // Long enough for the shell to start its job and write the pid even on a
    // slow machine; the job itself would run for a minute.
    command.time_limit = 2s;
    auto out = run_ok(command);
    EXPECT_TRUE(out.timed_out);
    int grandchild = 0;
    std::ifstream(pid_file) >> grandchild;
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(running_after_settling(grandchild));
    EXPECT_EQ(installer_tests::live_group_members_after_settling(out.pid), 0);
}

TEST(Process, AChildThatIgnoresTerminationIsKilledAfterTheGrace) {
    // An ignored signal stays ignored across exec, so sleep ignores it too.
    // The stop comes only once the shell says the trap is set.
    std::stop_source stop;
    auto command = shell("trap '' TERM; echo ready; sleep 60; echo never");
    command.stop = stop.get_token();
    command.on_line = [&](OutputStream, std::string_view line) {
        if (line == "ready") stop.request_stop();
    };
    command.kill_grace = 200ms;
    auto out = run_ok(command);
    EXPECT_TRUE(out.cancelled);
    EXPECT_EQ(out.signal, SIGKILL);
    EXPECT_EQ(out.standard_output, "ready\n");
    EXPECT_EQ(installer_tests::live_group_members_after_settling(out.pid), 0);
}

// A child that cannot cap its own memory is killed at once when its
// resident memory passes its command's limit; one that stays below runs on.
TEST(Process, AResidentLimitKillsAChildThatGrowsPastIt) {
    auto grows = shell("x=$(head -c 32000000 /dev/zero | tr '\\0' x); sleep 60");
    grows.resident_limit = 16 << 20;
    grows.time_limit = 60s;  // a safety net only
    auto out = run_ok(grows);
    EXPECT_TRUE(out.over_resident_limit);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.signal, SIGKILL);
    EXPECT_GT(out.peak_resident_bytes, std::size_t{16} << 20);
    EXPECT_EQ(installer_tests::live_group_members_after_settling(out.pid), 0);

    auto small = shell("sleep 0.1");
    small.resident_limit = 16 << 20;
    out = run_ok(small);
    EXPECT_FALSE(out.over_resident_limit);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_GT(out.peak_resident_bytes, 0u);
}

TEST(Process, ABackgroundJobHoldingThePipesDoesNotHoldTheRun) {
    // The shell exits at once; its background sleep keeps the output pipe
    // open. The limit is only a safety net: the run must end long before it.
    auto command = shell("sleep 60 & echo $!; echo started");
    command.time_limit = 30s;
    auto out = run_ok(command);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, 0);
    std::istringstream lines(out.standard_output);
    int grandchild = 0;
    std::string second;
    lines >> grandchild >> second;
    EXPECT_EQ(second, "started");
    ASSERT_GT(grandchild, 0);
    EXPECT_FALSE(running_after_settling(grandchild));
    EXPECT_EQ(installer_tests::live_group_members_after_settling(out.pid), 0);
    // The job outlived its shell, so it became this process's child.
    EXPECT_TRUE(reaped_after_settling(grandchild)) << "the job was left a zombie";
}

// Children run together end at once, so a later one's job is already this
// process's child when an earlier one is reaped: it is still reaped with
// its own group.
TEST(Process, AJobLeftByAChildRunTogetherIsReapedWithItsGroup) {
    const Command commands[] = {shell("exit 0"), shell("sleep 60 & echo $!")};
    auto answers = real_process_runner().run_together(commands);
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_TRUE(answers[1]) << answers[1].error().chained_text();
    int job = 0;
    std::istringstream(answers[1]->standard_output) >> job;
    ASSERT_GT(job, 0);
    EXPECT_TRUE(reaped_after_settling(job)) << "the job was left a zombie";
}

// A shell line that makes a daemon (a second fork, in a session of its own
// that the group's signals do not reach) and prints its number; the shell
// waits for the first fork, so the daemon is an orphan when it goes on.
constexpr std::string_view make_daemon = "d=$(setsid sh -c 'sleep 60 >/dev/null 2>&1 & echo $!'); echo $d";

int daemon_number(const ProcessOutput& out) {
    int daemon = 0;
    std::istringstream(out.standard_output) >> daemon;
    return daemon;
}

TEST(Process, ATimeLimitOrAStopEndsADaemonTheChildMadeAndReapsIt) {
    INSTALLER_REQUIRE_PROGRAM("setsid");
    for (bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop" : "time limit");
        std::stop_source stop;
        auto command = shell(std::string(make_daemon) + "; echo ready; exec sleep 60");
        command.kill_grace = 200ms;
        if (by_stop) {
            command.stop = stop.get_token();
            command.on_line = [&](OutputStream, std::string_view line) {
                if (line == "ready") stop.request_stop();
            };
        } else {
            // Long enough for the daemon to be made even on a slow machine.
            command.time_limit = 2s;
        }
        auto out = run_ok(command);
        EXPECT_TRUE(by_stop ? out.cancelled : out.timed_out);
        const int daemon = daemon_number(out);
        ASSERT_GT(daemon, 0) << out.standard_output;
        EXPECT_FALSE(running_after_settling(daemon));
        EXPECT_TRUE(reaped_after_settling(daemon)) << "the daemon was left a zombie";
    }
}

// A process that left the group is found below whichever thread of the child
// started it, not only below its first thread: here a second thread, which
// stays, starts it in a session of its own, and it is reported once it has
// left.
TEST(Process, AStopEndsALeaverASecondThreadOfTheChildStarted) {
    INSTALLER_REQUIRE_PROGRAM("python3");
    INSTALLER_REQUIRE_PROGRAM("setsid");
    constexpr std::string_view script = R"(import os, subprocess, threading, time
def start():
    leaver = subprocess.Popen(['setsid', 'sleep', '60'])
    while os.getsid(leaver.pid) == os.getsid(0):
        time.sleep(0.01)
    print(leaver.pid, flush=True)
    time.sleep(60)
threading.Thread(target=start, daemon=True).start()
time.sleep(60)
)";
    std::stop_source stop;
    Command command{.program = "python3", .args = {"-c", std::string(script)}};
    command.stop = stop.get_token();
    command.on_line = [&](OutputStream, std::string_view) { stop.request_stop(); };
    auto out = run_ok(command);
    EXPECT_TRUE(out.cancelled);
    const int leaver = daemon_number(out);
    ASSERT_GT(leaver, 0) << out.standard_output;
    EXPECT_FALSE(running_after_settling(leaver));
    EXPECT_TRUE(reaped_after_settling(leaver)) << "the leaver was left a zombie";
}

// A daemon a child leaves when it ends by itself is one by design (an
// ssh-agent): it runs on, held by this process, which reaps it when it ends.
TEST(Process, ADaemonAChildLeavesRunsOnAndIsReapedWhenItEnds) {
    INSTALLER_REQUIRE_PROGRAM("setsid");
    auto command = shell(std::string(make_daemon));
    command.time_limit = 30s;
    auto out = run_ok(command);
    EXPECT_EQ(out.exit_code, 0);
    const int daemon = daemon_number(out);
    ASSERT_GT(daemon, 0) << out.standard_output;
    EXPECT_TRUE(process_running(daemon));
    EXPECT_NE(::getsid(daemon), ::getsid(0));
    ::kill(daemon, SIGTERM);
    EXPECT_TRUE(reaped_after_settling(daemon)) << "the daemon was left a zombie";
}

TEST(Process, StopRequestEndsTheChildLikeTheTimeLimit) {
    std::stop_source stop;
    auto command = shell("echo ready; sleep 60");
    command.stop = stop.get_token();
    command.on_line = [&](OutputStream, std::string_view line) {
        if (line == "ready") stop.request_stop();
    };
    auto out = run_ok(command);
    EXPECT_TRUE(out.cancelled);
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.exit_code);
    EXPECT_EQ(installer_tests::live_group_members_after_settling(out.pid), 0);
}

TEST(Process, StopRequestedBeforeTheStartRunsNothing) {
    std::stop_source stop;
    stop.request_stop();
    auto folder = TempDir::create_in_system_temp("process-test-");
    ASSERT_TRUE(folder);
    auto marker = folder->path() / "ran";
    auto command = shell("touch '" + marker.string() + "'");
    command.stop = stop.get_token();
    auto out = run_ok(command);
    EXPECT_TRUE(out.cancelled);
    EXPECT_EQ(out.pid, 0);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// The child leads a group of its own from the moment the runner knows it, so
// a stop that comes at once still ends it. Where vfork is a fork (under
// ThreadSanitizer), the runner goes on before the child has run a line; a
// stop sent to a group not yet made was lost there, and the child ran to its
// own end. A few rounds, since the child may also come first.
TEST(Process, AStopAsTheChildStartsEndsIt) {
    for (int round = 0; round < 8; ++round) {
        std::stop_source stop;
        Command command{.program = "sleep", .args = {"5"}};
        command.stop = stop.get_token();
        int group = 0;
        command.on_start = [&](int pid) {
            group = ::getpgid(pid);
            stop.request_stop();
        };
        auto out = run_ok(command);
        EXPECT_EQ(group, out.pid);
        EXPECT_TRUE(out.cancelled);
        EXPECT_EQ(out.signal, SIGTERM);
    }
}

// Children run together are all started before any is waited for, and each
// answer is what run() would have given that command alone, in order.
TEST(Process, RunTogetherServesEveryChildAtOnceAndAnswersEachInOrder) {
    auto folder = TempDir::create_in_system_temp("process-test-");
    ASSERT_TRUE(folder);
    const auto marker = (folder->path() / "second-ran").string();
    std::stop_source stopped;
    stopped.request_stop();

    std::vector<Command> commands;
    // Finishes only once the next child has run: the two overlap.
    commands.push_back(shell("while [ ! -e '" + marker + "' ]; do sleep 0.01; done; printf first; exit 3"));
    commands.push_back(shell("touch '" + marker + "'; printf second >&2"));
    commands.push_back(Command{.program = "/nonexistent/program"});
    commands.push_back(Command{.program = "sleep", .args = {"60"}, .time_limit = 200ms});
    commands.push_back(Command{.program = "cat", .standard_input = ProcessInput::bytes("fed to cat")});
    commands.push_back(shell("echo never"));
    commands.back().stop = stopped.get_token();
    commands.push_back(shell("head -c 100000 /dev/zero"));
    commands.back().standard_output_limit = 10;
    commands.back().time_limit = 60s;  // a safety net only

    auto answers = real_process_runner().run_together(commands);
    ASSERT_EQ(answers.size(), commands.size());
    ASSERT_TRUE(answers[0]) << answers[0].error().chained_text();
    EXPECT_EQ(answers[0]->standard_output, "first");
    EXPECT_EQ(answers[0]->exit_code, 3);
    ASSERT_TRUE(answers[1]);
    EXPECT_EQ(answers[1]->standard_error, "second");
    EXPECT_EQ(answers[1]->exit_code, 0);
    ASSERT_FALSE(answers[2]);
    EXPECT_EQ(answers[2].error().message(), "No such file or directory (os error 2)");
    ASSERT_TRUE(answers[3]);
    EXPECT_TRUE(answers[3]->timed_out);
    EXPECT_EQ(answers[3]->signal, SIGTERM);
    ASSERT_TRUE(answers[4]);
    EXPECT_EQ(answers[4]->standard_output, "fed to cat");
    ASSERT_TRUE(answers[5]);
    EXPECT_TRUE(answers[5]->cancelled);
    EXPECT_EQ(answers[5]->pid, 0);
    ASSERT_TRUE(answers[6]);
    EXPECT_EQ(answers[6]->standard_output, std::string(10, '\0'));
    EXPECT_EQ(answers[6]->standard_output_dropped, 100000u - 10);
    EXPECT_FALSE(answers[6]->timed_out);
    for (const auto& answer : answers)
        if (answer && answer->pid != 0) {
            EXPECT_FALSE(process_running(answer->pid));
            EXPECT_EQ(installer_tests::live_group_members_after_settling(answer->pid), 0);
        }
}

TEST(Process, AStopEndsEveryChildRunTogether) {
    std::stop_source stop;
    std::vector<Command> commands(2, shell("echo ready; sleep 60"));
    for (auto& command : commands) command.stop = stop.get_token();
    commands[1].on_line = [&](OutputStream, std::string_view line) {
        if (line == "ready") stop.request_stop();
    };
    auto answers = real_process_runner().run_together(commands);
    ASSERT_EQ(answers.size(), 2u);
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer) << answer.error().chained_text();
        EXPECT_TRUE(answer->cancelled);
        EXPECT_FALSE(answer->exit_code);
        EXPECT_EQ(installer_tests::live_group_members_after_settling(answer->pid), 0);
    }
}

// A runner that only knows run() still runs commands together, in order.
TEST(Process, RunTogetherByDefaultAnswersInOrder) {
    class Echo final : public ProcessRunner {
    public:
        Result<ProcessOutput> run(const Command& command) override {
            if (command.program == "missing") return fail("not found");
            return ProcessOutput{.exit_code = 0, .standard_output = command.program};
        }
    } echo;
    std::vector<Command> commands = {{.program = "a"}, {.program = "missing"}, {.program = "c"}};
    auto answers = echo.run_together(commands);
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0]->standard_output, "a");
    EXPECT_FALSE(answers[1]);
    EXPECT_EQ(answers[2]->standard_output, "c");
    EXPECT_TRUE(echo.run_together({}).empty());
}

TEST(FakeProcessRunner, RecordsCommandsAndAnswersFromItsScript) {
    installer_tests::FakeProcessRunner fake;
    fake.answer_exit(1, "", "Error: release not found\n");
    fake.answer(std::unexpected(Error("No such file or directory (os error 2)")));
    fake.answer_exit(0);
    ProcessRunner& runner = fake;

    std::vector<std::string> lines;
    Command helm{.program = "helm", .args = {"status", "demo"}};
    helm.on_line = [&](OutputStream, std::string_view line) { lines.emplace_back(line); };
    auto first = runner.run(helm);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->exit_code, 1);
    EXPECT_EQ(lines, std::vector<std::string>{"Error: release not found"});
    EXPECT_FALSE(runner.run(Command{.program = "kubectl"}));
    EXPECT_EQ(runner.run(Command{.program = "terraform"})->exit_code, 0);

    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"status", "demo"}));
    EXPECT_EQ(calls[2].program, "terraform");
}

TEST(FakeProcessRunner, AnUnscriptedCallFailsTheTestAndTheCall) {
    installer_tests::FakeProcessRunner fake;
    Result<ProcessOutput> ran = ProcessOutput{};
    EXPECT_NONFATAL_FAILURE(ran = fake.run(Command{.program = "helm", .args = {"uninstall", "demo"}}),
                            "unscripted call: helm uninstall demo");
    EXPECT_FALSE(ran);
    EXPECT_EQ(fake.calls().size(), 1u);
}

}  // namespace
}  // namespace installer_commons::base

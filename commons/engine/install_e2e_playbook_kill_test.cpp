// A whole installation killed while its playbook runs (install_e2e_test.h):
// the resumed run's playbook is the only one, whether the killed run's died
// with it or survived for the next run to end.

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/engine/install_e2e_test.h"

namespace installer_commons::engine {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The processes whose parent is `pid` and whose command line holds `text`.
std::vector<pid_t> children_running(pid_t pid, const std::string& text) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent != pid) continue;
        std::ifstream command_line(entry.path() / "cmdline", std::ios::binary);
        const std::string text_of((std::istreambuf_iterator<char>(command_line)), {});
        if (text_of.find(text) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

struct PlaybookKill {
    const char* name;
    // The installer's child watcher killed before the installer: the
    // playbook's worker survives (its playbook process dies with the
    // installer, but the worker is not that process), and only the next run
    // can end it.
    bool watcher_killed_first;
};

void PrintTo(const PlaybookKill& kill_case, std::ostream* out) { *out << kill_case.name; }

class KilledDuringThePlaybook : public InstallEndToEnd, public testing::WithParamInterface<PlaybookKill> {};

TEST_P(KilledDuringThePlaybook, TheResumedRunsPlaybookIsTheOnlyOne) {
    const PlaybookKill& kill_case = GetParam();
    world_->block_playbook(true, 1);
    InstallRun killed;
    const pid_t installer = start(killed);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!world_->playbook_started() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(world_->playbook_started()) << killed.log();
    if (kill_case.watcher_killed_first) {
        const auto watchers = children_running(installer, "trap '' HUP");
        ASSERT_EQ(watchers.size(), 1u);
        ::kill(watchers[0], SIGKILL);
    }
    ::kill(installer, SIGKILL);
    int status = 0;
    ::waitpid(installer, &status, 0);

    if (kill_case.watcher_killed_first) {
        EXPECT_FALSE(world_->running_playbooks().empty()) << "nothing was left for the next run to end";
    } else {
        // Nobody cleans up after the killed installer: its playbook dies with it.
        const auto settled = std::chrono::steady_clock::now() + 20s;
        while (!world_->running_playbooks().empty() && std::chrono::steady_clock::now() < settled)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(world_->running_playbooks().empty()) << "the first run's playbook outlived its installer";
    }

    InstallRun resumed = run();
    ASSERT_EQ(resumed.answer(), json()) << resumed.log();
    EXPECT_EQ(world_->playbook_runs(), 2);
    EXPECT_EQ(world_->playbook_overlaps(), "") << "the resumed run's playbook met the first run's";
    EXPECT_TRUE(world_->running_playbooks().empty());
    EXPECT_EQ(resumed.log().find("Ended the Ansible playbook that an earlier run left running") != std::string::npos,
              kill_case.watcher_killed_first);
    world_->block_playbook(false);
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledDuringThePlaybook,
                         testing::Values(PlaybookKill{"TheChildDiesWithTheInstaller", false},
                                         PlaybookKill{"TheNextRunEndsWhatSurvived", true}),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace installer_commons::engine

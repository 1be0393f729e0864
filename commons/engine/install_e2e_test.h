// The whole installation's test fixture: a world of machines, stand-in tools
// and a stand-in API server (tests/support/install_world.h), and one start of
// the installer program (install_e2e_driver) a run, shared by
// install_e2e_test.cpp and install_e2e_playbook_kill_test.cpp.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/engine/store/meta.h"
#include "tests/support/install_world.h"
#include "tests/support/spawned_process.h"
#include "tests/support/test_files.h"

extern char** environ;

namespace installer_commons::engine {

inline std::vector<nlohmann::json> json_lines(const std::filesystem::path& path) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(installer_tests::read_file(path));
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// What one program start left behind.
struct InstallRun {
    std::filesystem::path folder;
    // The "install-progress" payloads as sent, and parsed.
    std::vector<std::string> payloads() const {
        std::vector<std::string> lines;
        std::istringstream in(installer_tests::read_file(folder / "events.jsonl"));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }
    std::vector<nlohmann::json> events() const { return json_lines(folder / "events.jsonl"); }
    // "status id" per event.
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (const nlohmann::json& event : events())
            out.push_back(event["status"].get<std::string>() + " " + event["id"].get<std::string>());
        return out;
    }
    std::vector<nlohmann::json> saves() const { return json_lines(folder / "saves.jsonl"); }
    std::vector<store::Meta> metas() const {
        std::vector<store::Meta> metas;
        for (const nlohmann::json& save : saves()) {
            auto meta = store::read_meta(save["meta"].get<std::string>());
            EXPECT_TRUE(meta.has_value()) << save["meta"];
            if (meta) metas.push_back(std::move(*meta));
        }
        return metas;
    }
    nlohmann::json result() const {
        auto text = installer_tests::read_file(folder / "result.json");
        return text.empty() ? nlohmann::json() : nlohmann::json::parse(text);
    }
    nlohmann::json answer() const {
        const nlohmann::json done = result();
        return done.is_object() ? done["answer"] : nlohmann::json("no answer");
    }
    // "id outcome" per telemetry record, with "+ms" when it has a duration.
    std::vector<std::string> telemetry() const {
        std::vector<std::string> out;
        const nlohmann::json done = result();
        if (!done.is_object()) return out;
        for (const nlohmann::json& step : done["telemetry"]["steps"]) {
            std::string line = step["id"].get<std::string>() + " " + step["outcome"].get<std::string>();
            if (!step["duration_ms"].is_null()) line += " +ms";
            if (!step["error_category"].is_null()) line += " " + step["error_category"].get<std::string>();
            out.push_back(std::move(line));
        }
        return out;
    }
    std::string log() const { return installer_tests::read_file(folder / "log.txt"); }
};

class InstallEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        auto world = installer_tests::InstallWorld::start(2);
        ASSERT_TRUE(world.has_value()) << world.error().chained_text();
        world_ = std::move(*world);
        request_ = world_->work_folder() / "request.json";
        installer_tests::write_file(request_, world_->request().dump());
    }

    // Starts one program run; its output goes to a folder of its own.
    pid_t start(InstallRun& target, const std::map<std::string, std::string>& extra = {}) {
        target.folder = world_->work_folder() / ("run-" + std::to_string(++runs_));
        std::filesystem::create_directories(target.folder);
        std::vector<std::string> variables;
        auto overrides = world_->environment();
        overrides.insert(extra.begin(), extra.end());
        const auto removed = installer_tests::InstallWorld::removed_environment();
        for (char** entry = environ; *entry; ++entry) {
            std::string item(*entry);
            std::string name = item.substr(0, item.find('='));
            if (overrides.contains(name) || std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
            variables.push_back(std::move(item));
        }
        for (const auto& [name, value] : overrides) variables.push_back(name + "=" + value);
        std::vector<char*> envp;
        for (auto& variable : variables) envp.push_back(variable.data());
        envp.push_back(nullptr);
        auto pid = installer_tests::spawn_logged({INSTALL_E2E_DRIVER, request_.string(), target.folder.string()},
                                                 envp.data(), target.folder / "log.txt");
        EXPECT_TRUE(pid.has_value());
        return pid.value_or(-1);
    }

    // Waits for the run to end on its own; a run that takes three minutes is
    // stuck, and is killed so the test reports it instead of hanging. A run
    // takes seconds, but CI builds the other tree on the same two cores
    // while these tests run.
    static void wait(pid_t pid) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the installer did not finish within three minutes";
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << status;
    }

    InstallRun run(const std::map<std::string, std::string>& extra = {}) {
        InstallRun done;
        wait(start(done, extra));
        return done;
    }

    // Kills the run as soon as `ready` holds, as an operator closing the
    // program would, and ends what it left running.
    template <typename Ready>
    void kill_when(pid_t pid, Ready ready) {
        using namespace std::chrono_literals;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(ready()) << "the run never reached the chosen step";
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        world_->end_leftovers();
    }

    std::size_t deploy_calls() const {
        return world_->tools().calls_starting({"install"}).size() + world_->tools().calls_starting({"upgrade"}).size();
    }

    std::unique_ptr<installer_tests::InstallWorld> world_;
    std::filesystem::path request_;
    int runs_ = 0;
};

}  // namespace installer_commons::engine

// A whole installation onto two existing machines, with no front end: the
// installer program (install_e2e_driver, one program start per run) runs the
// `install` command against throwaway sshd machines, a stand-in
// ansible-playbook, the stand-in Kubernetes API server and stand-in
// helm/kubectl. Checks the progress events, meta.yaml after every step, the
// telemetry records and the final state; a run killed in the middle and run
// again; a second run after a completed one; and a fault in each step.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/engine/install_e2e_test.h"
#include "commons/engine/store/file_store.h"
#include "commons/engine/store/meta.h"
#include "commons/engine/store/state_files.h"
#include "tests/support/install_world.h"
#include "tests/support/spawned_process.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine {
namespace {

using installer_tests::InstallFault;
using installer_tests::InstallWorld;
using installer_tests::read_file;
using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> hash_keys(const store::Meta& meta) {
    std::vector<std::string> keys;
    for (const auto& [id, hash] : meta.completed_steps_hashes) keys.push_back(id);
    std::sort(keys.begin(), keys.end());
    return keys;
}
// The module progress of a run that deploys both modules.
std::vector<std::string> module_progress(const std::vector<std::string>& ids) {
    std::vector<std::string> out;
    for (const auto& id : ids) {
        out.push_back("started " + id);
        out.push_back("completed " + id);
    }
    return out;
}

template <typename... Lists>
std::vector<std::string> joined(Lists... lists) {
    std::vector<std::string> out;
    (out.insert(out.end(), lists.begin(), lists.end()), ...);
    return out;
}

TEST_F(InstallEndToEnd, FirstRunInstallsEverythingAndASecondRunRedoesOnlyWhatCannotBeSkipped) {
    const auto& modules = world_->module_ids();
    InstallRun first = run();
    ASSERT_EQ(first.answer(), json()) << first.log();

    // Progress: every applicable step announced with its weight, then the
    // steps in tree order; the machines' step is not announced at all.
    const std::vector<json> events = first.events();
    const std::vector<std::string> payloads = first.payloads();
    ASSERT_EQ(payloads.size(), 12u) << first.log();
    EXPECT_EQ(payloads[0], R"({"id":"k8s","name":"Kubernetes Cluster Provisioning","status":"pending","weight":2760})");
    EXPECT_EQ(payloads[1],
              R"({"id":"kubeconfig","name":"Kubernetes Credentials Setup","status":"pending","weight":15})");
    EXPECT_EQ(events[2]["name"], "Installing Module 1");
    EXPECT_EQ(events[3]["name"], "Installing Module 2");
    EXPECT_THAT(
        first.summary(),
        ElementsAreArray(joined(std::vector<std::string>{"pending k8s", "pending kubeconfig", "pending " + modules[0],
                                                         "pending " + modules[1], "started k8s", "completed k8s",
                                                         "started kubeconfig", "completed kubeconfig"},
                                module_progress(modules))));
    for (const json& event : events) {
        EXPECT_EQ(event.contains("weight"), event["status"] == "pending") << event;
        EXPECT_FALSE(event.contains("error")) << event;
    }
    EXPECT_EQ(payloads[4], R"({"id":"k8s","name":"Kubernetes Cluster Provisioning","status":"started"})");
    EXPECT_EQ(payloads[5], R"({"id":"k8s","name":"Kubernetes Cluster Provisioning","status":"completed"})");
    EXPECT_EQ(payloads[8], R"({"id":")" + modules[0] + R"(","name":"Installing Module 1","status":"started"})");

    // meta.yaml: saved before the first step and after each one, the run data
    // growing step by step; the completed run keeps no fingerprints.
    const auto metas = first.metas();
    std::vector<std::string> operations;
    for (const json& save : first.saves()) operations.push_back(save["op"].get<std::string>());
    EXPECT_THAT(operations, ElementsAre("save", "save", "save", "save", "mark_completed"));
    ASSERT_EQ(metas.size(), 5u);
    EXPECT_THAT(first.saves()[0]["meta"].get<std::string>(), HasSubstr("data: {}\n"));
    EXPECT_TRUE(hash_keys(metas[0]).empty());
    EXPECT_THAT(hash_keys(metas[1]), ElementsAre("k8s"));
    EXPECT_TRUE(metas[1].data.credentials.has_value());
    EXPECT_FALSE(metas[1].data.kubernetes_cluster.has_value());
    EXPECT_THAT(hash_keys(metas[2]), ElementsAre("k8s", "kubeconfig"));
    EXPECT_TRUE(metas[2].data.kubernetes_cluster.has_value());
    EXPECT_TRUE(metas[2].data.installed_modules.empty());
    EXPECT_THAT(hash_keys(metas[3]), ElementsAre("bundle", "k8s", "kubeconfig"));
    EXPECT_EQ(metas[3].data.installed_modules.size(), 2u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(metas[i].status, store::RunStatus::in_progress);
    EXPECT_EQ(metas[4].status, store::RunStatus::completed);
    EXPECT_TRUE(metas[4].completed_steps_hashes.empty());
    EXPECT_THAT(first.saves()[4]["meta"].get<std::string>(), testing::Not(HasSubstr("completed_steps_hashes")));
    EXPECT_EQ(metas[4].data, metas[3].data);

    EXPECT_THAT(first.telemetry(),
                ElementsAre("vm skipped", "k8s completed +ms", "kubeconfig completed +ms", "bundle completed +ms"));
    EXPECT_TRUE(first.result()["telemetry"]["failed_step"].is_null());
    EXPECT_EQ(first.result()["telemetry"]["charts_deployed"], 2);
    EXPECT_EQ(first.result()["telemetry"]["charts_already_existing"], 0);

    // The final state: the cluster installed once, the administrator's
    // kubeconfig merged into the operator's, both charts deployed into a
    // labelled namespace.
    EXPECT_EQ(world_->playbook_runs(), 1);
    const std::string kubeconfig = read_file(world_->home() / ".kube" / "config");
    EXPECT_THAT(kubeconfig, HasSubstr("server: https://" + world_->node(0).address() + ":6443"));
    const json releases = world_->tools().state()["releases"];
    EXPECT_EQ(releases.size(), 2u);
    EXPECT_EQ(releases["apps/chart-1"]["status"], "deployed");
    EXPECT_EQ(releases["apps/chart-2"]["status"], "deployed");
    // The namespace both modules share is labelled once in the run.
    EXPECT_EQ(world_->api().request_count("PATCH"), 1u);
    const auto cluster = metas[4].data.kubernetes_cluster;

    // A second run: machines and cluster installation do not apply any more;
    // the credentials step reuses the same context and the modules are found
    // deployed as they should be.
    world_->tools().clear_calls();
    const int worker_logins = world_->node(1).accepted_logins();
    InstallRun second = run();
    ASSERT_EQ(second.answer(), json()) << second.log();
    EXPECT_THAT(second.summary(),
                ElementsAreArray(joined(
                    std::vector<std::string>{"pending kubeconfig", "pending " + modules[0], "pending " + modules[1],
                                             "started kubeconfig", "completed kubeconfig"},
                    module_progress(modules))));
    EXPECT_THAT(second.telemetry(),
                ElementsAre("vm skipped", "k8s skipped", "kubeconfig completed +ms", "bundle completed +ms"));
    EXPECT_EQ(deploy_calls(), 0u);
    EXPECT_EQ(second.result()["telemetry"]["charts_already_existing"], 2);
    EXPECT_EQ(world_->playbook_runs(), 1);
    EXPECT_EQ(world_->node(1).accepted_logins(), worker_logins);
    EXPECT_EQ(read_file(world_->home() / ".kube" / "config"), kubeconfig);
    const auto second_metas = second.metas();
    ASSERT_FALSE(second_metas.empty());
    EXPECT_EQ(second_metas.back().status, store::RunStatus::completed);
    EXPECT_EQ(second_metas.back().data.kubernetes_cluster, cluster);
}

// The installer's environment holds the registry and cloud passwords; each
// child starts from the allow-list plus what its own step gives it, so only
// the playbook (and the shell that runs it) sees the registry password, under
// the name the playbook reads.
TEST_F(InstallEndToEnd, NoChildSeesTheInstallersSecretsOrAnythingOffItsAllowList) {
    const std::string registry_password = "registry-secret-4f1c";
    const std::string cloud_password = "cloud-secret-92ab";
    InstallRun done = run({{"INSTALLER_HARBOR_USERNAME", "robot"},
                           {"INSTALLER_HARBOR_PASSWORD", registry_password},
                           {"VIRTUOZZO_PASSWORD", cloud_password},
                           {"INSTALL_WORLD_CANARY", "not for children"}});
    ASSERT_EQ(done.answer(), json()) << done.log();

    std::set<std::string> programs;
    std::set<std::string> given_the_password;
    for (const auto& child : world_->child_environments()) {
        programs.insert(child.program);
        for (const auto& [name, value] : child.variables) {
            EXPECT_THAT(name, testing::Not(testing::AnyOf("INSTALLER_HARBOR_PASSWORD", "VIRTUOZZO_PASSWORD",
                                                          "INSTALL_WORLD_CANARY", "INSTALLER_HARBOR_USERNAME",
                                                          "INSTALLER_BUNDLE", "INSTALLER_STATE_DIR")))
                << child.program;
            EXPECT_THAT(value, testing::Not(HasSubstr(cloud_password))) << child.program << " " << name;
            if (value.find(registry_password) != std::string::npos) {
                EXPECT_EQ(name, "HARBOR_PASSWORD") << child.program;
                given_the_password.insert(child.program);
            }
        }
    }
    EXPECT_THAT(programs, testing::IsSupersetOf({"bash", "ssh-agent", "ssh-add", "ansible-playbook", "helm"}));
    EXPECT_THAT(given_the_password, ElementsAre("ansible-playbook", "bash"));
    // helm got the password for its registry login on its standard input.
    const auto logins = world_->tools().calls_starting({"registry", "login"});
    ASSERT_FALSE(logins.empty());
    EXPECT_EQ(logins.front().standard_input, registry_password);
}

// Where a run is killed, and what has to show that the rerun redid it.
struct KillCase {
    const char* name;
    // Steps completed before the kill, as meta.yaml keeps them.
    std::vector<std::string> completed_before;
};

void PrintTo(const KillCase& kill_case, std::ostream* out) { *out << kill_case.name; }

class KilledRun : public InstallEndToEnd, public testing::WithParamInterface<KillCase> {};

TEST_P(KilledRun, ResumesBySkippingCompletedStepsAndRedoingTheInterruptedOne) {
    const KillCase& kill_case = GetParam();
    const auto& modules = world_->module_ids();
    const bool in_k8s = kill_case.completed_before.empty();
    InstallRun killed;
    if (in_k8s) {
        world_->block_playbook(true);
        kill_when(start(killed), [&] { return world_->playbook_started(); });
        world_->block_playbook(false);
    } else {
        // helm hangs installing the second module's chart, once.
        json scenario = world_->tools().state();
        scenario["rules"] = {{{"args", {"install", "chart-2"}}, {"hang", true}, {"times", 1}}};
        world_->tools().set_scenario(scenario);
        kill_when(start(killed), [&] { return !world_->tools().calls_starting({"install", "chart-2"}).empty(); });
    }
    ASSERT_TRUE(killed.result().is_null()) << "the run was not killed";
    const auto before = killed.metas();
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.back().status, store::RunStatus::in_progress);
    EXPECT_EQ(hash_keys(before.back()), kill_case.completed_before);

    const int playbook_runs = world_->playbook_runs();
    const int worker_logins = world_->node(1).accepted_logins();
    world_->tools().clear_calls();
    InstallRun resumed = run();
    ASSERT_EQ(resumed.answer(), json()) << resumed.log();
    if (in_k8s) {
        // The whole cluster installation again: credentials, every machine
        // probed, the playbook.
        EXPECT_THAT(resumed.summary(),
                    ElementsAreArray(
                        joined(std::vector<std::string>{"pending k8s", "pending kubeconfig", "pending " + modules[0],
                                                        "pending " + modules[1], "started k8s", "completed k8s",
                                                        "started kubeconfig", "completed kubeconfig"},
                               module_progress(modules))));
        EXPECT_EQ(world_->playbook_runs(), playbook_runs + 1);
        EXPECT_GT(world_->node(1).accepted_logins(), worker_logins);
        EXPECT_THAT(resumed.telemetry(),
                    ElementsAre("vm skipped", "k8s completed +ms", "kubeconfig completed +ms", "bundle completed +ms"));
    } else {
        // Completed steps are reported completed without running; the
        // modules run again, the first one found deployed.
        EXPECT_THAT(resumed.summary(),
                    ElementsAreArray(joined(
                        std::vector<std::string>{"pending k8s", "pending kubeconfig", "pending " + modules[0],
                                                 "pending " + modules[1], "completed k8s", "completed kubeconfig"},
                        module_progress(modules))));
        EXPECT_EQ(world_->playbook_runs(), playbook_runs);
        EXPECT_EQ(world_->node(1).accepted_logins(), worker_logins);
        EXPECT_THAT(resumed.telemetry(),
                    ElementsAre("vm skipped", "k8s skipped", "kubeconfig skipped", "bundle completed +ms"));
        EXPECT_TRUE(world_->tools().calls_starting({"install", "chart-1"}).empty());
        EXPECT_EQ(world_->tools().calls_starting({"install", "chart-2"}).size(), 1u);
    }
    const auto after = resumed.metas();
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().status, store::RunStatus::completed);
    EXPECT_EQ(after.back().data.installed_modules.size(), 2u);
    EXPECT_EQ(world_->tools().state()["releases"].size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Kills, KilledRun,
                         testing::Values(KillCase{"InsideTheClusterInstallation", {}},
                                         KillCase{"WhileAModuleDeploys", {"k8s", "kubeconfig"}}),
                         [](const auto& test) { return std::string(test.param.name); });

// Temporary-file mode keeps the fetched kubeconfig in the state directory for
// the recorded cluster: the file outlives the process that wrote it, runs
// resumed by other processes reach the cluster through it, and a later
// credentials run that records another file removes it.
TEST_F(InstallEndToEnd, TemporaryFileModeKubeconfigOutlivesItsProcessUntilAnotherReplacesIt) {
    // Only a stored run state asks for temporary-file mode.
    {
        config::Config config;
        store::State state;
        state.merge_with_existing_kubeconfig = false;
        store::StepHashes hashes;
        ASSERT_TRUE(store::FileStore(world_->state_dir().string()).save({config, state, hashes}));
    }
    auto kept_files = [&] {
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(world_->state_dir()))
            if (store::is_kept_kubeconfig(entry.path(), world_->state_dir())) files.push_back(entry.path());
        return files;
    };

    // The first process fails in the Bundle step and ends as usual.
    world_->set_fault(InstallFault::helm_deploy, true);
    InstallRun failed = run();
    ASSERT_TRUE(failed.answer().is_string()) << failed.log();
    const auto cluster = failed.metas().back().data.kubernetes_cluster;
    ASSERT_TRUE(cluster);
    const std::filesystem::path kept = std::get<config::KubeconfigFile>(cluster->auth_method).path;
    EXPECT_EQ(kept.parent_path(), world_->state_dir());
    ASSERT_TRUE(std::filesystem::exists(kept)) << "the file went with the process that wrote it";
    EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_FALSE(std::filesystem::exists(world_->home() / ".kube" / "config"));

    // A second process, killed while a module deploys, skips the credentials
    // step and reaches the cluster through the kept file.
    world_->set_fault(InstallFault::helm_deploy, false);
    json scenario = world_->tools().state();
    scenario["rules"] = {{{"args", {"install", "chart-2"}}, {"hang", true}, {"times", 1}}};
    world_->tools().set_scenario(scenario);
    world_->tools().clear_calls();
    InstallRun killed;
    kill_when(start(killed), [&] { return !world_->tools().calls_starting({"install", "chart-2"}).empty(); });
    EXPECT_THAT(killed.summary(), testing::Contains("completed kubeconfig"));
    EXPECT_THAT(killed.summary(), testing::Not(testing::Contains("started kubeconfig")));
    const auto helm_calls = world_->tools().calls();
    ASSERT_FALSE(helm_calls.empty());
    for (const auto& call : helm_calls) EXPECT_EQ(call.env.at("KUBECONFIG"), kept.string());

    // A third finishes the installation through the same file.
    InstallRun resumed = run();
    ASSERT_EQ(resumed.answer(), json()) << resumed.log();
    EXPECT_EQ(resumed.metas().back().data.kubernetes_cluster, cluster);
    EXPECT_TRUE(std::filesystem::exists(kept));
    EXPECT_EQ(world_->tools().state()["releases"].size(), 2u);

    // The installation complete, the next run fetches the credentials again:
    // the file it keeps replaces the old one.
    InstallRun again = run();
    ASSERT_EQ(again.answer(), json()) << again.log();
    const auto replaced = again.metas().back().data.kubernetes_cluster;
    ASSERT_TRUE(replaced);
    EXPECT_THAT(kept_files(), ElementsAre(std::get<config::KubeconfigFile>(replaced->auth_method).path));
    EXPECT_FALSE(std::filesystem::exists(kept));
}

// A fault in one step: the exact failed event, the answer, the records, and a
// stored state from which the next run, once the fault is mended, finishes.
struct FaultCase {
    const char* name;
    InstallFault fault;
    // The failed event: its payload up to the error text, the error text, a
    // part of the detail.
    std::string failed_event_start;
    testing::Matcher<std::string> error;
    std::string detail_part;
    testing::Matcher<std::string> answer;
    std::vector<std::string> telemetry;
    std::vector<std::string> completed_before;
    // The rerun's progress before the modules.
    std::vector<std::string> rerun_start;
};

void PrintTo(const FaultCase& fault, std::ostream* out) { *out << fault.name; }

class FailingStep : public InstallEndToEnd, public testing::WithParamInterface<FaultCase> {};

TEST_P(FailingStep, ReportsItsFailureAndLeavesAResumableState) {
    const FaultCase& fault = GetParam();
    const auto& modules = world_->module_ids();
    world_->set_fault(fault.fault, true);
    InstallRun failed = run();
    const json answer = failed.answer();
    ASSERT_TRUE(answer.is_string()) << failed.log();
    EXPECT_THAT(answer.get<std::string>(), fault.answer);

    std::vector<std::string> failures;
    for (const std::string& payload : failed.payloads())
        if (payload.find(R"("status":"failed")") != std::string::npos) failures.push_back(payload);
    ASSERT_EQ(failures.size(), 1u) << failed.log();
    EXPECT_EQ(failures[0].substr(0, fault.failed_event_start.size()), fault.failed_event_start);
    const json event = json::parse(failures[0]);
    EXPECT_EQ(event.size(), 5u) << "no weight on a failed event";
    EXPECT_THAT(event["error"].get<std::string>(), fault.error);
    EXPECT_THAT(event["detail"].get<std::string>(), HasSubstr(fault.detail_part));
    EXPECT_LT(failures[0].find(R"("error":)"), failures[0].find(R"("detail":)"));
    EXPECT_EQ(failed.summary().back(), "failed " + event["id"].get<std::string>());
    EXPECT_THAT(failed.telemetry(), ElementsAreArray(fault.telemetry));

    const auto metas = failed.metas();
    ASSERT_FALSE(metas.empty());
    EXPECT_EQ(failed.saves().back()["op"], "mark_failed");
    EXPECT_EQ(metas.back().status, store::RunStatus::failed);
    EXPECT_EQ(hash_keys(metas.back()), fault.completed_before);

    world_->set_fault(fault.fault, false);
    InstallRun mended = run();
    ASSERT_EQ(mended.answer(), json()) << mended.log();
    EXPECT_THAT(mended.summary(), ElementsAreArray(joined(fault.rerun_start, module_progress(modules))));
    EXPECT_EQ(mended.metas().back().status, store::RunStatus::completed);
    EXPECT_EQ(world_->tools().state()["releases"].size(), 2u);
}

std::vector<std::string> pending(std::vector<std::string> ids, const std::vector<std::string>& modules) {
    for (const auto& module : modules) ids.push_back(module);
    for (auto& id : ids) id = "pending " + id;
    return ids;
}

std::vector<FaultCase> fault_cases() {
    using testing::AllOf;
    using testing::Eq;
    using testing::StartsWith;
    const std::string module = "00000000-0000-0000-0000-000000000001";
    const std::vector<std::string> modules = {module, "00000000-0000-0000-0000-000000000002"};
    const std::vector<std::string> from_scratch =
        joined(pending({"k8s", "kubeconfig"}, modules),
               std::vector<std::string>{"started k8s", "completed k8s", "started kubeconfig", "completed kubeconfig"});
    const std::string k8s_failed = R"({"id":"k8s","name":"Kubernetes Cluster Provisioning","status":"failed","error":)";
    const auto playbook_error =
        AllOf(StartsWith("Ansible playbook execution failed with exit code: Some(2). Check the "
                         "logs at "),
              HasSubstr("/state/ansible_work/provision-cluster-"), testing::EndsWith(".log for details."));
    return {
        {"MachineUnreachable",
         InstallFault::node_probe,
         k8s_failed,
         Eq("One or more nodes failed SSH validation"),
         "One or more nodes failed SSH validation",
         Eq("Failed to install: kubernetes provisioning: One or more nodes failed SSH validation"),
         {"vm skipped", "k8s failed +ms kubernetes_provisioning"},
         {},
         from_scratch},
        {"PlaybookFails",
         InstallFault::playbook,
         k8s_failed,
         playbook_error,
         "Ansible playbook execution failed",
         AllOf(StartsWith("Failed to install: kubernetes provisioning: Ansible playbook execution failed with exit "
                          "code: Some(2)."),
               testing::EndsWith(".log for details.")),
         {"vm skipped", "k8s failed +ms kubernetes_provisioning"},
         {},
         from_scratch},
        {"NoKubeconfigOnTheNode",
         InstallFault::remote_kubeconfig,
         R"({"id":"kubeconfig","name":"Kubernetes Credentials Setup","status":"failed","error":)",
         Eq("I/O error"),
         "Failed to fetch kubeconfig from remote node. Exit code: Some(1)",
         Eq("Failed to install: kubeconfig setup: I/O error"),
         {"vm skipped", "k8s completed +ms", "kubeconfig failed +ms kubeconfig_setup"},
         {"k8s"},
         joined(pending({"k8s", "kubeconfig"}, modules),
                std::vector<std::string>{"completed k8s", "started kubeconfig", "completed kubeconfig"})},
        // The module reports its own failure; the step gets no event of its own.
        {"HelmRefusesTheRelease",
         InstallFault::helm_deploy,
         R"({"id":")" + module + R"(","name":"Installing Module 1","status":"failed","error":)",
         Eq("Failed to deploy chart 'chart-1'"),
         "context deadline exceeded",
         Eq("Failed to install: product install: Failed to deploy chart 'chart-1'"),
         {"vm skipped", "k8s completed +ms", "kubeconfig completed +ms", "bundle failed +ms product_install"},
         {"k8s", "kubeconfig"},
         joined(pending({"k8s", "kubeconfig"}, modules),
                std::vector<std::string>{"completed k8s", "completed kubeconfig"})},
    };
}

INSTANTIATE_TEST_SUITE_P(Faults, FailingStep, testing::ValuesIn(fault_cases()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace installer_commons::engine

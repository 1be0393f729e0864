// The cluster installation step: its inventory (read back by the real
// ansible-inventory), extra variables, join token and fingerprint; runs
// against a stand-in ansible-playbook on PATH with the real ssh-agent (exit 0,
// exit 4, overrun); the command line and WSLENV through wsl.exe with a
// scripted runner; and the embedded playbook checked by the real
// ansible-playbook.

#include "commons/engine/kubernetes_provisioning/run_ansible_playbooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/base/os_error.h"
#include "commons/base/process.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/core/context.h"
#include "commons/engine/core/sequence.h"
#include "commons/engine/kubernetes_provisioning/embedded_playbook.h"
#include "commons/engine/kubernetes_provisioning/kubernetes_provisioning.h"
#include "commons/remote/ssh/ssh_manager.h"
#include "commons/remote/wsl/wsl_ssh_agent.h"
#include "tests/support/fake_process_runner.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/requirements.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

using config::test_support::ScopedEnv;
using installer_tests::FakeProcessRunner;
using installer_tests::read_file;
using installer_tests::write_file;
using store::ClusterCredentials;
using store::NodeCredentials;
using store::PrivateKey;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

// The key path is the same for each node and does not show up in the inventories expected below,
// because logins go through the agent's socket there and not through a key file per host.
NodeCredentials node(std::string host, std::uint16_t port, std::string user) {
    return {std::move(host), port, std::move(user), PrivateKey{"/keys/id"}};
}

// Takes the password as plain text so the cases below stay short. An empty user together with an
// empty password is how these tests spell anonymous access.
config::HarborCredentials harbor(std::string host, std::string user, std::string password) {
    return {std::move(host), std::move(user), base::SecretText(password)};
}

// std::getline drops the newline, and a newline at the very end adds no empty last entry: "a\nb\n"
// gives two lines. The tests that count arguments rely on this.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(WriteInventory, WritesConnectionSettingsAndOneLinePerNode) {
    auto text =
        write_inventory({.agent_socket = "/tmp/tmp.X1/agent.sock", .known_hosts_file = "/home/op/state/known_hosts"},
                        ClusterCredentials{{node("10.0.0.1", 22, "ubuntu"), node("cp-2.example", 2222, "admin")}, {}});
    ASSERT_TRUE(text) << text.error().message();
    // The whole text is compared, so blank lines and the order of sections count. Names are
    // numbered from 1 within each group, and [workers] is written even though there are none. The
    // known-hosts path sits in three layers of quoting: the outer single quotes of the inventory
    // value, the escaped single quotes for Ansible's own split, and the double quotes for ssh.
    EXPECT_EQ(*text,
              "[all:vars]\n"
              "ansible_connection=ssh\n"
              "ansible_ssh_common_args='-o StrictHostKeyChecking=accept-new -o "
              "UserKnownHostsFile=\\'\"/home/op/state/known_hosts\"\\' -o IdentityAgent=\"/tmp/tmp.X1/agent.sock\"'\n"
              "\n"
              "[masters]\n"
              "master-1 ansible_host=10.0.0.1 ansible_port=22 ansible_user=ubuntu\n"
              "master-2 ansible_host=cp-2.example ansible_port=2222 ansible_user=admin\n"
              "\n"
              "[workers]\n");
}

TEST(WriteInventory, RefusesValuesThatWouldChangeTheInventory) {
    InventorySettings settings{.agent_socket = "/tmp/a.sock", .known_hosts_file = "/s/known_hosts"};
    struct Case {
        NodeCredentials node;
        std::string reason;
    };
    // Each row breaks the inventory in its own way: a space would start another host variable, a
    // newline would open a new section, and a leading dash would be read by ssh as an option. An
    // empty user and port 0 are refused as well. The message shows the newline as the two
    // characters \n, so the reason stays on one line.
    for (const auto& [bad, reason] : std::initializer_list<Case>{
             {node("10.0.0.1 ansible_become_password=x", 22, "ubuntu"),
              "the address of worker-1 is not a host name or IP address: \"10.0.0.1 ansible_become_password=x\""},
             {node("10.0.0.1", 22, "root\n[all:vars]"),
              "the SSH user of worker-1 is not a valid user name: \"root\\n[all:vars]\""},
             {node("-oProxyCommand=x", 22, "ubuntu"),
              "the address of worker-1 is not a host name or IP address: \"-oProxyCommand=x\""},
             {node("10.0.0.1", 22, ""), "the SSH user of worker-1 is not a valid user name: \"\""},
             {node("10.0.0.1", 0, "ubuntu"), "the SSH port of worker-1 is 0"},
         }) {
        // The bad node is the only worker and there are no masters, which is why each reason names
        // worker-1.
        auto text = write_inventory(settings, ClusterCredentials{{}, {bad}});
        ASSERT_FALSE(text) << reason;
        EXPECT_EQ(text.error().message(), reason);
    }
    // A single quote in the socket path would end the inventory value early, and a double quote in
    // the known-hosts path would end the quoting meant for ssh. Both are refused even with an
    // empty node list, so the paths are checked independently of the nodes.
    EXPECT_FALSE(write_inventory({.agent_socket = "/tmp/a'b.sock", .known_hosts_file = "/s/k"}, {}));
    EXPECT_FALSE(write_inventory({.agent_socket = "/tmp/a.sock", .known_hosts_file = "/s/\"k"}, {}));
}

TEST(WriteInventory, AnsibleReadsTheInventoryAsWritten) {
    auto program = base::find_program("ansible-inventory");
    INSTALLER_REQUIRE(program, installer_tests::missing_program_message("ansible-inventory"));
    auto dir = base::TempDir::create_in_system_temp("inventory-test-");
    ASSERT_TRUE(dir);
    // These inputs are the hard ones to carry through: a folder name with a space, as Windows user
    // folders often have, and an IPv6 address, whose colons must not be taken for a port
    // separator.
    auto text = write_inventory(
        {.agent_socket = "/tmp/tmp.X1/agent.sock", .known_hosts_file = "/mnt/c/Users/Op Name/known_hosts"},
        ClusterCredentials{{node("10.0.0.1", 22, "ubuntu")}, {node("fd00::5", 2200, "core")}});
    ASSERT_TRUE(text);
    auto path = dir->path() / "hosts.ini";
    ASSERT_TRUE(base::write_file_atomically(path, *text));
    base::Command command;
    command.program = program->string();
    command.args = {"-i", path.string(), "--list"};
    // Ansible keeps its own files under ANSIBLE_HOME; pointing it into the temporary folder keeps
    // the test out of the user's home.
    command.env["ANSIBLE_HOME"] = (dir->path() / "ansible").string();
    command.time_limit = 60s;
    auto output = base::real_process_runner().run(command);
    ASSERT_TRUE(output && output->success()) << (output ? output->standard_error : output.error().message());
    auto listed = nlohmann::json::parse(output->standard_output);
    EXPECT_EQ(listed["masters"]["hosts"], nlohmann::json::array({"master-1"}));
    EXPECT_EQ(listed["workers"]["hosts"], nlohmann::json::array({"worker-1"}));
    // With --list, Ansible merges the [all:vars] settings into each host's entry under
    // _meta.hostvars, so the shared ssh arguments can be read from worker-1 along with its own
    // variables.
    const auto& worker = listed["_meta"]["hostvars"]["worker-1"];
    EXPECT_EQ(worker["ansible_host"], "fd00::5");
    // Compared as a number, because Ansible reads inventory values such as 2200 as Python literals
    // rather than as text.
    EXPECT_EQ(worker["ansible_port"], 2200);
    EXPECT_EQ(worker["ansible_user"], "core");
    // What Ansible then splits like a shell line: the path keeps its double
    // quotes for ssh, which would otherwise split it at the space.
    EXPECT_EQ(worker["ansible_ssh_common_args"],
              "-o StrictHostKeyChecking=accept-new -o UserKnownHostsFile='\"/mnt/c/Users/Op Name/known_hosts\"' "
              "-o IdentityAgent=\"/tmp/tmp.X1/agent.sock\"");
}

// The results are compared as exact strings, so the compact form and the order of the keys are
// part of what is checked, not just the values.
TEST(ExtraVariables, HoldTheRegistryAndTheInstallFlag) {
    struct Case {
        config::HarborCredentials harbor;
        std::string playbook;
        std::optional<bool> cloud_init;
        std::string expected;
    };
    std::vector<Case> cases;
    cases.push_back(
        {harbor("reg.example", "", ""), "provision-cluster", std::nullopt, R"({"harbor_url":"reg.example"})"});
    cases.push_back({harbor("reg.example", "robot", "pw"), "provision-cluster", std::nullopt,
                     R"({"harbor_url":"reg.example","harbor_username":"robot"})"});
    // A password alone is enough to count as credentials: harbor_username then appears with an
    // empty value. The flag false, meaning cloud-init does not install RKE2, turns into
    // install_rke2 true.
    cases.push_back({harbor("reg.example", "", "pw"), "provision-cluster", false,
                     R"({"harbor_url":"reg.example","harbor_username":"","install_rke2":true})"});
    // The apostrophe needs no escape in JSON and stays as it is here. Quoting for a shell is a
    // separate, later step, seen in the wsl.exe test below.
    cases.push_back(
        {harbor("reg'x", "", ""), "provision-cluster", true, R"({"harbor_url":"reg'x","install_rke2":false})"});
    // For any playbook name other than provision-cluster the flag is left out, even when its value
    // is known.
    cases.push_back({harbor("reg.example", "", ""), "other", true, R"({"harbor_url":"reg.example"})"});
    for (const auto& c : cases) EXPECT_EQ(extra_variables(c.harbor, c.playbook, c.cloud_init), c.expected);
}

// Covers the three states of the token file: missing, so a token is drawn and stored; present, so
// the same token comes back; and present with unusable text, so the call fails.
TEST(ClusterJoinToken, IsDrawnOnceAndKeptOwnerOnly) {
    auto dir = base::TempDir::create_in_system_temp("token-test-");
    ASSERT_TRUE(dir);
    auto first = cluster_join_token(dir->path());
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->size(), 48u);
    struct stat info {};
    ASSERT_EQ(::stat((dir->path() / "rke2-token").c_str(), &info), 0);
    // st_mode also holds the file type, so the mask keeps just the permission bits. 0600 means the
    // owner may read and write and nobody else may do either.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto again = cluster_join_token(dir->path());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->expose(), first->expose());

    auto other = base::TempDir::create_in_system_temp("token-test-");
    ASSERT_TRUE(other);
    // A second state directory gets its own token, which shows that the value is drawn and not
    // derived from something fixed. Two random tokens of 48 characters being equal by chance is
    // not a practical concern.
    EXPECT_NE(cluster_join_token(other->path())->expose(), first->expose());

    // A kept file whose text has not the form of a token makes the call fail. Its text is not
    // handed on to Ansible, and no fresh token is returned in its place, which an existing cluster
    // would not accept.
    ASSERT_TRUE(base::write_file_atomically(other->path() / "rke2-token", "not a token; rm -rf /\n"));
    auto broken = cluster_join_token(other->path());
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message(), HasSubstr("does not hold a cluster join token"));
}

TEST(RunAnsiblePlaybooks, DescribesItselfAndFingerprintsTheRegistryWithoutThePassword) {
    RunAnsiblePlaybooks step("provision-cluster", "---\n");
    EXPECT_EQ(step.name(), "Provision Kubernetes cluster (RKE2)");
    EXPECT_EQ(step.id(), "provision_kubernetes_cluster_rke2");
    EXPECT_EQ(step.required_tools(), std::vector<ToolRequirement>{ansible_requirement()});

    config::Config config;
    config.settings.harbor = config::HarborConfig{"reg.example", "robot", base::SecretText("one")};
    Context context(config, "/tmp/run-ansible-fingerprint");
    // The step reports itself as a single entry built from its id, its name and its estimated
    // duration; 1800 seconds is the same 30 minutes as the default time limit.
    EXPECT_EQ(
        step.steps(context),
        (std::vector<StepInfo>{{"provision_kubernetes_cluster_rke2", "Provision Kubernetes cluster (RKE2)", 1800}}));
    // One field changes at a time against this first fingerprint. The user name is set back to
    // robot before the URL changes, so the last comparison can differ only because of the URL; the
    // password stays changed, which must make no difference.
    auto original = step.fingerprint(context);
    context.config.settings.harbor->password = base::SecretText("two");
    EXPECT_EQ(step.fingerprint(context), original);
    context.config.settings.harbor->username = "robot2";
    EXPECT_NE(step.fingerprint(context), original);
    context.config.settings.harbor->username = "robot";
    context.config.settings.harbor->url = "reg2.example";
    EXPECT_NE(step.fingerprint(context), original);
}

TEST(KubernetesProvisioningSequence, HoldsTheThreeStepsInOrder) {
    auto sequence = make_kubernetes_provisioning_sequence();
    EXPECT_EQ(sequence->id(), "k8s");
    EXPECT_EQ(sequence->name(), "Kubernetes Cluster Provisioning");
    // The factory returns a general step, so the cast is needed to reach the children. On a
    // pointer, dynamic_cast gives null when the type does not match, and the assertion then ends
    // the test before the pointer is used.
    auto* as_sequence = dynamic_cast<Sequence*>(sequence.get());
    ASSERT_NE(as_sequence, nullptr);
    std::vector<std::pair<std::string, std::string>> children;
    for (const auto& child : as_sequence->children()) children.emplace_back(child->id(), std::string(child->name()));
    EXPECT_THAT(
        children,
        ElementsAre(std::pair<std::string, std::string>{"gather_cluster_credentials", "Gather cluster credentials"},
                    std::pair<std::string, std::string>{"validate_node_connectivity", "Validate node connectivity"},
                    std::pair<std::string, std::string>{"provision_kubernetes_cluster_rke2",
                                                        "Provision Kubernetes cluster (RKE2)"}));
    // The third child must be the playbook step itself, since the name and text it was built with
    // are not part of the general step interface.
    auto* playbook_step = dynamic_cast<const RunAnsiblePlaybooks*>(as_sequence->children()[2].get());
    ASSERT_NE(playbook_step, nullptr);
    EXPECT_EQ(playbook_step->playbook_name(), "provision-cluster");
    EXPECT_EQ(playbook_step->playbook(), embedded_playbook());
}

// A stand-in ansible-playbook first on PATH: it records its arguments and the
// variables it was given into its output folder (written in on the first
// line), prints to both streams, then exits with the code in the folder's
// file "exit" after sleeping the seconds in its file "sleep". (Nothing of the
// test's own environment reaches it: it gets what every child gets.)
constexpr std::string_view standin_script = R"sh(#!/bin/bash
printf '%s\n' "$@" > "$out/args"
printf '%s' "${SSH_AUTH_SOCK-unset}" > "$out/ssh_auth_sock"
printf '%s' "${HARBOR_PASSWORD-unset}" > "$out/harbor_password"
printf '%s' "${RKE2_TOKEN-unset}" > "$out/token"
cp "$2" "$out/inventory"
cp "$3" "$out/playbook"
echo $$ > "$out/pid"
echo "PLAY [all] from the stand-in"
echo "a warning from the stand-in" >&2
if [ -f "$out/sleep" ]; then sleep "$(cat "$out/sleep")"; fi
if [ -f "$out/exit" ]; then exit "$(cat "$out/exit")"; fi
exit 0
)sh";

// Runs the step for real up to the point where ansible-playbook starts, with a small script found
// first on PATH in its place. Tests steer the script by writing "exit" or "sleep" into out_ before
// execute, and read back from out_ what the script was given.
class RunAnsiblePlaybooksRun : public installer_tests::KeyFolderTest {
protected:
    RunAnsiblePlaybooksRun() : KeyFolderTest("run-ansible-test-") {}

    void SetUp() override {
        KeyFolderTest::SetUp();
        bin_ = dir_->path() / "bin";
        out_ = dir_->path() / "out";
        std::filesystem::create_directories(bin_);
        std::filesystem::create_directories(out_);
        // The script's own first line is cut off and replaced by the same shebang plus an
        // assignment of out, so the shebang stays on line one. The stream is a temporary that
        // closes at the end of this statement; the file is therefore complete, and no longer open
        // for writing, when it is made executable and run. Linux refuses to execute a file that is
        // still open for writing.
        std::ofstream(bin_ / "ansible-playbook") << "#!/bin/bash\nout='" << out_.string() << "'\n"
                                                 << standin_script.substr(standin_script.find('\n') + 1);
        ::chmod((bin_ / "ansible-playbook").c_str(), 0755);
        // The bin folder goes in front of the existing search path, so the lookup of
        // ansible-playbook finds the script first while bash, cat and ssh-agent are still found in
        // their usual places.
        path_.emplace("PATH", (bin_.string() + ":" + installer_tests::process_path()).c_str());
    }

    // Fills in what the earlier steps of the sequence would have left behind, so the playbook step
    // can run alone. Tests then remove or change one part of it to reach a particular failure.
    Context context(config::HarborConfig registry, base::Environment environment = {}) const {
        config::Config config;
        config.settings.ssh = config::SshConfig{"ubuntu", {}, {key_.private_key.string()}, std::nullopt};
        config.settings.harbor = std::move(registry);
        Context context(std::move(config), (dir_->path() / "state").string(), std::move(environment));
        // One master and one worker with differing ports and users, so that a mix-up between the
        // two nodes would show in the inventory.
        context.state.credentials =
            ClusterCredentials{{node("10.0.0.1", 22, "ubuntu")}, {node("10.0.0.2", 2200, "core")}};
        return context;
    }

    // The two listing helpers below throw if this folder does not exist, because the directory
    // iterator is used without an error code. Call them after execute, or after creating the
    // folder.
    std::filesystem::path work_dir() const { return dir_->path() / "state" / "ansible_work"; }

    // Entries of the work folder other than log files.
    std::vector<std::string> run_folders() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(work_dir())) {
            if (entry.path().extension() != ".log") names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The order of directory entries is not defined, so callers check that there is exactly one
    // log before they look at the first.
    std::vector<std::filesystem::path> log_files() const {
        std::vector<std::filesystem::path> logs;
        for (const auto& entry : std::filesystem::directory_iterator(work_dir())) {
            if (entry.path().extension() == ".log") logs.push_back(entry.path());
        }
        return logs;
    }

    std::filesystem::path bin_;
    std::filesystem::path out_;
    // Empty until SetUp knows the bin folder, and a member rather than a local so that the changed
    // PATH lasts through the test body.
    std::optional<ScopedEnv> path_;
};

TEST_F(RunAnsiblePlaybooksRun, RunsThePlaybookWithTheInventoryVariablesAndSecretsInTheEnvironment) {
    auto ctx = context(config::HarborConfig{"reg'istry.example:5000", "robot", base::SecretText("s3cret")});
    RunAnsiblePlaybooks step("provision-cluster", "- hosts: all\n", remote::wsl::WslRunner::native());
    // Must exist before execute starts, since it is what collects the log lines that the last two
    // checks count.
    base::log::CaptureSink logs;
    auto result = step.execute(ctx, {});
    ASSERT_TRUE(result) << result.error().chained_text();

    auto args = lines_of(read_file(out_ / "args"));
    // "$@" leaves out the program's own name, so the six entries are -i, the inventory, the
    // playbook, --extra-vars, its JSON and -v. The size is asserted first because the lines after
    // it index into the list.
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "-i");
    EXPECT_THAT(args[1], testing::EndsWith("/hosts.ini"));
    EXPECT_THAT(args[2], testing::EndsWith("/provision-cluster"));
    EXPECT_EQ(args[3], "--extra-vars");
    EXPECT_EQ(args[4], R"({"harbor_url":"reg'istry.example:5000","harbor_username":"robot"})");
    EXPECT_EQ(args[5], "-v");
    EXPECT_EQ(read_file(out_ / "playbook"), "- hosts: all\n");
    EXPECT_EQ(read_file(out_ / "harbor_password"), "s3cret");
    // The script writes the variable with printf '%s', which adds no newline, so this compares the
    // exact text that Ansible received with the text kept in the state directory.
    EXPECT_EQ(read_file(out_ / "token"), read_file(dir_->path() / "state" / "rke2-token"));

    // The socket's path is not known beforehand, so it is taken from what the program saw in its
    // environment. The inventory must name the same socket, or ssh would ask a different agent
    // than the one holding the key.
    auto socket = read_file(out_ / "ssh_auth_sock");
    auto inventory = read_file(out_ / "inventory");
    EXPECT_THAT(inventory, HasSubstr("-o IdentityAgent=\"" + socket + "\"'"));
    EXPECT_THAT(inventory, HasSubstr((dir_->path() / "state" / "known_hosts").string()));
    EXPECT_THAT(inventory, HasSubstr("worker-1 ansible_host=10.0.0.2 ansible_port=2200 ansible_user=core\n"));
    EXPECT_THAT(inventory, Not(HasSubstr("s3cret")));

    // The run folder is gone, the log holds what the program printed, and
    // the agent was stopped and forgotten.
    EXPECT_TRUE(run_folders().empty());
    auto logs_written = log_files();
    ASSERT_EQ(logs_written.size(), 1u);
    EXPECT_THAT(logs_written[0].filename().string(),
                testing::StartsWith("provision-cluster-ansible-work-provision-cluster"));
    // Both output streams end up in the one log, in the order in which they were printed.
    EXPECT_EQ(read_file(logs_written[0]), "PLAY [all] from the stand-in\na warning from the stand-in\n");
    EXPECT_TRUE(!ctx.wsl_agent || !ctx.wsl_agent->agent_pid());
    EXPECT_EQ(logs.matching("✓ Kubernetes cluster provisioning completed successfully!").size(), 1u);
    EXPECT_EQ(logs.matching("Using Harbor registry: reg'istry.example:5000 (username: robot)").size(), 1u);
}

TEST_F(RunAnsiblePlaybooksRun, AnonymousRegistryPassesNoPassword) {
    auto ctx = context(config::HarborConfig{"registry.example", "", {}});
    // The flag says that cloud-init already takes care of RKE2, so the playbook is expected to get
    // install_rke2 as false.
    ctx.state.rke2_cloud_init_enabled = true;
    RunAnsiblePlaybooks step("provision-cluster", "- hosts: all\n", remote::wsl::WslRunner::native());
    ASSERT_TRUE(step.execute(ctx, {}));
    // The script uses the shell form ${NAME-unset}, without a colon, which prints "unset" only
    // when the variable does not exist. An empty password variable would leave an empty file, so
    // this shows that the variable is not passed at all.
    EXPECT_EQ(read_file(out_ / "harbor_password"), "unset");
    EXPECT_EQ(lines_of(read_file(out_ / "args")).at(4), R"({"harbor_url":"registry.example","install_rke2":false})");
    EXPECT_EQ(read_file(out_ / "token").size(), 48u);
}

TEST_F(RunAnsiblePlaybooksRun, AFailedPlaybookNamesTheExitCodeAndTheLog) {
    write_file(out_ / "exit", "4");
    auto ctx = context(config::HarborConfig{"registry.example", "", {}});
    RunAnsiblePlaybooks step("provision-cluster", "- hosts: all\n", remote::wsl::WslRunner::native());
    auto result = step.execute(ctx, {});
    ASSERT_FALSE(result);
    auto logs_written = log_files();
    ASSERT_EQ(logs_written.size(), 1u);
    EXPECT_EQ(result.error().message(),
              "Ansible playbook execution failed with exit code: Some(4). Check the logs at " +
                  logs_written[0].string() + " for details.");
    // Cleaning up does not depend on success: the run folder goes and the agent stops here too,
    // while the log stays because the error message points to it.
    EXPECT_TRUE(run_folders().empty());
    EXPECT_TRUE(!ctx.wsl_agent || !ctx.wsl_agent->agent_pid());
}

TEST_F(RunAnsiblePlaybooksRun, AnOverrunEndsTheProgramAndCleansUp) {
    // Sixty seconds is far beyond the one-second limit given to the step, so the program cannot
    // finish by itself before the limit passes.
    write_file(out_ / "sleep", "60");
    auto ctx = context(config::HarborConfig{"registry.example", "", {}});
    RunAnsiblePlaybooks step("provision-cluster", "- hosts: all\n", remote::wsl::WslRunner::native(), 1s);
    base::log::CaptureSink logs;
    auto started = std::chrono::steady_clock::now();
    auto result = step.execute(ctx, {});
    // The bound lies well below the 60 seconds of sleep, so staying under it proves that the
    // program was ended and not waited for. It still leaves ample time on a slow machine for
    // starting the agent and for cleaning up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().message(),
        "Ansible playbook execution timed out after 30 minutes. This might indicate network issues or stuck tasks.");
    EXPECT_EQ(logs.matching("Ansible playbook execution timed out after 30 minutes!").size(), 1u);
    auto pid = std::stoi(read_file(out_ / "pid"));
    // Signal 0 is not delivered; kill only reports whether the process exists. An ended child that
    // nobody has waited for still counts as existing, so this also requires that the step has
    // collected it.
    EXPECT_NE(::kill(pid, 0), 0) << "the stand-in still runs";
    EXPECT_TRUE(run_folders().empty());
    EXPECT_EQ(log_files().size(), 1u);
}

TEST_F(RunAnsiblePlaybooksRun, FailsEarlyWithoutCredentialsRegistryOrAgent) {
    RunAnsiblePlaybooks step("provision-cluster", "- hosts: all\n", remote::wsl::WslRunner::native());
    auto ctx = context(config::HarborConfig{"registry.example", "", {}});
    // Without gathered nodes there is nothing to write into the inventory, so the step must fail
    // with its own message rather than run against an empty one.
    ctx.state.credentials.reset();
    EXPECT_EQ(step.execute(ctx, {}).error().message(), "Missing cluster credentials in context");

    // The configuration does name a registry here, but the environment variable overrides it. A
    // value of blanks counts as no host at all, so the step reports a missing configuration and
    // does not fall back to registry.example.
    auto no_registry =
        context(config::HarborConfig{"registry.example", "", {}}, base::Environment{{"INSTALLER_HARBOR_HOST", "  "}});
    EXPECT_EQ(step.execute(no_registry, {}).error().message(), "Missing Harbor configuration");
}

TEST_F(RunAnsiblePlaybooksRun, WithoutSshSettingsNoAgentStartsAndNothingRuns) {
    auto ctx = context(config::HarborConfig{"registry.example", "", {}});
    // The lambda runs at once: it changes a copy of the configuration and hands the copy over as a
    // whole. The message expected below shows that the change reaches SshManager, which then has
    // no key to offer the agent.
    ctx.use_config([&] {
        auto config = ctx.config;
        config.settings.ssh.reset();
        return config;
    }());
    auto result =
        RunAnsiblePlaybooks("provision-cluster", "- hosts: all\n", remote::wsl::WslRunner::native()).execute(ctx, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to start ssh-agent for Ansible: failed to connect: SshManager has no SSH identity configured");
    EXPECT_FALSE(std::filesystem::exists(out_ / "args"));
    EXPECT_TRUE(run_folders().empty());
}

// The operator reads one sentence in the step's row; the causes under the
// reason stay beneath it for the report rather than run on in the sentence.
TEST_F(RunAnsiblePlaybooksRun, AFailureReadsAsOneSentenceOverItsCauses) {
    auto ctx = context(config::HarborConfig{"registry.example", "", {}});
    // A folder where the record of an earlier run's playbook belongs.
    const auto record = work_dir() / "ansible-playbook.pid";
    // Also creates the state and work folders above it. Because the record is a folder, it cannot
    // be removed as a file: Linux answers unlink on a folder with EISDIR, which is the cause
    // expected below.
    std::filesystem::create_directories(record);
    auto result =
        RunAnsiblePlaybooks("provision-cluster", "- hosts: all\n", remote::wsl::WslRunner::native()).execute(ctx, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "Failed to end the playbook of an earlier run: Failed to remove '" + record.string() + "'");
    EXPECT_EQ(result.error().causes(), std::vector<std::string>{base::os_error_text(EISDIR)});
    // The helper lists whatever is not a log, so the record itself is the one entry expected. A
    // second name would mean that the step had prepared a run despite the failure.
    EXPECT_EQ(run_folders(), std::vector<std::string>{"ansible-playbook.pid"}) << "nothing else was started";
}

TEST_F(RunAnsiblePlaybooksRun, ThroughWslTheSecretsAreNamedInWslenv) {
    FakeProcessRunner runner;
    auto wsl = remote::wsl::WslRunner::through_wsl_exe(runner);
    // The scripted answers are used up in the order of the calls, so this order is part of the
    // test: known-hosts file, inventory, playbook, then the playbook run and the agent's stop.
    // Together they make the five calls counted below and put ansible-playbook at index 3.
    for (const char* converted :
         {"/mnt/c/state/known_hosts", "/mnt/c/state/run/hosts.ini", "/mnt/c/state/run/provision-cluster"}) {
        runner.answer_exit(0, std::string(converted) + "\n");
    }
    runner.answer_exit(0);  // ansible-playbook
    runner.answer_exit(0);  // the agent's stop

    // WSLENV already has an entry here, which the step must keep and extend rather than replace.
    auto ctx =
        context(config::HarborConfig{"reg'x", "robot", base::SecretText("pw")}, base::Environment{{"WSLENV", "A/p"}});
    if (!ctx.wsl_agent) ctx.wsl_agent = std::make_unique<remote::wsl::WslAgentSlot>();
    // With an agent already recorded, the step uses it and makes no call to start one. That is why
    // no answer for a start is scripted, and why the socket expected below is this one.
    ctx.wsl_agent->record(std::make_unique<remote::wsl::WslSshAgent>("/tmp/tmp.Q/agent.sock", 4242, wsl));
    RunAnsiblePlaybooks step("provision-cluster", "- hosts: all\n", wsl);
    auto result = step.execute(ctx, {});
    ASSERT_TRUE(result) << result.error().chained_text();

    auto calls = runner.calls();
    ASSERT_EQ(calls.size(), 5u);
    const auto& run = calls[3];
    EXPECT_EQ(run.program, "wsl.exe");
    // bash -lc takes the whole command as one string, so each argument is put in single quotes. An
    // apostrophe inside one closes the quotes, adds an escaped quote and opens them again: reg'x
    // becomes reg'\''x. The Linux paths are the converted ones from the scripted answers.
    EXPECT_THAT(run.args, ElementsAre("-e", "bash", "-lc",
                                      "'ansible-playbook' '-i' '/mnt/c/state/run/hosts.ini' "
                                      "'/mnt/c/state/run/provision-cluster' '--extra-vars' "
                                      "'{\"harbor_url\":\"reg'\\''x\",\"harbor_username\":\"robot\"}' '-v'"));
    // WSL hands a Windows variable on to Linux only when WSLENV names it. The list is separated by
    // colons and holds names, not values, so the secrets do not appear in it.
    EXPECT_EQ(run.env.at("WSLENV"), "A/p:HARBOR_PASSWORD:RKE2_TOKEN");
    EXPECT_EQ(run.env.at("SSH_AUTH_SOCK"), "/tmp/tmp.Q/agent.sock");
    // Secrets travel in a map of their own, apart from the ordinary variables, and keep their
    // secret type until this check exposes them.
    EXPECT_EQ(run.secret_env.at("HARBOR_PASSWORD").expose(), "pw");
    EXPECT_EQ(run.secret_env.at("RKE2_TOKEN").size(), 48u);
    EXPECT_EQ(run.time_limit, std::chrono::nanoseconds(30min));
    EXPECT_TRUE(!ctx.wsl_agent || !ctx.wsl_agent->agent_pid());
}

TEST_F(RunAnsiblePlaybooksRun, ThroughWslAnonymousAccessStillSharesTheToken) {
    FakeProcessRunner runner;
    auto wsl = remote::wsl::WslRunner::through_wsl_exe(runner);
    // The same answer serves for all three path conversions, because this test looks only at the
    // variables and not at the command line.
    for (int i = 0; i < 3; ++i) runner.answer_exit(0, "/mnt/c/x\n");
    runner.answer_exit(0);
    runner.answer_exit(0);
    auto ctx = context(config::HarborConfig{"registry.example", "", {}});
    if (!ctx.wsl_agent) ctx.wsl_agent = std::make_unique<remote::wsl::WslAgentSlot>();
    ctx.wsl_agent->record(std::make_unique<remote::wsl::WslSshAgent>("/tmp/tmp.Q/agent.sock", 4242, wsl));
    ASSERT_TRUE(RunAnsiblePlaybooks("provision-cluster", "- hosts: all\n", wsl).execute(ctx, {}));
    auto run = runner.calls().at(3);
    // There was no WSLENV to extend, so the token's name stands alone, without a leading colon.
    // The password is neither set nor named.
    EXPECT_EQ(run.env.at("WSLENV"), "RKE2_TOKEN");
    EXPECT_FALSE(run.secret_env.contains("HARBOR_PASSWORD"));
}

// The embedded playbook, checked by the real ansible-playbook.
class EmbeddedPlaybook : public testing::Test {
protected:
    // A failed assertion here leaves only SetUp, but GoogleTest then skips the test body, so
    // program_ and dir_ are filled whenever ansible() is called.
    void SetUp() override {
        program_ = base::find_program("ansible-playbook");
        INSTALLER_REQUIRE(program_, installer_tests::missing_program_message("ansible-playbook"));
        auto dir = base::TempDir::create_in_system_temp("playbook-test-");
        ASSERT_TRUE(dir);
        // Moved into the member because the folder has to last as long as the test that reads the
        // playbook from it.
        dir_.emplace(std::move(*dir));
        ASSERT_TRUE(base::write_file_atomically(dir_->path() / "provision-cluster", embedded_playbook()));
    }

    // The comma after localhost makes Ansible take the text as a list of hosts and not as the path
    // of an inventory file. Options come before the playbook's path. Colours are switched off so
    // that no escape codes get into the output that the tests split into task names.
    base::ProcessOutput ansible(std::vector<std::string> args) const {
        base::Command command;
        command.program = program_->string();
        command.args = {"-i", "localhost,"};
        command.args.insert(command.args.end(), args.begin(), args.end());
        command.args.push_back((dir_->path() / "provision-cluster").string());
        command.env["ANSIBLE_HOME"] = (dir_->path() / "ansible").string();
        command.env["ANSIBLE_NOCOLOR"] = "1";
        command.time_limit = 120s;
        auto output = base::real_process_runner().run(command);
        EXPECT_TRUE(output) << output.error().message();
        // A function that returns a value cannot use ASSERT, so after a failed start the test goes
        // on with an empty output.
        return output.value_or(base::ProcessOutput{});
    }

    std::optional<std::filesystem::path> program_;
    std::optional<base::TempDir> dir_;
};

TEST_F(EmbeddedPlaybook, PassesTheSyntaxCheck) {
    // Ansible parses the playbook and its tasks in this mode but runs none of them, so the test
    // machine is left as it was.
    auto output = ansible({"--syntax-check"});
    EXPECT_TRUE(output.success()) << output.standard_output << output.standard_error;
}

TEST_F(EmbeddedPlaybook, ListsItsTasksInOrder) {
    auto output = ansible({"--list-tasks"});
    ASSERT_TRUE(output.success()) << output.standard_error;
    std::vector<std::string> tasks;
    for (auto line : lines_of(output.standard_output)) {
        // "      Task name\tTAGS: []"
        if (!line.starts_with("      ")) continue;
        // Task lines are indented by six spaces and end in a tab and their tags: "      Install
        // helm\tTAGS: []" becomes "Install helm". The headings of the plays are indented less and
        // have been skipped above.
        line = line.substr(6);
        tasks.push_back(line.substr(0, line.find('\t')));
    }
    // The list is exact, so adding, renaming or moving a task means changing it here too. "Install
    // and start RKE2 server" appears twice on purpose: once for the first server and once for the
    // masters that join it.
    EXPECT_THAT(
        tasks,
        ElementsAre(
            "Install prerequisite packages", "Check if mergerfs is installed", "Remove apt version if exists",
            "Get Ubuntu version information", "Set mergerfs version", "Create a private download folder for mergerfs",
            "Download mergerfs deb package", "Check the mergerfs package against its published and pinned digests",
            "Install mergerfs package", "Create mergerfs configuration directories",
            "Create mergerfs configuration file", "Create mergerfs systemd service",
            "Enable and start mergerfs service", "Check for a blanket REJECT rule in the INPUT or FORWARD chain",
            "Open the host firewall for cluster and ingress traffic",
            "Check if RKE2 service for masters and workers is already running",
            "Read the join token of a running first server", "Choose the cluster join token",
            "Require a cluster join token", "Create RKE2 config directory",
            "Drop any address that this check has not confirmed", "Read the address seen for outbound traffic",
            "Keep the address when it is a public IPv4", "Create the probe page directory", "Create the probe page",
            "Install the probe service", "Start the probe service",
            "Wait until the probe page is listening on every interface", "Confirm the address routes to this node",
            "Remember the address for node-external-ip", "Create RKE2 config", "Install and start RKE2 server",
            "Wait for Kubernetes API", "Setup kubectl", "Create RKE2 config for joining masters",
            "Install and start RKE2 server", "Create RKE2 agent config", "Install and start RKE2 agent",
            "Add to sysctl.conf", "Check if registry config already", "Create RKE2 registries.yaml",
            "Restart RKE2 service to apply registry config", "Wait for RKE2 to come back up",
            "Check if Helm is already installed", "Install helm", "Verify Helm installation",
            "Show the installed Helm version", "Wait until worker nodes are registered",
            "Apply node-role.kubernetes.io/worker label", "Check if Longhorn is already installed",
            "Wait for cluster to be ready before preflight", "Create a private download folder for the Longhorn CLI",
            "Download Longhorn CLI tool", "Check the Longhorn CLI against its published and pinned digests",
            "Run Longhorn preflight check with proper kubeconfig", "Display preflight check results",
            "Wait for all nodes to be ready", "Add Longhorn Helm repository", "Install Longhorn with Helm",
            "Wait for Longhorn to be ready", "Show cluster info", "Display cluster info"));
}

TEST_F(EmbeddedPlaybook, TrustsNothingUnverified) {
    auto text = std::string(embedded_playbook());
    // This is a plain search through the text, so one of these strings inside a comment or a task
    // name of the playbook fails the test just as a real use would. "| sh\n" carries the newline
    // so that it matches only at the end of a line.
    for (std::string_view unsafe :
         {"StrictHostKeyChecking=no", "insecure_skip_verify", "| sh\n", "| sh -", "| bash", "get.rke2.io", "get-helm-3",
          "/tmp/mergerfs.deb", "/tmp/longhornctl", "validate_certs: false", "--insecure", "curl -k"}) {
        EXPECT_EQ(text.find(unsafe), std::string::npos) << unsafe;
    }
    // The cleanups of the address probe and of the download folders run
    // whatever happened before them (which also keeps them off the task list).
    for (std::string_view cleanup :
         {"- name: Stop the probe service", "- name: Remove the probe service and page",
          "- name: Reload systemd after removing the probe service", "- name: Clean up downloaded package",
          "- name: Remove the Longhorn CLI download folder"}) {
        EXPECT_THAT(text, HasSubstr(cleanup));
    }
}

}  // namespace
}  // namespace installer_commons::engine::kubernetes_provisioning

namespace installer_commons::engine::kubernetes_provisioning {
namespace {

// The real ansible-playbook logs into a throwaway sshd through the agent,
// verifying the host key that node validation recorded.
class RunAnsiblePlaybooksAgainstSshd : public installer_tests::KeyFolderTest {
protected:
    RunAnsiblePlaybooksAgainstSshd() : KeyFolderTest("ansible-sshd-test-") {}
};

TEST_F(RunAnsiblePlaybooksAgainstSshd, LogsInThroughTheAgentWithTheRecordedHostKey) {
    INSTALLER_REQUIRE_PROGRAM("ansible-playbook");
    ScopedEnv ansible_home("ANSIBLE_HOME", (dir_->path() / "ansible").c_str());
    // ssh's control sockets go into the test's own folder as well, away from those of the user
    // running the test.
    ScopedEnv control_path("ANSIBLE_SSH_CONTROL_PATH_DIR", (dir_->path() / "cp").c_str());
    // Every run makes a connection of its own, so the second one meets the
    // server's new key rather than a persisted connection to the old one.
    ScopedEnv ssh_args("ANSIBLE_SSH_ARGS", "-o ControlMaster=no");
    installer_tests::SshdOptions options;
    // An address in the loopback range, which Linux answers as a whole without setup, so the
    // server is reached without leaving the machine.
    options.address = "127.0.0.2";
    auto server = start_server(std::move(options));

    config::Config config;
    config.settings.ssh = config::SshConfig{server.user(), {}, {key_.private_key.string()}, std::nullopt};
    config.settings.harbor = config::HarborConfig{"registry.example", "", {}};
    config.infrastructure = config::K8sInstallation{
        config::KubernetesClusterConfig{{{"127.0.0.2", server.port(), std::nullopt, std::nullopt}}, {}}};
    Context context(std::move(config), (dir_->path() / "state").string());
    // The sequence is kept in a variable because children refers into it. Its first two steps run
    // in their normal order: the first gathers the nodes into the context, the second records the
    // host key. The third is left out, since the embedded playbook would change the machine; a
    // harmless one is run below instead.
    auto sequence = make_kubernetes_provisioning_sequence(remote::wsl::WslRunner::native());
    const auto& children = dynamic_cast<Sequence&>(*sequence).children();
    ASSERT_TRUE(children[0]->execute(context, {}));
    ASSERT_TRUE(children[1]->execute(context, {}));

    // The raw module sends the command over ssh as it stands and needs no Python on the node. Fact
    // gathering would need it, so it is turned off.
    constexpr std::string_view playbook =
        "- hosts: all\n"
        "  gather_facts: false\n"
        "  tasks:\n"
        "    - name: Say hello\n"
        "      ansible.builtin.raw: echo hello-from-the-node\n";
    auto result = RunAnsiblePlaybooks("check", playbook, remote::wsl::WslRunner::native()).execute(context, {});
    // Collected before the assertion so that a failed run shows Ansible's own output in the test
    // report.
    std::string log;
    for (const auto& entry : std::filesystem::directory_iterator(dir_->path() / "state" / "ansible_work")) {
        log += read_file(entry.path());
    }
    ASSERT_TRUE(result) << result.error().message() << "\n" << log;
    EXPECT_THAT(log, HasSubstr("hello-from-the-node"));
    // Ansible's closing summary counts the tasks per host; the playbook has one task and one host,
    // so ok=1 means that it ran.
    EXPECT_THAT(log, HasSubstr("ok=1"));

    // A machine whose host key changed is refused, not silently trusted.
    ASSERT_TRUE(server.restart_with_new_host_keys());
    // accept-new takes the key of a host not seen before but refuses one that differs from the
    // recorded key. ssh then fails to connect, Ansible counts the host as unreachable, and 4 is
    // its exit code for that.
    auto changed = RunAnsiblePlaybooks("check", playbook, remote::wsl::WslRunner::native()).execute(context, {});
    ASSERT_FALSE(changed);
    EXPECT_THAT(changed.error().message(), HasSubstr("Ansible playbook execution failed with exit code: Some(4)"));
}

}  // namespace
}  // namespace installer_commons::engine::kubernetes_provisioning

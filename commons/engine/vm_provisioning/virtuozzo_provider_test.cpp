// The Terraform run against a stand-in terraform on PATH that records its
// calls: the files it finds, the password's way in, the log, the clean-up,
// the failures of each step and the apply's time limit; and the reading of
// `all_vms`.

#include "commons/engine/vm_provisioning/virtuozzo_provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/core/context.h"
#include "commons/engine/store/file_store.h"
#include "commons/engine/vm_provisioning/provision_vms.h"
#include "commons/engine/vm_provisioning/terraform_files.h"
#include "tests/support/hostile_ssh_peer.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::vm_provisioning {
namespace {

using config::test_support::ScopedEnv;
using installer_tests::read_file;
using installer_tests::write_file;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;

constexpr std::string_view provisioner_target =
    "installer_commons::executors::tasks::vm_provisioning::providers::virtuozzo::provisioner";
constexpr std::string_view password = "s3cret-cloud-pass";

constexpr std::string_view standin_script = R"sh(
#!/bin/bash
# Stand-in for terraform's init, plan, apply and output: answers as the real
# program would for a run that succeeds, unless a control file in its own
# folder says otherwise, and records every call there.
here="$(cd "$(dirname "$0")" && pwd)"
step="$1"
{
  printf 'call %s | cwd %s | password %s | tfvars %s\n' "$*" "$PWD" "${TF_VAR_openstack_password-<unset>}" \
    "$([ -f terraform.tfvars ] && echo present || echo absent)"
} >> "$here/journal"
[ "$step" = output ] || echo "$step: progress on stdout"
echo "$step: progress on stderr" >&2
case "$step" in
  plan)
    cp terraform.tfvars "$here/seen.tfvars"
    echo "plan holding every variable" > tfplan
    ;;
  apply)
    if [ -f "$here/apply-hangs" ]; then
      sleep 300 &
      echo $! > "$here/sleeper.pid"
      sleep 300
    fi
    echo "resource" >> terraform.tfstate
    ;;
  output)
    [ -f "$here/output-flood" ] && head -c "$(cat "$here/output-flood")" /dev/zero | tr '\0' ' '
    [ -f "$here/output.json" ] && cat "$here/output.json"
    ;;
esac
[ -f "$here/exit-$step" ] && exit "$(cat "$here/exit-$step")"
exit 0
)sh";

constexpr std::string_view two_machines_output = R"({
  "all_vms": {"sensitive": false, "type": ["object", {}], "value": {
    "k8s-worker-0": {"ip": "10.0.0.12", "role": "worker"},
    "k8s-master-0": {"ip": "10.0.0.11", "role": "master"}}},
  "master_ips": {"value": ["10.0.0.11"]}
})";

// A state directory, a home folder holding the public key, and the stand-in
// first on PATH.
class VirtuozzoProviderTest : public testing::Test {
protected:
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("virtuozzo-provider-test-");
        ASSERT_TRUE(dir);
        dir_.emplace(std::move(*dir));
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(home());
        write_file(bin() / "terraform", standin_script.substr(1));
        ::chmod((bin() / "terraform").c_str(), 0755);
        write_file(home() / "id_ed25519.pub", "ssh-ed25519 AAAAC3Nza operator@desk\n");
        write_file(bin() / "output.json", two_machines_output);
        path_.emplace("PATH", (bin().string() + ":" + installer_tests::process_path()).c_str());
        home_env_.emplace("HOME", home().c_str());
    }

    std::filesystem::path bin() const { return dir_->path() / "bin"; }
    std::filesystem::path home() const { return dir_->path() / "home"; }
    std::filesystem::path state() const { return dir_->path() / "state"; }
    std::filesystem::path work_folder() const { return state() / terraform_work_folder; }

    VirtuozzoProvider provider(std::string_view cloud_password = password, TerraformLimits limits = {}) const {
        config::OpenStackConfig openstack;
        openstack.auth_url = "https://identity.example.test/v3";
        openstack.username = "operator";
        openstack.password = base::SecretText(cloud_password);
        openstack.domain_name = "Default";
        openstack.tenant_name = "platform";
        openstack.network_name = "private";
        config::SshConfig ssh{"ubuntu", {"~/id_ed25519.pub"}, {"~/id_ed25519"}, std::nullopt};
        return VirtuozzoProvider(state(), std::move(openstack), config::VMConfig{}, std::move(ssh),
                                 base::real_process_runner(), limits);
    }

    void control(std::string_view name, std::string_view content) const { write_file(bin() / name, content); }
    std::vector<std::string> journal() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(bin() / "journal"));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The log files of the state directory, one per run.
    std::vector<std::filesystem::path> log_files() const {
        std::vector<std::filesystem::path> logs;
        for (const auto& entry : std::filesystem::directory_iterator(state())) {
            if (entry.path().extension() == ".log") logs.push_back(entry.path());
        }
        return logs;
    }
    // Every file under the state directory that holds the text.
    std::vector<std::string> files_holding(std::string_view text) const {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(state())) {
            if (entry.is_regular_file() && read_file(entry.path()).find(text) != std::string::npos) {
                found.push_back(entry.path().string());
            }
        }
        return found;
    }

    std::optional<base::TempDir> dir_;
    std::optional<ScopedEnv> path_;
    std::optional<ScopedEnv> home_env_;
};

TEST_F(VirtuozzoProviderTest, ASuccessfulRunReadsTheMachinesAndLeavesNoSecretBehind) {
    base::log::CaptureSink logs;
    auto provider_ = provider();
    auto output = provider_.provision({});
    ASSERT_TRUE(output) << output.error().message();
    EXPECT_EQ(output->vms, (std::vector<store::ProvisionedVM>{{"k8s-master-0", "10.0.0.11", store::VMRole::master},
                                                              {"k8s-worker-0", "10.0.0.12", store::VMRole::worker}}));
    EXPECT_EQ(output->kube_api_address, std::nullopt);
    EXPECT_EQ(output->rke2_cloud_init_enabled, std::nullopt);

    // Every step in the work folder, the password in the environment, the
    // variables file there while Terraform runs.
    const auto folder = work_folder().string();
    auto call = [&](std::string_view args) {
        return fmt::format("call {} | cwd {} | password {} | tfvars present", args, folder, password);
    };
    EXPECT_THAT(journal(), ElementsAre(call("init"), call("plan -out=tfplan"), call("apply -auto-approve tfplan"),
                                       call("output -json")));
    // The key from the home folder, trimmed; everything but the password.
    EXPECT_EQ(read_file(bin() / "seen.tfvars"), tfvars_text(provider_.openstack_credentials(), config::VMConfig{},
                                                            "ssh-ed25519 AAAAC3Nza operator@desk"));

    // What stays: one log with everything Terraform printed, and the work
    // folder with Terraform's state, owner-only; the variables and plan files
    // are gone.
    auto logs_ = log_files();
    ASSERT_EQ(logs_.size(), 1u);
    EXPECT_THAT(logs_[0].filename().string(), testing::MatchesRegex("terraform-terraform-work-[A-Za-z0-9]{6}\\.log"));
    auto log_text = read_file(logs_[0]);
    for (auto step : {"init", "plan", "apply"}) {
        EXPECT_THAT(log_text, HasSubstr(std::string(step) + ": progress on stdout"));
    }
    EXPECT_THAT(log_text, HasSubstr("output: progress on stderr"));
    EXPECT_THAT(log_text, Not(HasSubstr("all_vms")));  // captured, not logged
    EXPECT_FALSE(std::filesystem::exists(work_folder() / "terraform.tfvars"));
    EXPECT_FALSE(std::filesystem::exists(work_folder() / "tfplan"));
    EXPECT_TRUE(std::filesystem::exists(work_folder() / "terraform.tfstate"));
    EXPECT_EQ(read_file(work_folder() / "main.tf"), main_tf);
    struct stat info {};
    ASSERT_EQ(::stat(work_folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    EXPECT_THAT(files_holding(password), testing::IsEmpty());
    for (const auto& record : logs.records()) EXPECT_THAT(record.text, Not(HasSubstr(password)));
    EXPECT_THAT(provider_.debug(), Not(HasSubstr(password)));
    EXPECT_THAT(provider_.debug(), testing::StartsWith("VirtuozzoProvider { work_dir: \""));

    auto texts = [&] {
        std::vector<std::string> lines;
        for (const auto& record : logs.records()) {
            if (record.target == provisioner_target) lines.push_back(record.text);
        }
        return lines;
    }();
    EXPECT_THAT(texts, testing::Contains("  password: ********"));
    EXPECT_THAT(texts, testing::Contains("  - k8s-master-0 (Master): 10.0.0.11"));
    EXPECT_EQ(texts.back(), "\u2713 Terraform VM provisioning completed successfully!");
}

TEST_F(VirtuozzoProviderTest, ALaterRunManagesTheSameTerraformState) {
    ASSERT_TRUE(provider().provision({}));
    control("exit-apply", "1");
    ASSERT_FALSE(provider().provision({}));
    std::filesystem::remove(bin() / "exit-apply");
    ASSERT_TRUE(provider().provision({}));
    // Each apply found the state the earlier ones left; one log per run.
    EXPECT_EQ(read_file(work_folder() / "terraform.tfstate"), "resource\nresource\nresource\n");
    EXPECT_EQ(log_files().size(), 3u);
}

TEST_F(VirtuozzoProviderTest, AFailingStepNamesTheLogAndStopsTheRun) {
    struct Case {
        std::string step;
        std::string error_start;
        std::string log_line_start;
        std::size_t calls;
    };
    const Case cases[] = {
        {"init", "Terraform init failed. See log: ", "Terraform init failed (exit Some(3)). See log: ", 1},
        {"plan", "Terraform plan failed. See log: ", "Terraform plan failed (exit Some(3)). See log: ", 2},
        {"apply", "Terraform apply failed. See log: ", "Terraform apply failed (exit Some(3)). See log: ", 3},
        {"output",
         "Failed to retrieve terraform outputs. See log: ", "Terraform output failed (exit Some(3)). See log: ", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::filesystem::remove(bin() / "journal");
        control("exit-" + c.step, "3");
        base::log::CaptureSink logs;
        auto output = provider().provision({});
        std::filesystem::remove(bin() / ("exit-" + c.step));
        ASSERT_FALSE(output);
        // The message names this run's log file.
        const auto& message = output.error().message();
        ASSERT_TRUE(message.starts_with(c.error_start)) << message;
        const std::filesystem::path log_path = message.substr(c.error_start.size());
        EXPECT_EQ(log_path.parent_path(), state());
        EXPECT_THAT(read_file(log_path), HasSubstr(c.step + ": progress on stderr"));
        EXPECT_THAT(logs.matching(c.log_line_start), testing::SizeIs(1));
        EXPECT_EQ(journal().size(), c.calls);
        EXPECT_FALSE(std::filesystem::exists(work_folder() / "terraform.tfvars"));
        EXPECT_FALSE(std::filesystem::exists(work_folder() / "tfplan"));
    }
}

// A terraform that prints without end costs a bounded capture, not its
// whole output.
TEST_F(VirtuozzoProviderTest, AFloodingOutputIsRefusedWithoutBeingKeptWhole) {
    control("output-flood", "536870912");
    installer_tests::PeakMemoryGrowth growth;
    auto output = provider().provision({});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message(),
              "Failed to parse terraform output JSON: the output is larger than 4194304 bytes");
    EXPECT_LT(growth.bytes(), 128 << 20);
}

TEST_F(VirtuozzoProviderTest, AnApplyPastItsLimitIsEndedWithEverythingItStarted) {
    control("apply-hangs", "");
    auto output = provider(password, TerraformLimits{.apply_time_limit = 1s}).provision({});
    ASSERT_FALSE(output);
    EXPECT_THAT(output.error().message(),
                testing::StartsWith("Terraform apply timed out after 15 minutes. This might indicate network issues or "
                                    "stuck operations. Please check OpenStack dashboard manually. Partial log: "));
    EXPECT_EQ(journal().size(), 3u);  // output never ran
    // The stand-in's own child went with it: nothing of the run is left to
    // write into the work folder.
    // The group was killed before the run answered; the kernel may take a
    // moment to finish the orphaned sleeper off.
    auto sleeper = read_file(bin() / "sleeper.pid");
    ASSERT_FALSE(sleeper.empty());
    auto ended = [&] {
        auto status = read_file("/proc/" + std::to_string(std::stoi(sleeper)) + "/stat");
        return status.empty() || status.find(") Z ") != std::string::npos;
    };
    for (int i = 0; i < 100 && !ended(); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(ended());
    EXPECT_FALSE(std::filesystem::exists(work_folder() / "terraform.tfvars"));
}

TEST_F(VirtuozzoProviderTest, MissingInputsFailBeforeTerraformRuns) {
    auto no_password = provider("").provision({});
    ASSERT_FALSE(no_password);
    EXPECT_EQ(no_password.error().message(),
              "OpenStack password is not set. Provide it via the `VIRTUOZZO_PASSWORD` environment variable (loaded "
              "from `.env` by the CLI on startup).");
    EXPECT_FALSE(std::filesystem::exists(state()));

    std::filesystem::remove(home() / "id_ed25519.pub");
    auto no_key = provider().provision({});
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error().message(), "SSH public key file not found: " + (home() / "id_ed25519.pub").string());
    EXPECT_EQ(log_files().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(work_folder() / "terraform.tfvars"));

    std::filesystem::create_directory(home() / "id_ed25519.pub");
    auto folder_key = provider().provision({});
    ASSERT_FALSE(folder_key);
    EXPECT_THAT(folder_key.error().message(), testing::StartsWith("Failed to read SSH public key: "));
    EXPECT_FALSE(std::filesystem::exists(bin() / "journal"));
}

TEST_F(VirtuozzoProviderTest, AKeyOfSeveralLinesReachesTheVariablesFileEscapedOnce) {
    write_file(home() / "id_ed25519.pub", "\n  first \"line\"\nsecond\\line\n\n");
    ASSERT_TRUE(provider().provision({}));
    EXPECT_THAT(read_file(bin() / "seen.tfvars"),
                HasSubstr("ssh_public_key       = \"first \\\"line\\\"\\nsecond\\\\line\"\n"));
}

TEST_F(VirtuozzoProviderTest, ProvisioningStoresTheMachinesAndNoFileHoldsThePassword) {
    config::FullInstall infrastructure;
    infrastructure.provider_credentials.virtuozzo = provider().openstack_credentials();
    config::Config config;
    config.settings.name = "platform";
    config.settings.env = "test";
    config.settings.ssh = config::SshConfig{"ubuntu", {"~/id_ed25519.pub"}, {"~/id_ed25519"}, std::nullopt};
    config.infrastructure = infrastructure;
    Context context(std::move(config), state().string());

    base::log::CaptureSink logs;
    auto result = ProvisionVms().execute(context, {});
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(context.state.vms,
              (std::vector<store::ProvisionedVM>{{"k8s-master-0", "10.0.0.11", store::VMRole::master},
                                                 {"k8s-worker-0", "10.0.0.12", store::VMRole::worker}}));
    ASSERT_TRUE(store::FileStore(state().string()).save(context.run_view()));
    EXPECT_TRUE(std::filesystem::exists(state() / "meta.yaml"));
    EXPECT_THAT(files_holding(password), testing::IsEmpty());
    for (const auto& record : logs.records()) EXPECT_THAT(record.text, Not(HasSubstr(password)));
}

TEST(ReadAllVms, ReadsMachinesByNameAndRefusesWhatItCannotUse) {
    auto vms = read_all_vms(two_machines_output);
    ASSERT_TRUE(vms);
    EXPECT_EQ((*vms)[0].name, "k8s-master-0");  // sorted, not in text order

    auto empty = read_all_vms(R"({"all_vms": {"value": {}}})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    struct Case {
        std::string json;
        std::string error;
    };
    const Case cases[] = {
        {R"({"all_vms": {"value": {"a": {"ip": "10.0.0.1", "role": "Master"}}}})", "Unknown VM role: Master"},
        {R"({"all_vms": {"value": {"a": {"role": "master"}}}})", "Missing IP for VM: a"},
        {R"({"all_vms": {"value": {"a": {"ip": 7, "role": "master"}}}})", "Missing IP for VM: a"},
        {R"({"all_vms": {"value": {"a": {"ip": "10.0.0.1"}}}})", "Missing role for VM: a"},
        {R"({"all_vms": {"value": {"a\nb": {"ip": "10.0.0.1"}}}})", "Missing role for VM: a\\nb"},
        {R"({"master_ips": {"value": []}})", "Missing 'all_vms' output in terraform output"},
        {R"({"all_vms": {"sensitive": false}})", "Missing 'all_vms' output in terraform output"},
        {R"([])", "Missing 'all_vms' output in terraform output"},
        {std::string(200, '[') + std::string(200, ']'),
         "Failed to parse terraform output JSON: nesting deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        auto result = read_all_vms(c.json);
        ASSERT_FALSE(result) << c.json;
        EXPECT_EQ(result.error().message(), c.error) << c.json;
    }
    auto broken = read_all_vms("{not json");
    ASSERT_FALSE(broken);
    EXPECT_THAT(broken.error().message(), testing::StartsWith("Failed to parse terraform output JSON: "));
}

}  // namespace
}  // namespace installer_commons::engine::vm_provisioning

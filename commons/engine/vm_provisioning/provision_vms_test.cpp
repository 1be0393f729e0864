// "Provision Virtual Machines" over a scripted provider: what it checks
// before a run, what it refuses at run time, and what it writes into the run
// data; and the "vm" step that holds it.

#include "commons/engine/vm_provisioning/provision_vms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/engine/core/context.h"
#include "commons/engine/vm_provisioning/virtuozzo_provider.h"
#include "commons/engine/vm_provisioning/vm_sequence.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::vm_provisioning {
namespace {

using config::ConfigError;
using config::ConfigErrorKind;
using testing::ElementsAre;

// The texts are written out again here instead of shared with the code, so a changed log target or
// message fails the tests.
constexpr std::string_view executor_target =
    "installer_commons::executors::tasks::vm_provisioning::executors::provision_vms";
constexpr std::string_view not_full_install =
    "Trying to execute VM provisioning, but infrastructure.type is not `full_install`";

// Answers what the test scripted and remembers what it was made from.
class ScriptedProvider final : public VmProvider {
public:
    explicit ScriptedProvider(base::Result<ProvisionOutput> answer) : answer_(std::move(answer)) {}
    std::string debug() const override { return "ScriptedProvider"; }
    std::string_view name() const override { return "Scripted Cloud"; }
    std::vector<ToolRequirement> required_tools() const override { return {}; }
    // Returns a copy, so answer_ stays intact, and pays no heed to the stop token.
    base::Result<ProvisionOutput> provision(std::stop_token) override { return answer_; }

private:
    base::Result<ProvisionOutput> answer_;
};

// Shared between a test and its executor's factory: the test sets answer, the factory fills in the
// rest. The default answer is a success without machines.
struct ProviderScript {
    base::Result<ProvisionOutput> answer = ProvisionOutput{};
    int made = 0;
    std::filesystem::path state_dir;
    config::FullInstall infrastructure;
};

// The factory holds a reference, so the script must outlive the executor; the tests declare it
// first. answer is read each time a provider is made, which lets a test change it between two runs
// of the same executor.
ProvisionVms executor_for(ProviderScript& script) {
    return ProvisionVms([&script](const std::filesystem::path& state_dir, const config::FullInstall& infrastructure,
                                  const config::SshConfig&) -> std::unique_ptr<VmProvider> {
        ++script.made;
        script.state_dir = state_dir;
        script.infrastructure = infrastructure;
        return std::make_unique<ScriptedProvider>(script.answer);
    });
}

class ProvisionVmsTest : public testing::Test {
protected:
    // A failed assertion here ends SetUp and GoogleTest then skips the test body, so the helpers
    // below can dereference dir_ unchecked. The key files must exist because validation of the SSH
    // settings reports a missing private key.
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("provision-vms-test-");
        ASSERT_TRUE(dir);
        dir_.emplace(std::move(*dir));
        installer_tests::write_file(dir_->path() / "id.pub", "ssh-ed25519 AAAA\n");
        installer_tests::write_file(dir_->path() / "id", "key\n");
    }

    config::SshConfig ssh() const {
        return {"ubuntu", {(dir_->path() / "id.pub").string()}, {(dir_->path() / "id").string()}, std::nullopt};
    }
    // An empty argument gives the configuration that validation rejects for its missing cloud
    // password. Apart from the single master the machine settings keep their defaults.
    static config::FullInstall full_install(std::string_view cloud_password = "cloud-pass") {
        config::FullInstall infrastructure;
        infrastructure.provider_credentials.virtuozzo.password = base::SecretText(cloud_password);
        infrastructure.vm_config.master_count = 1;
        return infrastructure;
    }
    // The state directory is only named here, not created; the scripted provider does not use it.
    Context context(std::optional<config::Infrastructure> infrastructure,
                    std::optional<config::SshConfig> ssh_settings) const {
        config::Config config;
        config.infrastructure = std::move(infrastructure);
        config.settings.ssh = std::move(ssh_settings);
        return Context(std::move(config), (dir_->path() / "state").string());
    }

    std::optional<base::TempDir> dir_;
};

TEST_F(ProvisionVmsTest, ValidationReportsTheFirstProblem) {
    ProviderScript script;
    auto executor = executor_for(script);
    // One defect at a time in otherwise good settings: a cleared user, then a private key path
    // with no file behind it.
    auto bad_user = ssh();
    bad_user.user.clear();
    auto missing_key = ssh();
    missing_key.private_key.path = (dir_->path() / "absent").string();
    struct Case {
        std::string name;
        std::optional<config::Infrastructure> infrastructure;
        std::optional<config::SshConfig> ssh;
        std::optional<std::vector<ConfigError>> problems;
    };
    // The first case has two problems, no SSH settings and no full_install, and expects only the
    // SSH one, which fixes the order. A cleared user gives the same error kind as settings that
    // are missing altogether, while the absent key is reported with its path.
    const Case cases[] = {
        {"no SSH settings before the infrastructure", config::K8sInstallation{}, std::nullopt,
         std::vector{ConfigError(ConfigErrorKind::missed_ssh_config)}},
        {"SSH settings' own problem", full_install(), bad_user,
         std::vector{ConfigError(ConfigErrorKind::missed_ssh_config)}},
        {"missing private key", full_install(), missing_key,
         std::vector{ConfigError::ssh_private_key_not_found(missing_key.private_key.path)}},
        {"no cloud password", full_install(""), ssh(),
         std::vector{ConfigError(ConfigErrorKind::missed_cloud_password)}},
        {"ready", full_install(), ssh(), std::nullopt},
    };
    for (const auto& c : cases) {
        // A sink per round, so one case's records cannot count for the next.
        base::log::CaptureSink logs;
        EXPECT_EQ(executor.validate(context(c.infrastructure, c.ssh), {}), c.problems) << c.name;
        EXPECT_TRUE(logs.matching(not_full_install).empty()) << c.name;
    }

    // The two ways of not being a full_install: another type and none at all. With good SSH
    // settings validation gets as far as this check, logs it once and reports it.
    for (auto infrastructure :
         {std::optional<config::Infrastructure>(config::K8sInstallation{}), std::optional<config::Infrastructure>()}) {
        base::log::CaptureSink logs;
        EXPECT_EQ(executor.validate(context(infrastructure, ssh()), {}),
                  std::vector{ConfigError(ConfigErrorKind::missed_vm_provisioning_config)});
        EXPECT_EQ(logs.records(),
                  (std::vector<base::log::Record>{
                      {base::log::Level::error, std::string(executor_target), std::string(not_full_install)}}));
    }
    // Validation works from the configuration and makes no provider.
    EXPECT_EQ(script.made, 0);
}

TEST_F(ProvisionVmsTest, RefusesToRunWithoutFullInstallOrSshSettings) {
    ProviderScript script;
    auto executor = executor_for(script);
    struct Case {
        std::optional<config::Infrastructure> infrastructure;
        std::optional<config::SshConfig> ssh;
        std::string error;
        std::string log_line;
    };
    // execute() looks at the infrastructure first, so the last case needs a full_install to reach
    // the SSH check.
    const Case cases[] = {
        {config::K8sInstallation{}, ssh(), "VM provisioning requires infrastructure.type == full_install",
         std::string(not_full_install)},
        {std::nullopt, ssh(), "VM provisioning requires infrastructure.type == full_install",
         std::string(not_full_install)},
        {full_install(), std::nullopt, "No SSH config found",
         "Trying to execute VM provisioning, but no SSH config found"},
    };
    for (const auto& c : cases) {
        base::log::CaptureSink logs;
        auto run = context(c.infrastructure, c.ssh);
        auto result = executor.execute(run, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), c.error);
        EXPECT_EQ(logs.matching(c.log_line).size(), 1u);
        // The run started from an empty state, so equality with State{} shows that the refusal
        // wrote nothing.
        EXPECT_EQ(run.state, store::State{});
    }
    EXPECT_EQ(script.made, 0);
}

TEST_F(ProvisionVmsTest, RecordsWhatTheProviderMade) {
    ProviderScript script;
    auto executor = executor_for(script);
    auto run = context(full_install(), ssh());
    // Values as an earlier run would leave them, set so that kept, replaced and cleared can be
    // told apart.
    run.state.kube_api_address = "10.0.0.1:6443";
    run.state.rke2_cloud_init_enabled = false;
    run.state.vms = std::vector<store::ProvisionedVM>{{"old", "10.9.9.9", store::VMRole::worker}};

    // Nothing made, nothing else reported: the list is replaced by an empty
    // one and the other members keep their values.
    base::log::CaptureSink logs;
    ASSERT_TRUE(executor.execute(run, {}));
    EXPECT_EQ(run.state.vms, std::vector<store::ProvisionedVM>{});
    EXPECT_EQ(run.state.kube_api_address, "10.0.0.1:6443");
    EXPECT_EQ(run.state.rke2_cloud_init_enabled, false);
    EXPECT_EQ(logs.matching("Provisioning VMs using Scripted Cloud...").size(), 1u);
    EXPECT_EQ(logs.matching("\u2713 Provisioned 0 VMs").size(), 1u);
    EXPECT_EQ(script.state_dir, dir_->path() / "state");
    // Equality with a freshly built full_install() shows that the factory was given the configured
    // settings.
    EXPECT_EQ(script.infrastructure, full_install());

    const std::vector<store::ProvisionedVM> made{{"k8s-master-0", "10.0.0.11", store::VMRole::master}};
    // All three members are filled now, so each must overwrite the value held so far, with the
    // flag turning from false to true.
    script.answer = ProvisionOutput{.vms = made, .kube_api_address = "10.0.0.11:6443", .rke2_cloud_init_enabled = true};
    ASSERT_TRUE(executor.execute(run, {}));
    EXPECT_EQ(run.state.vms, made);
    EXPECT_EQ(run.state.kube_api_address, "10.0.0.11:6443");
    EXPECT_EQ(run.state.rke2_cloud_init_enabled, true);

    // A failing provider's error comes back unchanged and the run data stays.
    const auto before = run.state;
    script.answer = base::fail("Terraform plan failed. See log: /state/terraform.log");
    auto failed = executor.execute(run, {});
    ASSERT_FALSE(failed);
    // Compared as a whole error, so added context would fail the test.
    EXPECT_EQ(failed.error(), base::Error("Terraform plan failed. See log: /state/terraform.log"));
    EXPECT_EQ(run.state, before);
}

TEST_F(ProvisionVmsTest, TheVmStepCreatesThenValidates) {
    auto sequence = make_vm_provisioning_sequence();
    EXPECT_EQ(sequence->id(), "vm");
    EXPECT_EQ(sequence->name(), "Provision Virtual Machines");
    std::vector<std::string> children;
    for (const auto& child : sequence->children()) children.push_back(child->id() + " " + std::string(child->name()));
    EXPECT_THAT(children, ElementsAre("provision_virtual_machines Provision Virtual Machines",
                                      "validate_provisioned_v_ms Validate provisioned VMs"));
    auto run = context(full_install(), ssh());  // one master, two workers
    // The step's weight is the sum of its children's: 300 from ProvisionVms and 45 from the
    // validation. A change of either estimate must be made here as well.
    EXPECT_EQ(sequence->steps(run), (std::vector<StepInfo>{{"vm", "Provision Virtual Machines", 300 + 45}}));
    EXPECT_TRUE(sequence->is_applicable(run));
    EXPECT_EQ(sequence->validate(run, {}), std::nullopt);
    // The creating child and the whole step depend on the same inputs, so both have to give the
    // same fingerprint.
    EXPECT_EQ(sequence->children()[0]->fingerprint(run), sequence->fingerprint(run));
    EXPECT_TRUE(sequence->required_tools().empty());
}

TEST(VirtuozzoProviderDebug, NamesItsFieldsAndHidesThePassword) {
    config::OpenStackConfig openstack;
    // A recognisable password, so that its absence from the debug text can be checked further
    // down.
    openstack.password = base::SecretText("hunter2-cloud");
    VirtuozzoProvider provider("/state", openstack, config::VMConfig{}, config::SshConfig{});
    auto debug = provider.debug();
    EXPECT_THAT(debug, testing::StartsWith("VirtuozzoProvider { work_dir: \"/state\", openstack_credentials: "));
    EXPECT_THAT(debug, testing::HasSubstr(", vm_config: "));
    EXPECT_THAT(debug, testing::HasSubstr(", ssh_config: "));
    EXPECT_THAT(debug, testing::Not(testing::HasSubstr("hunter2-cloud")));
    EXPECT_EQ(provider.name(), "Virtuozzo Cloud (OpenStack)");
    // Must stop the test on failure, as the next line reads element 0.
    ASSERT_EQ(provider.required_tools().size(), 1u);
    EXPECT_EQ(provider.required_tools()[0].source.location,
              "https://releases.hashicorp.com/terraform/1.12.0/terraform_1.12.0_windows_amd64.zip");
}

}  // namespace
}  // namespace installer_commons::engine::vm_provisioning

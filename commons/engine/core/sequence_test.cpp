#include "commons/engine/sequence.h"

#include <gtest/gtest.h>

#include "commons/base/log.h"
#include "commons/engine/context.h"
#include "commons/engine/kubernetes_provisioning/kubernetes_provisioning.h"
#include "commons/engine/vm_provisioning/vm_sequence.h"
#include "tests/support/fake_executor.h"

namespace installer_commons::engine {
namespace {

using installer_tests::FakeExecutor;
using installer_tests::FakeScript;
using installer_tests::Journal;

constexpr std::string_view sequence_target = "installer_commons::executors::combinators::sequence";

// A sequence with no rule of its own, for the behaviour every sequence shares.
class PlainSequence final : public Sequence {
public:
    using Sequence::Sequence;
    bool is_applicable(const Context&) const override { return true; }
    std::string fingerprint(const Context&) const override { return fingerprint_hex({}); }
};

class SequenceTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeScript> child(std::string name) {
        auto script = std::make_shared<FakeScript>();
        script->name = std::move(name);
        scripts.push_back(script);
        return script;
    }
    PlainSequence build() {
        Executors children;
        for (auto& script : scripts) children.push_back(std::make_unique<FakeExecutor>(script, journal));
        return PlainSequence("Stages", "stages", std::move(children));
    }

    std::shared_ptr<Journal> journal = std::make_shared<Journal>();
    std::vector<std::shared_ptr<FakeScript>> scripts;
    Context context{config::Config{}, "/tmp/sequence-test"};
};

TEST_F(SequenceTest, RunsApplicableChildrenInOrderAndOmitsTheOthers) {
    child("first");
    child("second")->applicable = false;
    child("third");
    auto sequence = build();
    base::log::CaptureSink logs;

    ASSERT_TRUE(sequence.execute(context, {}));

    EXPECT_EQ(journal->of("execute"), (std::vector<std::string>{"first", "third"}));
    std::vector<std::string> lines;
    for (const auto& record : logs.records()) {
        if (record.target != sequence_target) continue;
        EXPECT_EQ(record.level, base::log::Level::info);
        lines.push_back(record.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Executor: first started", "Executor: second omitted",
                                               "Executor: third started"}));
}

TEST_F(SequenceTest, AllChildrenInapplicableSucceedsWithOneOmittedLineEach) {
    child("first")->applicable = false;
    child("second")->applicable = false;
    auto sequence = build();
    base::log::CaptureSink logs;
    EXPECT_TRUE(sequence.execute(context, {}));
    EXPECT_TRUE(journal->of("execute").empty());
    EXPECT_EQ(logs.matching("omitted").size(), 2u);
}

TEST_F(SequenceTest, FirstFailureStopsItWithTheChildsErrorUnchanged) {
    child("first")->action = [](Context& run_context) -> base::Status {
        run_context.state.kube_api_address = "10.0.0.1";
        return {};
    };
    child("second")->action = [](Context&) -> base::Status {
        return std::unexpected(base::Error("no route").context("Node 10.0.0.2 unreachable"));
    };
    child("third");
    auto sequence = build();

    auto done = sequence.execute(context, {});

    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), base::Error("no route").context("Node 10.0.0.2 unreachable"));
    EXPECT_EQ(context.state.kube_api_address, "10.0.0.1");
    // The third child is not even asked whether it applies.
    for (const auto& entry : journal->entries()) EXPECT_FALSE(entry.starts_with("third")) << entry;
}

TEST_F(SequenceTest, ApplicabilityIsAskedJustBeforeEachChildRuns) {
    auto second = child("second");
    auto first = child("first");
    std::swap(scripts[0], scripts[1]);
    first->action = [second](Context&) -> base::Status {
        second->applicable = false;
        return {};
    };
    auto sequence = build();
    ASSERT_TRUE(sequence.execute(context, {}));
    EXPECT_EQ(journal->entries(),
              (std::vector<std::string>{"first: is_applicable", "first: execute", "second: is_applicable"}));
}

TEST_F(SequenceTest, CombinesTheChildrensReports) {
    auto first = child("first");
    first->duration = 900;
    first->tools = {kubectl_requirement()};
    first->problems = std::vector<config::ConfigError>{config::ConfigError(config::ConfigErrorKind::missed_ssh_config)};
    auto second = child("second");
    second->duration = 60;
    second->applicable = false;
    second->tools = {helm_requirement(), kubectl_requirement()};
    auto third = child("third");
    third->duration = 1800;
    third->problems =
        std::vector<config::ConfigError>{config::ConfigError(config::ConfigErrorKind::missed_harbor_config)};
    auto sequence = build();

    EXPECT_EQ(sequence.estimated_duration(context), 2700u);
    EXPECT_EQ(sequence.steps(context), (std::vector<StepInfo>{{"stages", "Stages", 2700}}));
    EXPECT_EQ(sequence.required_tools(),
              (std::vector<ToolRequirement>{kubectl_requirement(), helm_requirement(), kubectl_requirement()}));
    auto problems = sequence.validate(context);
    ASSERT_TRUE(problems);
    ASSERT_EQ(problems->size(), 2u);
    EXPECT_EQ((*problems)[0].kind, config::ConfigErrorKind::missed_ssh_config);
    EXPECT_EQ((*problems)[1].kind, config::ConfigErrorKind::missed_harbor_config);
    EXPECT_FALSE(sequence.reports_own_progress());
}

TEST_F(SequenceTest, NothingToReportIsAbsentAndNothingApplicableWeighsZero) {
    child("first")->applicable = false;
    child("second")->applicable = false;
    auto sequence = build();
    EXPECT_EQ(sequence.validate(context), std::nullopt);
    EXPECT_EQ(sequence.estimated_duration(context), 0u);
    EXPECT_EQ(PlainSequence("Empty", "empty", {}).validate(context), std::nullopt);
}

config::Infrastructure full_install_infrastructure() {
    config::FullInstall install;
    install.vm_config.master_count = 1;
    install.vm_config.worker_count = 2;
    return install;
}

config::Infrastructure existing_nodes() { return config::K8sInstallation{}; }

TEST(ProvisioningSequences, NamesAndIds) {
    vm_provisioning::VmProvisioningSequence vm({});
    kubernetes_provisioning::KubernetesProvisioningSequence k8s({});
    EXPECT_EQ(vm.name(), "Provision Virtual Machines");
    EXPECT_EQ(vm.id(), "vm");
    EXPECT_EQ(k8s.name(), "Kubernetes Cluster Provisioning");
    EXPECT_EQ(k8s.id(), "k8s");
}

TEST(ProvisioningSequences, Applicability) {
    struct Case {
        const char* what;
        std::optional<config::Infrastructure> infrastructure;
        bool vms_recorded;
        bool cluster_recorded;
        bool vm_applies;
        bool k8s_applies;
    };
    const Case cases[] = {
        {"no infrastructure", std::nullopt, false, false, false, false},
        {"machines to create", full_install_infrastructure(), false, false, true, true},
        {"machines recorded (even none)", full_install_infrastructure(), true, false, false, true},
        {"existing nodes", existing_nodes(), false, false, false, true},
        {"cluster recorded", existing_nodes(), false, true, false, false},
    };
    vm_provisioning::VmProvisioningSequence vm({});
    kubernetes_provisioning::KubernetesProvisioningSequence k8s({});
    for (const auto& c : cases) {
        config::Config config;
        config.infrastructure = c.infrastructure;
        Context context(std::move(config), "/tmp/sequence-test");
        if (c.vms_recorded) context.state.vms = std::vector<store::ProvisionedVM>{};
        if (c.cluster_recorded) context.state.kubernetes_cluster = config::KubernetesCluster{};
        EXPECT_EQ(vm.is_applicable(context), c.vm_applies) << c.what;
        EXPECT_EQ(k8s.is_applicable(context), c.k8s_applies) << c.what;
    }
}

TEST(ProvisioningSequences, FingerprintsOfAbsentSections) {
    Context context(config::Config{}, "/tmp/sequence-test");
    // SHA-256 of eight and of sixteen zero bytes: one or two absent options.
    EXPECT_EQ(kubernetes_provisioning::KubernetesProvisioningSequence({}).fingerprint(context),
              "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    EXPECT_EQ(vm_provisioning::VmProvisioningSequence({}).fingerprint(context),
              "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");
}

TEST(ProvisioningSequences, KeyPassphraseChangesOnlyTheVmFingerprint) {
    config::Config config;
    config.infrastructure = full_install_infrastructure();
    config.settings.ssh = config::SshConfig{"ubuntu", {"C:\\keys\\id.pub"}, {"C:\\keys\\id"}, std::nullopt};
    Context before(config, "/tmp/sequence-test");
    config.settings.ssh->private_key_password = base::SecretText("secret");
    Context after(config, "/tmp/sequence-test");

    vm_provisioning::VmProvisioningSequence vm({});
    kubernetes_provisioning::KubernetesProvisioningSequence k8s({});
    EXPECT_NE(vm.fingerprint(before), vm.fingerprint(after));
    EXPECT_EQ(k8s.fingerprint(before), k8s.fingerprint(after));
}

}  // namespace
}  // namespace installer_commons::engine

// The two provisioning steps as the installer strings them together: their
// names, the areas their failures count against, when each applies and what
// their fingerprints cover.

#include <gtest/gtest.h>

#include "commons/engine/core/context.h"
#include "commons/engine/core/error.h"
#include "commons/engine/kubernetes_provisioning/kubernetes_provisioning.h"
#include "commons/engine/vm_provisioning/vm_sequence.h"

namespace installer_commons::engine {
namespace {

// from_executor is given just the sequence's name and the error, so the kind follows from the
// name. Renaming a sequence without adapting that lookup would put its failures in another area.
TEST(ProvisioningSequences, FailuresCountAgainstTheirArea) {
    vm_provisioning::VmProvisioningSequence vm({});
    kubernetes_provisioning::KubernetesProvisioningSequence kubernetes({});
    EXPECT_EQ(InstallerError::from_executor(vm.name(), base::Error("failed")).kind(),
              InstallerErrorKind::vm_provisioning);
    EXPECT_EQ(InstallerError::from_executor(kubernetes.name(), base::Error("failed")).kind(),
              InstallerErrorKind::kubernetes_provisioning);
}

// One master and two workers: a setup whose machines have still to be created.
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

// The machine step applies only when machines are to be created and none are recorded. The cluster
// step needs some infrastructure and no recorded cluster, whether or not machines are recorded.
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
    // One instance of each serves all cases, as the answer must depend on the context alone.
    vm_provisioning::VmProvisioningSequence vm({});
    kubernetes_provisioning::KubernetesProvisioningSequence k8s({});
    for (const auto& c : cases) {
        config::Config config;
        config.infrastructure = c.infrastructure;
        Context context(std::move(config), "/tmp/sequence-test");
        // The list is empty but present, and presence is what counts: a recorded result without
        // machines still keeps the step from running again.
        if (c.vms_recorded) context.state.vms = std::vector<store::ProvisionedVM>{};
        if (c.cluster_recorded) context.state.kubernetes_cluster = config::KubernetesCluster{};
        EXPECT_EQ(vm.is_applicable(context), c.vm_applies) << c.what;
        EXPECT_EQ(k8s.is_applicable(context), c.k8s_applies) << c.what;
    }
}

// Fixed digests make any change to the bytes being hashed visible, even one that would leave equal
// inputs equal.
TEST(ProvisioningSequences, FingerprintsOfAbsentSections) {
    Context context(config::Config{}, "/tmp/sequence-test");
    // SHA-256 of eight and of sixteen zero bytes: one or two absent options.
    EXPECT_EQ(kubernetes_provisioning::KubernetesProvisioningSequence({}).fingerprint(context),
              "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    // Two absent options at eight bytes each make the sixteen; the cluster step covers one.
    EXPECT_EQ(vm_provisioning::VmProvisioningSequence({}).fingerprint(context),
              "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");
}

// The two contexts differ in the passphrase alone, so any difference between fingerprints comes
// from it.
TEST(ProvisioningSequences, KeyPassphraseChangesOnlyTheVmFingerprint) {
    config::Config config;
    config.infrastructure = full_install_infrastructure();
    config.settings.ssh = config::SshConfig{"ubuntu", {"C:\\keys\\id.pub"}, {"C:\\keys\\id"}, std::nullopt};
    // Has to be built before the passphrase is set, or both contexts would describe the same
    // configuration.
    Context before(config, "/tmp/sequence-test");
    config.settings.ssh->private_key_password = base::SecretText("secret");
    Context after(config, "/tmp/sequence-test");

    vm_provisioning::VmProvisioningSequence vm({});
    kubernetes_provisioning::KubernetesProvisioningSequence k8s({});
    // A new passphrase must make the machine step look changed, while the cluster step's
    // fingerprint stays the same.
    EXPECT_NE(vm.fingerprint(before), vm.fingerprint(after));
    EXPECT_EQ(k8s.fingerprint(before), k8s.fingerprint(after));
}

}  // namespace
}  // namespace installer_commons::engine

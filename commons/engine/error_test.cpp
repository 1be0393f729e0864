#include "commons/engine/error.h"

#include <gtest/gtest.h>

#include <set>

namespace installer_commons::engine {
namespace {

using Kind = InstallerErrorKind;

base::Error two_causes() {
    return base::Error("exit status 1").context("terraform apply failed").context("Provisioning failed");
}

TEST(InstallerError, ExecutorTitleChoosesTheKind) {
    const std::pair<std::string_view, Kind> cases[] = {
        {"Provision Virtual Machines", Kind::VmProvisioning},
        {"Validate provisioned VMs", Kind::VmProvisioning},
        {"Kubernetes Cluster Provisioning", Kind::KubernetesProvisioning},
        {"Gather cluster credentials", Kind::KubernetesProvisioning},
        {"Validate node connectivity", Kind::KubernetesProvisioning},
        {"Provision Kubernetes cluster (RKE2)", Kind::KubernetesProvisioning},
        {"Pre-flight Kubernetes capability checks", Kind::KubernetesProvisioning},
        {"Kubernetes Credentials Setup", Kind::KubeconfigSetup},
        {"CertManager", Kind::CertManager},
        {"NamespaceLabelEnsurer", Kind::CertManager},
        {"Bundle", Kind::ProductInstall},
        {"kubernetes credentials setup", Kind::ProductInstall},
        {"Provision Virtual Machines ", Kind::ProductInstall},
        {"", Kind::ProductInstall},
    };
    for (const auto& [title, kind] : cases) {
        auto error = InstallerError::from_executor(title, two_causes());
        EXPECT_EQ(error.kind(), kind) << title;
        ASSERT_NE(error.error(), nullptr);
        EXPECT_EQ(*error.error(), two_causes()) << "the error is carried unchanged";
    }
}

TEST(InstallerError, DisplayIsThePrefixOverTheShortForm) {
    const std::pair<Kind, std::string> cases[] = {
        {Kind::MissingConfiguration, "missing configuration: Provisioning failed"},
        {Kind::VmProvisioning, "vm provisioning: Provisioning failed"},
        {Kind::KubernetesProvisioning, "kubernetes provisioning: Provisioning failed"},
        {Kind::KubeconfigSetup, "kubeconfig setup: Provisioning failed"},
        {Kind::CertManager, "cert-manager: Provisioning failed"},
        {Kind::ProductInstall, "product install: Provisioning failed"},
        {Kind::StateStore, "state store: Provisioning failed"},
    };
    for (const auto& [kind, text] : cases) EXPECT_EQ(to_string(InstallerError(kind, two_causes())), text);
}

TEST(InstallerError, ConfigurationShowsTheDebugFormOfTheConfigError) {
    InstallerError missing_key(config::ConfigError::ssh_private_key_not_found(R"(C:\keys\id)"));
    EXPECT_EQ(missing_key.kind(), Kind::Configuration);
    EXPECT_EQ(missing_key.error(), nullptr);
    EXPECT_EQ(to_string(missing_key), R"(configuration error: SshPrivateKeyNotFound("C:\\keys\\id"))");
    EXPECT_EQ(to_string(InstallerError(config::ConfigError(config::ConfigErrorKind::MissedHarborConfig))),
              "configuration error: MissedHarborConfig");
}

TEST(InstallerError, EveryKindHasItsOwnCategory) {
    const std::pair<Kind, std::string_view> cases[] = {
        {Kind::MissingConfiguration, "missing_configuration"},
        {Kind::Configuration, "configuration"},
        {Kind::VmProvisioning, "vm_provisioning"},
        {Kind::KubernetesProvisioning, "kubernetes_provisioning"},
        {Kind::KubeconfigSetup, "kubeconfig_setup"},
        {Kind::CertManager, "cert_manager"},
        {Kind::ProductInstall, "product_install"},
        {Kind::StateStore, "state_store"},
    };
    std::set<std::string_view> names;
    for (const auto& [kind, name] : cases) {
        EXPECT_EQ(category(kind), name);
        names.insert(category(kind));
    }
    EXPECT_EQ(names.size(), 8u);
}

}  // namespace
}  // namespace installer_commons::engine

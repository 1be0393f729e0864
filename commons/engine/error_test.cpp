/*
 * Checks how an installer error is classified, printed and categorised. One shared cause chain is
 * run through from_executor and through the constructor, so the tests can compare the kind, the
 * carried error and the text against fixed tables. Configuration errors take another route: they
 * are built from a ConfigError and expose no base error.
 */
#include "commons/engine/error.h"

#include <gtest/gtest.h>

#include <set>

namespace installer_commons::engine {
namespace {

using Kind = InstallerErrorKind;

// The last context added is the outermost, so "Provisioning failed" is the text a short form
// shows, with the other two as its causes.
base::Error two_causes() {
    return base::Error("exit status 1").context("terraform apply failed").context("Provisioning failed");
}

TEST(InstallerError, ExecutorTitleChoosesTheKind) {
    // Titles match exactly: the lower-case "kubernetes credentials setup", the title with a
    // trailing space and the empty title fall through to product_install.
    const std::pair<std::string_view, Kind> cases[] = {
        {"Provision Virtual Machines", Kind::vm_provisioning},
        {"Validate provisioned VMs", Kind::vm_provisioning},
        {"Kubernetes Cluster Provisioning", Kind::kubernetes_provisioning},
        {"Gather cluster credentials", Kind::kubernetes_provisioning},
        {"Validate node connectivity", Kind::kubernetes_provisioning},
        {"Provision Kubernetes cluster (RKE2)", Kind::kubernetes_provisioning},
        {"Pre-flight Kubernetes capability checks", Kind::kubernetes_provisioning},
        {"Kubernetes Credentials Setup", Kind::kubeconfig_setup},
        {"CertManager", Kind::cert_manager},
        {"NamespaceLabelEnsurer", Kind::cert_manager},
        {"Bundle", Kind::product_install},
        {"kubernetes credentials setup", Kind::product_install},
        {"Provision Virtual Machines ", Kind::product_install},
        {"", Kind::product_install},
    };
    for (const auto& [title, kind] : cases) {
        auto error = InstallerError::from_executor(title, two_causes());
        EXPECT_EQ(error.kind(), kind) << title;
        // This has to be an ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(error.error(), nullptr);
        EXPECT_EQ(*error.error(), two_causes()) << "the error is carried unchanged";
    }
}

TEST(InstallerError, DisplayIsThePrefixOverTheShortForm) {
    const std::pair<Kind, std::string> cases[] = {
        {Kind::missing_configuration, "missing configuration: Provisioning failed"},
        {Kind::vm_provisioning, "vm provisioning: Provisioning failed"},
        {Kind::kubernetes_provisioning, "kubernetes provisioning: Provisioning failed"},
        {Kind::kubeconfig_setup, "kubeconfig setup: Provisioning failed"},
        {Kind::cert_manager, "cert-manager: Provisioning failed"},
        {Kind::product_install, "product install: Provisioning failed"},
        {Kind::state_store, "state store: Provisioning failed"},
    };
    // Only the outermost text follows the prefix; "terraform apply failed" and "exit status 1"
    // must not appear.
    for (const auto& [kind, text] : cases) EXPECT_EQ(to_string(InstallerError(kind, two_causes())), text);
}

TEST(InstallerError, ConfigurationShowsTheDebugFormOfTheConfigError) {
    InstallerError missing_key(config::ConfigError::ssh_private_key_not_found(R"(C:\keys\id)"));
    EXPECT_EQ(missing_key.kind(), Kind::configuration);
    EXPECT_EQ(missing_key.error(), nullptr);
    // The debug form quotes the path and doubles each backslash, so C:\keys\id prints as
    // C:\\keys\\id.
    EXPECT_EQ(to_string(missing_key), R"(configuration error: SshPrivateKeyNotFound("C:\\keys\\id"))");
    EXPECT_EQ(to_string(InstallerError(config::ConfigError(config::ConfigErrorKind::missed_harbor_config))),
              "configuration error: MissedHarborConfig");
}

TEST(InstallerError, EveryKindHasItsOwnCategory) {
    const std::pair<Kind, std::string_view> cases[] = {
        {Kind::missing_configuration, "missing_configuration"},
        {Kind::configuration, "configuration"},
        {Kind::vm_provisioning, "vm_provisioning"},
        {Kind::kubernetes_provisioning, "kubernetes_provisioning"},
        {Kind::kubeconfig_setup, "kubeconfig_setup"},
        {Kind::cert_manager, "cert_manager"},
        {Kind::product_install, "product_install"},
        {Kind::state_store, "state_store"},
    };
    // The set collapses equal names, so a size of 8 proves that no two of the rows share a
    // category. A new kind needs its own row here.
    std::set<std::string_view> names;
    for (const auto& [kind, name] : cases) {
        EXPECT_EQ(category(kind), name);
        names.insert(category(kind));
    }
    EXPECT_EQ(names.size(), 8u);
}

}  // namespace
}  // namespace installer_commons::engine

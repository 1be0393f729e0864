/*
 * Checks the path from an executor title to a kind, and from a kind with its payload to display
 * text and category name. Most cases share one error with two causes, which lets them tell the
 * short form from the full chain. Loops over a list of kinds also prove that prefixes and
 * categories are distinct.
 */
#include "commons/engine/core/error.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>

namespace installer_commons::engine {
namespace {

using Kind = InstallerErrorKind;

// Kept by hand: a new kind must be added here, or the distinctness tests below will not cover it.
constexpr Kind every_kind[] = {
    Kind::missing_configuration, Kind::configuration, Kind::vm_provisioning, Kind::kubernetes_provisioning,
    Kind::kubeconfig_setup,      Kind::cert_manager,  Kind::product_install, Kind::state_store,
};

// Contexts wrap from the inside out, so the last one, "Provisioning failed", is the short form and
// the other two texts are causes.
base::Error two_causes() {
    return base::Error("exit status 1").context("terraform apply failed").context("Provisioning failed");
}

TEST(InstallerError, TitlesMatchWholeAndCaseByCaseElseTheFailureIsAProductInstall) {
    // A failing task inside a sequence and the setup steps have areas of their own.
    EXPECT_EQ(InstallerError::from_executor("Validate provisioned VMs", two_causes()).kind(), Kind::vm_provisioning);
    EXPECT_EQ(InstallerError::from_executor("Kubernetes Credentials Setup", two_causes()).kind(),
              Kind::kubeconfig_setup);
    EXPECT_EQ(InstallerError::from_executor("CertManager", two_causes()).kind(), Kind::cert_manager);

    // Near misses: an unlisted title, wrong case, a trailing space, a leading space, a mere
    // beginning of a title, and nothing at all.
    for (std::string_view title : {"Bundle", "kubernetes credentials setup", "Provision Virtual Machines ",
                                   " CertManager", "Provision Virtual", ""}) {
        auto error = InstallerError::from_executor(title, two_causes());
        EXPECT_EQ(error.kind(), Kind::product_install) << '"' << title << '"';
    }
}

TEST(InstallerError, CarriesTheErrorUnchanged) {
    // One title found in the table and one that is not, so that both return paths are shown to
    // pass the error on.
    for (std::string_view title : {"Provision Virtual Machines", "Bundle"}) {
        auto error = InstallerError::from_executor(title, two_causes());
        ASSERT_NE(error.error(), nullptr);
        EXPECT_EQ(*error.error(), two_causes());
        EXPECT_EQ(error.config_error(), nullptr);
    }
}

TEST(InstallerError, DisplayNamesTheAreaOverTheShortFormWithoutCauses) {
    EXPECT_EQ(to_string(InstallerError(Kind::vm_provisioning, two_causes())), "vm provisioning: Provisioning failed");
    EXPECT_EQ(to_string(InstallerError(Kind::cert_manager, two_causes())), "cert-manager: Provisioning failed");

    // Every area reads differently, and none repeats the causes.
    std::set<std::string> prefixes;
    for (Kind kind : every_kind) {
        auto text = to_string(InstallerError(kind, two_causes()));
        // Must hold before the cut below, which would otherwise subtract past the start of a
        // shorter text. The configuration kind carries a general error here and so shows its short
        // form as well.
        ASSERT_TRUE(text.ends_with(": Provisioning failed")) << text;
        EXPECT_EQ(text.find("terraform apply failed"), std::string::npos) << text;
        // Keeps the part before the message: "vm provisioning: Provisioning failed" has 36
        // characters, less 19 leaves the 17 of "vm provisioning: ".
        prefixes.insert(text.substr(0, text.size() - std::string_view("Provisioning failed").size()));
    }
    EXPECT_EQ(prefixes.size(), std::size(every_kind));
}

TEST(InstallerError, ConfigurationShowsTheDebugFormOfTheConfigError) {
    InstallerError missing_key(config::ConfigError::ssh_private_key_not_found(R"(C:\keys\id)"));
    EXPECT_EQ(missing_key.kind(), Kind::configuration);
    EXPECT_EQ(missing_key.error(), nullptr);
    ASSERT_NE(missing_key.config_error(), nullptr);
    // The debug form quotes its argument and escapes it, so each backslash of the path appears
    // doubled.
    EXPECT_EQ(to_string(missing_key), R"(configuration error: SshPrivateKeyNotFound("C:\\keys\\id"))");
    // A kind without an argument shows its bare name, with no parentheses.
    EXPECT_EQ(to_string(InstallerError(config::ConfigError(config::ConfigErrorKind::missed_harbor_config))),
              "configuration error: MissedHarborConfig");
}

TEST(InstallerError, CategoriesAreDistinctSnakeCaseNames) {
    // Telemetry counts failures by these names, so they must tell the areas
    // apart and stay plain identifiers.
    std::set<std::string_view> names;
    for (Kind kind : every_kind) {
        auto name = category(kind);
        ASSERT_FALSE(name.empty());
        // The cast is needed because islower is undefined for negative char values.
        for (char c : name) EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || c == '_') << name;
        names.insert(name);
    }
    // A set drops duplicates, so equal sizes mean that no two kinds share a name.
    EXPECT_EQ(names.size(), std::size(every_kind));
    EXPECT_EQ(category(Kind::configuration), "configuration");
    EXPECT_EQ(category(Kind::kubernetes_provisioning), "kubernetes_provisioning");
}

}  // namespace
}  // namespace installer_commons::engine

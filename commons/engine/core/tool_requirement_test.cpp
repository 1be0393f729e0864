/*
 * Compares the tool records with their literal contents and tries the template filling on its own.
 * The expected locations are written out in full, so a changed version, platform or template shows
 * up here and has to be changed in both places.
 */
#include "commons/engine/core/tool_requirement.h"

#include <gtest/gtest.h>

namespace installer_commons::engine {
namespace {

TEST(ToolRequirement, DownloadLocationsAreFilledForWindowsAmd64) {
    auto helm = helm_requirement();
    EXPECT_EQ(helm.name, "helm");
    EXPECT_EQ(helm.source.kind, ToolSource::Kind::zip_archive);
    EXPECT_EQ(helm.source.location, "https://get.helm.sh/helm-v4.0.0-windows-amd64.zip");
    EXPECT_EQ(helm.version_args, (std::vector<std::string>{"version", "--short"}));
    EXPECT_EQ(helm.version, "4.0.0");

    auto kubectl = kubectl_requirement();
    EXPECT_EQ(kubectl.source.kind, ToolSource::Kind::executable);
    EXPECT_EQ(kubectl.source.location, "https://dl.k8s.io/release/v1.32.0/bin/windows/amd64/kubectl");
    EXPECT_EQ(kubectl.version_args, (std::vector<std::string>{"version", "--client"}));
    EXPECT_EQ(kubectl.version, "1.32.0");

    auto terraform = terraform_requirement();
    EXPECT_EQ(terraform.source.kind, ToolSource::Kind::zip_archive);
    EXPECT_EQ(terraform.source.location,
              "https://releases.hashicorp.com/terraform/1.12.0/terraform_1.12.0_windows_amd64.zip");
    EXPECT_EQ(terraform.version_args, std::vector<std::string>{"version"});

    // A brace left in a location would mean a placeholder that the filling does not know, such as
    // a misspelled one.
    for (const auto& requirement : {helm, kubectl, terraform}) {
        EXPECT_EQ(requirement.source.location.find_first_of("{}"), std::string::npos) << requirement.name;
    }
}

TEST(ToolRequirement, TemplateFillsEveryOccurrence) {
    // The two adjacent placeholders at the end become 1.2 and 1.2, read together as 1.21.2. They
    // show that the search does not skip a placeholder that directly follows an inserted value.
    EXPECT_EQ(fill_location_template("{version}/{os}-{architecture}/{version}{version}", "1.2", "linux", "arm64"),
              "1.2/linux-arm64/1.21.2");
}

TEST(ToolRequirement, AnsibleInstallCommandPassesTheScriptAsOneWord) {
    auto ansible = ansible_requirement();
    EXPECT_EQ(ansible.name, "wsl.exe");
    EXPECT_EQ(ansible.source.kind, ToolSource::Kind::install_command);
    EXPECT_EQ(ansible.source.location, R"(wsl.exe -e bash -lc "pipx install --include-deps ansible")");
    // The last element holds a space and must stay one element, since bash takes only one word as
    // the script.
    EXPECT_EQ(ansible.version_args, (std::vector<std::string>{"-e", "bash", "-lc", "ansible --version"}));
    EXPECT_FALSE(ansible.version.has_value());
}

}  // namespace
}  // namespace installer_commons::engine

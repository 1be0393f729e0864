/*
 * Builds the fixed records of the tools that executors declare. Three of them name a release to
 * download and go through a shared helper that fills the version and the target platform into a
 * location template. The Ansible record holds a command line instead and is put together directly.
 */
#include "commons/engine/core/tool_requirement.h"

#include <utility>

namespace installer_commons::engine {
namespace {

// The machines the installer runs on.
constexpr std::string_view target_os = "windows";
// Goes into the download paths as written, so it must match the spelling the download hosts use.
constexpr std::string_view target_architecture = "amd64";

// The search resumes behind the inserted value, so a value that contains the placeholder is not
// expanded again. The placeholder must not be empty, or the loop would not end.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    for (std::size_t at = text.find(placeholder); at != std::string::npos;
         at = text.find(placeholder, at + value.size())) {
        text.replace(at, placeholder.size(), value);
    }
}

ToolRequirement downloadable(ToolSource::Kind kind, std::string_view location_template, std::string name,
                             std::vector<std::string> version_args, std::string version) {
    // Filled in before the record is built, because the version is moved into the record there.
    std::string location = fill_location_template(location_template, version, target_os, target_architecture);
    return ToolRequirement{
        .source = ToolSource{.kind = kind, .location = std::move(location)},
        .name = std::move(name),
        .version_args = std::move(version_args),
        .version = std::move(version),
    };
}

}  // namespace

std::string fill_location_template(std::string_view location_template, std::string_view version, std::string_view os,
                                   std::string_view architecture) {
    std::string location(location_template);
    replace_all(location, "{version}", version);
    replace_all(location, "{os}", os);
    replace_all(location, "{architecture}", architecture);
    return location;
}

ToolRequirement helm_requirement() {
    // The "v" belongs to the template and the version is given bare, so 4.0.0 yields
    // helm-v4.0.0-windows-amd64.zip.
    return downloadable(ToolSource::Kind::zip_archive, "https://get.helm.sh/helm-v{version}-{os}-{architecture}.zip",
                        "helm", {"version", "--short"}, "4.0.0");
}

ToolRequirement kubectl_requirement() {
    return downloadable(ToolSource::Kind::executable,
                        "https://dl.k8s.io/release/v{version}/bin/{os}/{architecture}/kubectl", "kubectl",
                        {"version", "--client"}, "1.32.0");
}

ToolRequirement terraform_requirement() {
    // The version occurs twice in this location, as directory and in the file name.
    return downloadable(
        ToolSource::Kind::zip_archive,
        "https://releases.hashicorp.com/terraform/{version}/terraform_{version}_{os}_{architecture}.zip", "terraform",
        {"version"}, "1.12.0");
}

// The arguments are separate words, so "ansible --version" needs no inner quotes to reach bash as
// one script.
ToolRequirement ansible_requirement() {
    // `bash -lc` takes only the word after it as the script, so the script is
    // one quoted word. Double quotes, because a Windows command line groups
    // words only by double quotes (cmd, PowerShell and a POSIX shell all
    // accept this form).
    return ToolRequirement{
        .source = ToolSource{.kind = ToolSource::Kind::install_command,
                             .location = R"(wsl.exe -e bash -lc "pipx install --include-deps ansible")"},
        .name = "wsl.exe",
        .version_args = {"-e", "bash", "-lc", "ansible --version"},
        .version = std::nullopt,
    };
}

}  // namespace installer_commons::engine

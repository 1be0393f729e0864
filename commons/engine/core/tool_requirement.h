#pragma once
// External programs an executor declares it needs. Information only: nothing
// in the program downloads, installs or version-checks a tool from these
// records; each task looks its program up when it runs and fails with its own
// message when it is missing.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::engine {

// How a matching release of a tool is obtained.
struct ToolSource {
    enum class Kind {
        zip_archive,      // download location of a zip archive holding the executable
        executable,       // download location of the executable itself
        install_command,  // a command line that installs the tool
    };
    Kind kind;
    std::string location;

    friend bool operator==(const ToolSource&, const ToolSource&) = default;
};

struct ToolRequirement {
    ToolSource source;
    std::string name;                       // the executable the task runs
    std::vector<std::string> version_args;  // make the executable print its version
    std::optional<std::string> version;     // absent: any version will do

    friend bool operator==(const ToolRequirement&, const ToolRequirement&) = default;
};

// Replaces every "{version}", "{os}" and "{architecture}" of a download
// location template.
std::string fill_location_template(std::string_view location_template, std::string_view version, std::string_view os,
                                   std::string_view architecture);

ToolRequirement helm_requirement();
// Shared by the module deployment and the credentials setup.
ToolRequirement kubectl_requirement();
ToolRequirement terraform_requirement();
// Ansible inside WSL, for the cluster installation.
ToolRequirement ansible_requirement();

}  // namespace installer_commons::engine

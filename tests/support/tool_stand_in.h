#pragma once
// Stand-ins for the helm and kubectl programs, which cannot be installed
// here: tool_stand_in.py installed under the real names in a temporary folder
// that is put first on PATH while the fixture lives. Every run is recorded
// (arguments, standard input, the environment variables that matter, its
// process id, and the kubeconfig file as it was during the run); answers come
// from a scenario's rules and, for helm, a small model of repositories,
// charts and releases that install and upgrade change.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/files.h"

namespace installer_tests {

struct ToolCall {
    std::string program;  // "helm" or "kubectl"
    std::vector<std::string> args;
    std::string standard_input;
    // KUBECONFIG, the installer's password variables, when set.
    std::map<std::string, std::string> env;
    int pid = 0;
    // The content of the KUBECONFIG file while the run went on; none when
    // there was no such file.
    std::optional<std::string> kubeconfig_text;
    // The last "--values" file of the run, as it was during the run.
    std::optional<std::string> values_file_text;
    int values_file_mode = 0;
};

class ToolStandIns {
public:
    ToolStandIns();
    ~ToolStandIns();
    ToolStandIns(const ToolStandIns&) = delete;
    ToolStandIns& operator=(const ToolStandIns&) = delete;

    // Replaces the scenario and forgets the model's changes (not the calls).
    // Keys: "repositories" [{name, url}], "charts" ["repo/chart@version"],
    // "releases" {"namespace/name": {status, version, values, chart}},
    // "rules" [{program, args, stdout, stderr, exit, hang, times}].
    void set_scenario(const nlohmann::json& scenario);
    // The helm model as the runs left it.
    nlohmann::json state() const;

    std::vector<ToolCall> calls() const;
    // Calls whose arguments, after "--kube-context <context>" or
    // "--context <context>", start with these.
    std::vector<ToolCall> calls_starting(const std::vector<std::string>& prefix) const;
    void clear_calls();

    const std::filesystem::path& folder() const { return dir_.path(); }
    std::filesystem::path bin() const { return dir_.path() / "bin"; }

private:
    installer_commons::base::TempDir dir_;
    std::optional<std::string> saved_path_;
};

// The arguments after a leading context flag and its value.
std::vector<std::string> without_context(const std::vector<std::string>& args);

}  // namespace installer_tests

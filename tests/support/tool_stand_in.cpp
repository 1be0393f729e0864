/*
 * Puts replacements for helm and kubectl first on PATH and talks to them through files in a
 * temporary folder: scenario.json goes in, state.json and calls.jsonl are read back. Nothing is
 * cached, so each query reads the files as they are at that moment. PATH belongs to the whole
 * process, so fixtures whose lifetimes overlap have to end in reverse order of their creation.
 */
#include "tests/support/tool_stand_in.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/test_files.h"

namespace installer_tests {
namespace {

// The wrappers open the script at this path on each run instead of holding a copy, so it has to
// stay there while tests run.
const std::filesystem::path stand_in_script = std::filesystem::path(INSTALLER_TEST_SUPPORT_DIR) / "tool_stand_in.py";

// A JSON string is also a valid Python literal: a"b becomes "a\"b", so quotes and backslashes in a
// path cannot break the generated script.
std::string python_string(const std::string& text) { return nlohmann::json(text).dump(); }

// The wrapper is a Python script itself, which runs the stand-in in its own
// process: a test's installation runs helm dozens of times, and a shell
// before each Python cost a process more a run. Python skips its site
// module (-S): the stand-in needs the standard library only.
void install_wrapper(const std::filesystem::path& bin, const std::string& program,
                     const std::filesystem::path& state_folder) {
    auto wrapper = bin / program;
    write_file(wrapper, "#!/usr/bin/python3 -S\nimport os, sys\nos.environ['STAND_IN_DIR'] = " +
                            python_string(state_folder.string()) + "\nsys.argv[1:1] = [" + python_string(program) +
                            "]\nwith open(" + python_string(stand_in_script.string()) +
                            ", encoding='utf-8') as script:\n    code = compile(script.read(), script.name, 'exec')\n"
                            "exec(code)\n");
    ::chmod(wrapper.c_str(), 0755);
}

// The keys read with at() must be present, and a missing one throws. A null "kubeconfig" or
// "values_file" is how a record says there was no such file, and leaves the optional empty.
ToolCall read_call(const nlohmann::json& line) {
    ToolCall call;
    call.program = line.at("program").get<std::string>();
    call.args = line.at("args").get<std::vector<std::string>>();
    call.standard_input = line.at("stdin").get<std::string>();
    call.env = line.at("env").get<std::map<std::string, std::string>>();
    call.pid = line.at("pid").get<int>();
    if (const auto& text = line.at("kubeconfig"); text.is_string()) call.kubeconfig_text = text.get<std::string>();
    if (const auto& file = line.at("values_file"); file.is_object()) {
        call.values_file_text = file.at("text").get<std::string>();
        call.values_file_mode = file.at("mode").get<int>();
    }
    return call;
}

}  // namespace

// {"--context", "a", "get", "pods"} becomes {"get", "pods"}. A flag further back, or one joined to
// its value by "=", is left alone.
std::vector<std::string> without_context(const std::vector<std::string>& args) {
    if (args.size() >= 2 && (args[0] == "--kube-context" || args[0] == "--context"))
        return {args.begin() + 2, args.end()};
    return args;
}

ToolStandIns::ToolStandIns()
    : dir_(installer_commons::base::TempDir::create_in_system_temp("tool-stand-ins-").value()) {
    // The folder has to exist before the wrappers are written, as opening a file for writing does
    // not create its parent.
    std::filesystem::create_directory(bin());
    install_wrapper(bin(), "helm", folder());
    install_wrapper(bin(), "kubectl", folder());
    set_scenario(nlohmann::json::object());
    // An unset PATH stays an empty optional, so that the destructor unsets it again instead of
    // leaving it set to an empty text.
    if (const char* path = std::getenv("PATH")) saved_path_ = path;
    ::setenv("PATH", (bin().string() + ":" + saved_path_.value_or("/usr/bin:/bin")).c_str(), 1);
}

ToolStandIns::~ToolStandIns() {
    if (saved_path_) ::setenv("PATH", saved_path_->c_str(), 1);
    else ::unsetenv("PATH");
}

void ToolStandIns::set_scenario(const nlohmann::json& scenario) {
    write_file(folder() / "scenario.json", scenario.dump());
    // Without state.json, state() falls back to the scenario, so removing it is what resets the
    // model. Removing a file that is not there is no error.
    std::filesystem::remove(folder() / "state.json");
}

nlohmann::json ToolStandIns::state() const {
    auto text = read_file(folder() / "state.json");
    if (text.empty()) return nlohmann::json::parse(read_file(folder() / "scenario.json"));
    return nlohmann::json::parse(text);
}

std::vector<ToolCall> ToolStandIns::calls() const {
    std::vector<ToolCall> calls;
    std::istringstream lines(read_file(folder() / "calls.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) calls.push_back(read_call(nlohmann::json::parse(line)));
    }
    return calls;
}

std::vector<ToolCall> ToolStandIns::calls_starting(const std::vector<std::string>& prefix) const {
    std::vector<ToolCall> matching;
    // calls() returns a fresh vector, so moving matches out of it harms nothing. The returned
    // calls keep their context flag; it is dropped only for the comparison.
    for (auto& call : calls()) {
        auto args = without_context(call.args);
        if (args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin()))
            matching.push_back(std::move(call));
    }
    return matching;
}

void ToolStandIns::clear_calls() { std::filesystem::remove(folder() / "calls.jsonl"); }

}  // namespace installer_tests

#pragma once
// Where the Linux tools (bash, ssh-agent, ssh-add, ansible-playbook) run. On
// Windows they live inside the operator's default WSL distribution and every
// call goes through `wsl.exe -e …`; on Linux they are the local programs and a
// path needs no conversion. One small runner hides which of the two it is, so
// the agent and the playbook run are written once.

#include "commons/base/environment.h"
#include "commons/base/process.h"
#include "commons/remote/ssh/ssh_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::remote::wsl {

enum class WslMode {
    native,   // the local bash; paths are already what the tools see
    wsl_exe,  // through wsl.exe into the default distribution
};

// Copyable; it refers to its ProcessRunner, which must outlive every copy
// (an agent keeps one to stop itself).
class WslRunner {
public:
    // The local bash, for the program on Linux.
    static WslRunner native(base::ProcessRunner& runner = base::real_process_runner());
    // `program -e …` with no other option, so the default distribution and
    // user are used. The program is a name looked up on PATH or a path.
    static WslRunner through_wsl_exe(base::ProcessRunner& runner = base::real_process_runner(),
                                     std::string program = "wsl.exe");

    // What the program uses where it runs: wsl.exe on Windows, the local
    // bash everywhere else.
    static WslRunner for_this_platform(base::ProcessRunner& runner = base::real_process_runner());

    WslMode mode() const { return mode_; }
    const std::string& wsl_program() const { return wsl_program_; }
    base::ProcessRunner& process_runner() const { return *runner_; }

    // Runs the Linux program with its arguments directly, without a shell.
    base::Command program_command(std::string program, std::vector<std::string> args) const;
    // Runs a bash command line: `wsl.exe -e bash -lc LINE` (a login shell, so
    // the distribution's profile puts user-installed tools on PATH), or
    // `bash -c LINE` natively, where the session already has that PATH and a
    // profile could only add noise to the output we parse.
    base::Command bash_command(std::string command_line) const;

    // Lets the named variables of the command's env or secret_env reach the
    // Linux side: wsl.exe passes only those that WSLENV names, so in that mode
    // the names are joined to the WSLENV of `environment` (the program's).
    // Natively nothing is needed.
    void share_variables(base::Command& command, const std::vector<std::string>& names,
                         const base::Environment& environment) const;

private:
    WslRunner(WslMode mode, base::ProcessRunner& runner, std::string program)
        : mode_(mode), runner_(&runner), wsl_program_(std::move(program)) {}

    WslMode mode_;
    base::ProcessRunner* runner_;
    std::string wsl_program_;
};

// The WSLENV value that also carries the names: the current value, ":" and the
// names joined by ":"; just the names when the current value is unset, empty
// or not valid UTF-8.
std::string extend_wslenv(std::optional<std::string_view> current, const std::vector<std::string>& names);

// The path as the Linux tools see the same file. Through wsl.exe:
// `wslpath -a -u` with every backslash doubled; natively the absolute path
// itself. Fails with Agent "wslpath: {}" (cannot run), "wslpath failed: {}"
// (non-zero exit, the trimmed error output) or "wslpath returned an empty path".
// Blocks the calling thread while wsl.exe runs.
std::expected<std::string, ssh::SshError> to_wsl_path(const WslRunner& runner, const std::filesystem::path& path);

}  // namespace installer_commons::remote::wsl

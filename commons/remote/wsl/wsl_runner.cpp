/*
 * Builds the commands that run Linux tools, either directly or behind wsl.exe, and converts paths
 * for them. The mode fixed by the factory functions decides every form: bash_command goes through
 * program_command, which alone adds the wsl.exe prefix. to_wsl_path runs wslpath through the same
 * builder and the runner's own ProcessRunner, while share_variables changes a command that has
 * already been built and so must be called before it is run.
 */
#include "commons/remote/wsl/wsl_runner.h"

#include "commons/base/environment.h"
#include "commons/base/utf8.h"
#include "commons/remote/wsl/text_output.h"

#include <cstdlib>

namespace installer_commons::remote::wsl {
WslRunner WslRunner::native(base::ProcessRunner& runner) { return WslRunner(WslMode::native, runner, {}); }

WslRunner WslRunner::through_wsl_exe(base::ProcessRunner& runner, std::string program) {
    return WslRunner(WslMode::wsl_exe, runner, std::move(program));
}

WslRunner WslRunner::for_this_platform(base::ProcessRunner& runner) {
#ifdef _WIN32
    return through_wsl_exe(runner);
#else
    return native(runner);
#endif
}

base::Command WslRunner::program_command(std::string program, std::vector<std::string> args) const {
    base::Command command;
    if (mode_ == WslMode::native) {
        command.program = std::move(program);
        command.args = std::move(args);
        return command;
    }
    command.program = wsl_program_;
    // Two more than the arguments, for "-e" and the program name, which wsl.exe takes as its own
    // arguments.
    command.args.reserve(args.size() + 2);
    command.args.push_back("-e");
    command.args.push_back(std::move(program));
    for (auto& arg : args) command.args.push_back(std::move(arg));
    return command;
}

base::Command WslRunner::bash_command(std::string command_line) const {
    if (mode_ == WslMode::native) return program_command("bash", {"-c", std::move(command_line)});
    return program_command("bash", {"-lc", std::move(command_line)});
}

void WslRunner::share_variables(base::Command& command, const std::vector<std::string>& names,
                                const base::Environment& environment) const {
    if (mode_ == WslMode::native || names.empty()) return;
    // Replaces a WSLENV already set on the command and starts again from the environment's value,
    // so all names have to be given in one call.
    command.env["WSLENV"] = extend_wslenv(environment.variable("WSLENV"), names);
}

std::string extend_wslenv(std::optional<std::string_view> current, const std::vector<std::string>& names) {
    std::string value;
    // A name already in the current value is not looked for and would appear twice.
    if (current && !current->empty() && base::is_valid_utf8(*current)) value = *current;
    for (const auto& name : names) {
        if (!value.empty()) value.push_back(':');
        value += name;
    }
    return value;
}

std::expected<std::string, ssh::SshError> to_wsl_path(const WslRunner& runner, const std::filesystem::path& path) {
    if (runner.mode() == WslMode::native) {
        // The error_code form does not throw; if no absolute path can be made, the path is passed
        // on as given.
        std::error_code error;
        auto absolute = std::filesystem::absolute(path, error);
        return base::decode_utf8_lossy((error ? path : absolute).native());
    }
    // wslpath reads its argument through one more level of backslash escapes.
    std::string text;
    // Going byte by byte is enough, because no byte of a multi-byte UTF-8 character equals a
    // backslash.
    for (char c : base::decode_utf8_lossy(path.native())) {
        text.push_back(c);
        if (c == '\\') text.push_back('\\');
    }
    auto command = runner.program_command("wslpath", {"-a", "-u", std::move(text)});
    command.standard_input = base::ProcessInput::none();
    auto ran = runner.process_runner().run(command);
    if (!ran) return std::unexpected(ssh::SshError::agent("wslpath: " + ran.error().message(), ran.error()));
    if (!ran->success()) {
        return std::unexpected(ssh::SshError::agent("wslpath failed: " + detail::decode_trimmed(ran->standard_error)));
    }
    // Trimming comes before the empty check, so output of nothing but a line end counts as empty
    // too.
    auto converted = detail::decode_trimmed(ran->standard_output);
    if (converted.empty()) return std::unexpected(ssh::SshError::agent("wslpath returned an empty path"));
    return converted;
}

}  // namespace installer_commons::remote::wsl

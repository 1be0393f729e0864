#pragma once
// Running a child program: arguments, environment, working folder, standard
// input from bytes, output captured or sent to a file, a time limit and a stop
// token. A child runs in a process group of its own, and every way a run ends
// (exit, time limit, stop) leaves nothing of that group running and the child
// reaped; should this process die first, the group dies with it
// (child_groups.h).

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/secret_text.h"

namespace installer_commons::base {

enum class OutputStream { standard_output, standard_error };

// Where the child's standard input comes from.
class ProcessInput {
public:
    enum class Kind { none, inherit, bytes };

    // Empty input (the null device): the child sees end of input at once.
    static ProcessInput none() { return ProcessInput(Kind::none, {}); }
    // This process's own standard input.
    static ProcessInput inherit() { return ProcessInput(Kind::inherit, {}); }
    // These bytes, then end of input. They are held as a SecretText because
    // input is how secrets reach a child (never its command line).
    static ProcessInput bytes(std::string_view data) { return ProcessInput(Kind::bytes, SecretText(data)); }
    static ProcessInput bytes(SecretText data) { return ProcessInput(Kind::bytes, std::move(data)); }

    Kind kind() const { return kind_; }
    const SecretText& data() const { return data_; }

private:
    ProcessInput(Kind kind, SecretText data) : kind_(kind), data_(std::move(data)) {}
    Kind kind_;
    SecretText data_;
};

// Where one output stream of the child goes.
class OutputTarget {
public:
    enum class Kind { capture, discard, inherit, file, descriptor };

    // Into the result's bytes (and to the line callback, when there is one).
    static OutputTarget capture() { return OutputTarget(Kind::capture); }
    static OutputTarget discard() { return OutputTarget(Kind::discard); }
    static OutputTarget inherit() { return OutputTarget(Kind::inherit); }
    // Appended to the file, which is created owner-only (0600) when missing.
    static OutputTarget file(std::filesystem::path path) {
        OutputTarget target(Kind::file);
        target.path_ = std::move(path);
        return target;
    }
    // A duplicate of an open descriptor the caller keeps owning (a log file
    // shared by several runs).
    static OutputTarget descriptor(int fd) {
        OutputTarget target(Kind::descriptor);
        target.fd_ = fd;
        return target;
    }

    Kind kind() const { return kind_; }
    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_; }

private:
    explicit OutputTarget(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::filesystem::path path_;
    int fd_ = -1;
};

struct Command {
    // A name looked up on PATH (the command's own PATH when `env` sets one),
    // or a path containing "/".
    std::string program;
    std::vector<std::string> args{};
    // Added to this process's environment, replacing variables of the same name.
    std::map<std::string, std::string> env{};
    // The same for secret values (a registry password); the runner's copies
    // are wiped once the child has started.
    std::map<std::string, SecretText> secret_env{};
    // Removed from the inherited environment.
    std::vector<std::string> env_remove{};
    std::optional<std::filesystem::path> working_dir{};

    ProcessInput standard_input = ProcessInput::none();
    OutputTarget standard_output = OutputTarget::capture();
    OutputTarget standard_error = OutputTarget::capture();

    // Counted from the start. When it passes, the child's process group gets
    // SIGTERM, then SIGKILL after `kill_grace`.
    std::optional<std::chrono::nanoseconds> time_limit{};
    std::chrono::nanoseconds kill_grace = std::chrono::seconds(2);
    // A stop request ends the child the same way as the time limit.
    std::stop_token stop{};

    // Called on the runner's thread with each line of a captured stream as it
    // arrives (without its line end; a last line without one comes at the end).
    std::function<void(OutputStream, std::string_view)> on_line{};
    // Called on the runner's thread once the child has started, with its pid
    // (also its process group's id).
    std::function<void(int pid)> on_start{};
};

struct ProcessOutput {
    int pid = 0;                     // also the id of the child's process group
    std::optional<int> exit_code{};  // when the child exited
    std::optional<int> signal{};     // when a signal ended it
    std::string standard_output{};   // captured bytes, unchanged
    std::string standard_error{};
    bool timed_out = false;  // the time limit ended it
    bool cancelled = false;  // a stop request ended it (or came before the start: nothing ran)

    bool success() const { return exit_code == 0; }
};

// Running a program, as a seam: code that runs programs takes a ProcessRunner
// so tests can hand in one that records commands and scripts answers.
class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    // Fails only when the child cannot be started (program not found, working
    // folder missing, output file not writable), with the operating system's
    // text as the message; how the child ended is in the output.
    virtual Result<ProcessOutput> run(const Command& command) = 0;
};

class RealProcessRunner final : public ProcessRunner {
public:
    Result<ProcessOutput> run(const Command& command) override;
};

ProcessRunner& real_process_runner();

// The executable file `name` on this process's PATH, or `name` itself when it
// contains "/" and is executable.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace installer_commons::base

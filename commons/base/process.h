#pragma once
// Running a child program: arguments, environment, working folder, standard
// input from bytes, output captured or sent to a file, a time limit and a stop
// token. A child runs in a process group of its own, and every way a run ends
// (exit, time limit, stop) leaves nothing of that group running and the child
// reaped; a time limit or a stop also ends what left the group (a daemon).
// Should this process die first, all of it dies with it (child_groups.h).
//
// A child never sees this process's whole environment, which holds secrets
// (the registry and cloud passwords) that no child needs: it starts from the
// allow-list below, plus the variables its command names.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/environment.h"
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

// The variables every child inherits when this process has them: the search
// path, the user and home folder, the locale and time zone, the temporary
// folder, the proxy and certificate settings tools need to reach a network,
// and the XDG folders where tools keep their own configuration. "LC_*" stands
// for every name that begins with "LC_".
inline constexpr std::string_view inherited_variables[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "SHELL",
    "LANG",
    "LANGUAGE",
    "LC_*",
    "TZ",
    "TMPDIR",
    "http_proxy",
    "https_proxy",
    "no_proxy",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "ALL_PROXY",
    "all_proxy",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "XDG_CONFIG_HOME",
    "XDG_CACHE_HOME",
    "XDG_DATA_HOME",
    "XDG_STATE_HOME",
    "XDG_RUNTIME_DIR",
};

// How often a command's resident limit is looked at.
inline constexpr std::chrono::milliseconds resident_look_interval{10};

// Captured output kept per stream unless a command says less: a child that
// floods its output costs no more memory than this.
inline constexpr std::size_t default_capture_limit = 64 * 1024 * 1024;
// A line longer than this reaches the line callback in pieces of this size.
inline constexpr std::size_t max_line_bytes = 64 * 1024;

struct Command {
    // A name looked up on PATH (the command's own PATH when `env` sets one),
    // or a path containing "/".
    std::string program;
    std::vector<std::string> args{};
    // Set for the child, replacing an inherited variable of the same name.
    std::map<std::string, std::string> env{};
    // The same for secret values (a registry password); the runner's copies
    // are wiped once the child has started.
    std::map<std::string, SecretText> secret_env{};
    // Inherited beyond inherited_variables when this process has them: names,
    // or a prefix followed by "*" ("HELM_*").
    std::vector<std::string> inherit_env{};
    // Never inherited, even when allowed above.
    std::vector<std::string> env_remove{};
    std::optional<std::filesystem::path> working_dir{};

    ProcessInput standard_input = ProcessInput::none();
    OutputTarget standard_output = OutputTarget::capture();
    OutputTarget standard_error = OutputTarget::capture();
    // Bytes of each captured stream kept; the rest is read as it comes and
    // dropped (the child runs on), and the output counts what was dropped.
    std::size_t standard_output_limit = default_capture_limit;
    std::size_t standard_error_limit = default_capture_limit;

    // Counted from the start. When it passes, the child's process group gets
    // SIGTERM, then SIGKILL after `kill_grace`; its descendants that left the
    // group get SIGKILL at once.
    std::optional<std::chrono::nanoseconds> time_limit{};
    std::chrono::nanoseconds kill_grace = std::chrono::seconds(2);
    // A stop request ends the child the same way as the time limit.
    std::stop_token stop{};
    // Resident memory the child itself may hold, for a child that cannot cap
    // its own (under a sanitizer, whose shadow memory is reserved address
    // space, no address-space limit can be set). Its high-water mark is looked
    // at every resident_look_interval while it runs; past the limit the group
    // is killed at once.
    std::optional<std::size_t> resident_limit{};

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
    std::string standard_output{};   // captured bytes, unchanged, up to the command's limit
    std::string standard_error{};
    std::size_t standard_output_dropped = 0;  // captured bytes past the limit
    std::size_t standard_error_dropped = 0;
    bool timed_out = false;            // the time limit ended it
    bool cancelled = false;            // a stop request ended it (or came before the start: nothing ran)
    bool over_resident_limit = false;  // its resident memory went past the command's limit
    // With a resident limit: the child's largest resident memory at the last
    // look (a peak after it, before the exit, is not seen).
    std::size_t peak_resident_bytes = 0;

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
    // The commands at once, their answers in the same order, each as run()
    // gives it. By default every command but the last runs on a thread of the
    // shared pool; a runner that can wait for several children from one
    // thread does so, sparing the hand-offs.
    virtual std::vector<Result<ProcessOutput>> run_together(std::span<const Command> commands);
};

class RealProcessRunner final : public ProcessRunner {
public:
    // Children inherit from this process's variables as they stand at each
    // run, and programs are looked up on its PATH.
    RealProcessRunner() = default;
    // The same from `own` (a program's record, or a test's).
    explicit RealProcessRunner(std::shared_ptr<const Environment> own) : own_(std::move(own)) {}

    Result<ProcessOutput> run(const Command& command) override;
    // Starts every child, then serves them all in one wait on this thread.
    std::vector<Result<ProcessOutput>> run_together(std::span<const Command> commands) override;

private:
    std::shared_ptr<const Environment> own_;
};

// The runner over this process's variables as they stand.
ProcessRunner& real_process_runner();

// The executable file `name` on the PATH of `own`, or `name` itself when it
// contains "/" and is executable.
std::optional<std::filesystem::path> find_program(std::string_view name, const Environment& own);
// The same on this process's PATH as it stands.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace installer_commons::base

#pragma once
// Running one command on a machine, as a seam: the probe and the executors
// take a RemoteCommandRunner, so their tests can script what machines answer
// where the SSH peer itself is not the point. SshManager is the real one.

#include "commons/remote/ssh/exec_output.h"
#include "commons/remote/ssh/ssh_error.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace installer_commons::remote::ssh {

class PrivateKey;

// A login other than the runner's own identity: the node resource probe logs
// in with the key and user the operator typed for that machine.
struct KeyLogin {
    std::string user;
    std::shared_ptr<const PrivateKey> key;
};

struct RemoteCommand {
    std::string host;
    std::uint16_t port = 22;
    std::string command;
    std::optional<KeyLogin> login{};
    // Logs in as this user with the runner's own key rather than as its
    // identity's user: a node is checked as the user its installation logs
    // in with, holding the key the installation's agent holds. Ignored when
    // `login` is given.
    std::optional<std::string> user{};
};

class RemoteCommandRunner {
public:
    virtual ~RemoteCommandRunner() = default;
    // The command's exit status and output; a non-zero status is a result, not
    // an error. Fails with the SSH error of whatever stage failed.
    virtual std::expected<ExecOutput, SshError> run(const RemoteCommand& command, std::stop_token stop = {}) = 0;
};

}  // namespace installer_commons::remote::ssh

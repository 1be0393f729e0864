#pragma once
// A RemoteCommandRunner for tests: records every command and answers with
// scripted results chosen by host, so code that runs commands on machines can
// be tested without an SSH server where the peer is not the point. A command
// for a host nobody scripted fails the test.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>
#include "commons/base/mutex.h"

#include "commons/remote/ssh/remote_command_runner.h"

namespace installer_tests {

class FakeRemoteCommandRunner final : public installer_commons::remote::ssh::RemoteCommandRunner {
public:
    using ExecOutput = installer_commons::remote::ssh::ExecOutput;
    using SshError = installer_commons::remote::ssh::SshError;
    using RemoteCommand = installer_commons::remote::ssh::RemoteCommand;
    using Answer = std::expected<ExecOutput, SshError>;

    // What every command on this host answers.
    void answer(const std::string& host, Answer answer) {
        installer_commons::base::MutexLock lock(mutex_);
        answers_.insert_or_assign(host, std::move(answer));
    }

    Answer run(const RemoteCommand& command, std::stop_token) override {
        installer_commons::base::MutexLock lock(mutex_);
        calls_.push_back(command);
        auto it = answers_.find(command.host);
        if (it == answers_.end()) {
            ADD_FAILURE() << "unscripted remote command on " << command.host << ": " << command.command;
            return std::unexpected(SshError::connect("unscripted host " + command.host));
        }
        return it->second;
    }

    std::vector<RemoteCommand> calls() const {
        installer_commons::base::MutexLock lock(mutex_);
        return calls_;
    }

private:
    mutable installer_commons::base::Mutex mutex_;
    std::map<std::string, Answer> answers_ INSTALLER_GUARDED_BY(mutex_);
    std::vector<RemoteCommand> calls_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_tests

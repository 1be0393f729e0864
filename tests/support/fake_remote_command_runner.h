#pragma once
// A RemoteCommandRunner for tests: records every command and answers with
// scripted results chosen by host, so code that runs commands on machines can
// be tested without an SSH server where the peer is not the point. A command
// for a host nobody scripted fails the test.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "commons/base/concurrency.h"
#include "commons/base/mutex.h"

#include "commons/remote/ssh/remote_command_runner.h"

namespace installer_tests {

class FakeRemoteCommandRunner final : public installer_commons::remote::ssh::RemoteCommandRunner {
public:
    using ExecOutput = installer_commons::remote::ssh::ExecOutput;
    using SshError = installer_commons::remote::ssh::SshError;
    using RemoteCommand = installer_commons::remote::ssh::RemoteCommand;
    using Answer = std::expected<ExecOutput, SshError>;
    // Called without the fake's lock held, so it may block until stopped.
    using Responder = std::function<Answer(const RemoteCommand&, std::stop_token)>;

    // What every command on this host answers.
    void answer(const std::string& host, Answer answer) {
        respond(host, [answer = std::move(answer)](const RemoteCommand&, std::stop_token) { return answer; });
    }

    // Every command on this host is answered by `responder`.
    void respond(const std::string& host, Responder responder) {
        installer_commons::base::MutexLock lock(mutex_);
        responders_.insert_or_assign(host, std::move(responder));
    }

    // A machine that accepts and then never answers: each command waits
    // until it is stopped, then fails as an abandoned session would.
    static Responder silent() {
        return [](const RemoteCommand&, std::stop_token stop) -> Answer {
            installer_commons::base::sleep_for(std::chrono::minutes(10), stop);
            return std::unexpected(SshError::channel("the session was abandoned"));
        };
    }

    Answer run(const RemoteCommand& command, std::stop_token stop) override {
        Responder responder;
        {
            installer_commons::base::MutexLock lock(mutex_);
            calls_.push_back(command);
            auto it = responders_.find(command.host);
            if (it != responders_.end()) responder = it->second;
        }
        if (!responder) {
            ADD_FAILURE() << "unscripted remote command on " << command.host << ": " << command.command;
            return std::unexpected(SshError::connect("unscripted host " + command.host));
        }
        return responder(command, std::move(stop));
    }

    std::vector<RemoteCommand> calls() const {
        installer_commons::base::MutexLock lock(mutex_);
        return calls_;
    }

private:
    mutable installer_commons::base::Mutex mutex_;
    std::map<std::string, Responder> responders_ INSTALLER_GUARDED_BY(mutex_);
    std::vector<RemoteCommand> calls_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_tests

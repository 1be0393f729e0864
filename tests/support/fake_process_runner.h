#pragma once
// A ProcessRunner for tests: records every command it is handed and answers
// with scripted outputs in order, so code that runs programs can be tested
// without them.

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "commons/base/mutex.h"
#include "commons/base/process.h"

namespace installer_tests {

class FakeProcessRunner final : public installer_commons::base::ProcessRunner {
public:
    using Command = installer_commons::base::Command;
    using ProcessOutput = installer_commons::base::ProcessOutput;
    using Answer = installer_commons::base::Result<ProcessOutput>;

    // The answer to the next call not yet answered.
    void answer(Answer next) {
        installer_commons::base::MutexLock lock(mutex_);
        answers_.push_back(std::move(next));
    }
    // Shorthand: an exit with this code and output.
    void answer_exit(int code, std::string standard_output = {}, std::string standard_error = {}) {
        ProcessOutput output;
        output.exit_code = code;
        output.standard_output = std::move(standard_output);
        output.standard_error = std::move(standard_error);
        answer(std::move(output));
    }

    // A call beyond the script fails the test and answers an error: code that
    // runs a program nobody expected must not pass as if it had succeeded. The
    // line callback, when set, is fed the scripted output's lines.
    Answer run(const Command& command) override {
        std::optional<Answer> scripted;
        {
            installer_commons::base::MutexLock lock(mutex_);
            calls_.push_back(command);
            if (!answers_.empty()) {
                scripted = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        if (!scripted) {
            ADD_FAILURE() << "FakeProcessRunner: unscripted call: " << command_line(command);
            return std::unexpected(installer_commons::base::Error("unscripted call: " + command_line(command)));
        }
        Answer next = std::move(*scripted);
        if (next && command.on_line) {
            feed(command, installer_commons::base::OutputStream::standard_output, next->standard_output);
            feed(command, installer_commons::base::OutputStream::standard_error, next->standard_error);
        }
        return next;
    }

    std::vector<Command> calls() const {
        installer_commons::base::MutexLock lock(mutex_);
        return calls_;
    }

private:
    static std::string command_line(const Command& command) {
        std::string line = command.program;
        for (const auto& arg : command.args) line += " " + arg;
        return line;
    }

    static void feed(const Command& command, installer_commons::base::OutputStream stream, std::string_view text) {
        while (!text.empty()) {
            auto end = text.find('\n');
            auto line = text.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            command.on_line(stream, line);
            if (end == std::string_view::npos) break;
            text.remove_prefix(end + 1);
        }
    }

    mutable installer_commons::base::Mutex mutex_;
    std::deque<Answer> answers_ INSTALLER_GUARDED_BY(mutex_);
    std::vector<Command> calls_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_tests

#pragma once
// A ProcessRunner for tests: records every command it is handed and answers
// with scripted outputs in order, so code that runs programs can be tested
// without them.

#include <deque>
#include <mutex>
#include <vector>

#include "commons/base/process.h"

namespace installer_tests {

class FakeProcessRunner final : public installer_commons::base::ProcessRunner {
public:
    using Command = installer_commons::base::Command;
    using ProcessOutput = installer_commons::base::ProcessOutput;
    using Answer = installer_commons::base::Result<ProcessOutput>;

    // The answer to the next call not yet answered.
    void answer(Answer next) {
        std::lock_guard lock(mutex_);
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

    // A call beyond the script answers a successful exit with no output. The
    // line callback, when set, is fed the scripted output's lines.
    Answer run(const Command& command) override {
        Answer next = ProcessOutput{.exit_code = 0};
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(command);
            if (!answers_.empty()) {
                next = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        if (next && command.on_line) {
            feed(command, installer_commons::base::OutputStream::standard_output, next->standard_output);
            feed(command, installer_commons::base::OutputStream::standard_error, next->standard_error);
        }
        return next;
    }

    std::vector<Command> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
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

    mutable std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<Command> calls_;
};

}  // namespace installer_tests

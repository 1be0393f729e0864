#pragma once
// Test stand-ins for the application handle's window side, and a way to wait
// for a command's answer, which may come from any thread.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/mutex.h"
#include "ui/shell/app_handle.h"
#include "ui/shell/invoker.h"

namespace installer_ui_lib::testing {

// Keeps every event, in the order delivered.
class RecordingEvents final : public shell::EventSink {
public:
    void deliver(std::string event, std::string payload_json) override {
        installer_commons::base::MutexLock lock(mutex_);
        delivered_.emplace_back(std::move(event), std::move(payload_json));
    }
    std::vector<std::pair<std::string, std::string>> delivered() const {
        installer_commons::base::MutexLock lock(mutex_);
        return delivered_;
    }

private:
    mutable installer_commons::base::Mutex mutex_;
    std::vector<std::pair<std::string, std::string>> delivered_ INSTALLER_GUARDED_BY(mutex_);
};

// Opens nothing and shows no message; a save dialog gives the answer set in
// `save_answer` (cancelled unless a test sets another) and keeps the request.
class TestDialogs final : public shell::Dialogs {
public:
    std::vector<std::string> open_files(const shell::OpenFileRequest&) override { return {}; }
    void save_file(const shell::SaveFileRequest& request, shell::SaveFileReply reply) override {
        installer_commons::base::MutexLock lock(mutex_);
        save_requests_.push_back(request);
        if (save_answer_) reply.answer(*save_answer_);
    }
    void message(const shell::MessageRequest&) override {}

    // Nothing: the reply is dropped unanswered, as by a dialog that failed.
    void answer_saves_with(std::optional<shell::SaveFileAnswer> answer) {
        installer_commons::base::MutexLock lock(mutex_);
        save_answer_ = std::move(answer);
    }
    std::vector<shell::SaveFileRequest> save_requests() const {
        installer_commons::base::MutexLock lock(mutex_);
        return save_requests_;
    }

private:
    mutable installer_commons::base::Mutex mutex_;
    std::optional<shell::SaveFileAnswer> save_answer_ INSTALLER_GUARDED_BY(mutex_) = shell::SaveFileAnswer::cancelled();
    std::vector<shell::SaveFileRequest> save_requests_ INSTALLER_GUARDED_BY(mutex_);
};

class NoOpener final : public shell::UrlOpener {
public:
    installer_commons::base::Status open_url(std::string_view) override { return {}; }
};

struct Answer {
    bool ok = false;
    nlohmann::json value;
    friend bool operator==(const Answer&, const Answer&) = default;
};

inline void PrintTo(const Answer& answer, std::ostream* out) {
    *out << (answer.ok ? "resolved " : "rejected ") << answer.value.dump();
}

// One call's answer, which may arrive from any thread; counts answers so a
// second one shows.
class AnswerBox {
public:
    shell::AnswerSink sink() {
        return [this](bool ok, std::string json) {
            installer_commons::base::MutexLock lock(mutex_);
            answer_ = Answer{ok, nlohmann::json::parse(json)};
            ++count_;
            changed_.notify_all();
        };
    }
    // The answer, or nothing when none came within the (generous) limit.
    std::optional<Answer> wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        installer_commons::base::MutexLock lock(mutex_);
        changed_.wait_for(lock, limit, [&]() INSTALLER_REQUIRES(mutex_) { return answer_.has_value(); });
        return answer_;
    }
    int count() const {
        installer_commons::base::MutexLock lock(mutex_);
        return count_;
    }

private:
    mutable installer_commons::base::Mutex mutex_;
    std::condition_variable_any changed_;
    std::optional<Answer> answer_ INSTALLER_GUARDED_BY(mutex_);
    int count_ INSTALLER_GUARDED_BY(mutex_) = 0;
};

// An application handle over the stand-ins, with the given command line (by
// default one without options, so setup writes no process-wide cell).
struct TestApp {
    explicit TestApp(shell::CommandLineMatches command_line = shell::CommandLineValues{})
        : app(events, dialogs, opener, std::move(command_line)) {}

    RecordingEvents events;
    TestDialogs dialogs;
    NoOpener opener;
    shell::AppHandle app;
};

inline Answer resolved(nlohmann::json value) { return {true, std::move(value)}; }
inline Answer rejected(nlohmann::json value) { return {false, std::move(value)}; }

}  // namespace installer_ui_lib::testing

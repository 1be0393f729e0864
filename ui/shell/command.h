#pragma once
// One command call from the page: its name, its JSON arguments and the
// one-shot answer back to the caller. The application's command handler sees
// every call that no built-in (opener, dialogs) takes.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

namespace installer_ui_lib::shell {

class AppHandle;

// How a transport carries an answer: ok with the JSON text of the value, or
// not ok with the JSON text of the rejection. Called once, from any thread.
using AnswerSink = std::function<void(bool ok, std::string json)>;

// Answers its call exactly once. A reply dropped without an answer rejects the
// call, so a page never waits forever on a command that lost its reply.
class Reply {
public:
    explicit Reply(AnswerSink sink) : sink_(std::move(sink)) {}
    Reply(Reply&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    Reply& operator=(Reply&& other) noexcept;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply();

    void resolve(const nlohmann::json& value);
    // Resolves with a value already written as JSON, keeping its key order;
    // text that is not one JSON value rejects the call instead.
    void resolve_json_text(std::string json_text);
    void reject(const nlohmann::json& value);
    // Rejects with the text as a JSON string.
    void reject_text(std::string_view text);
    bool answered() const { return !sink_; }

private:
    void send(bool ok, std::string json);
    AnswerSink sink_;
};

struct CommandCall {
    std::string name;
    std::shared_ptr<const nlohmann::json> payload;  // normally an object of named arguments
    Reply reply;
    AppHandle* app;  // lives as long as the application runs
    // Requested once no page can take the answer any more: the page that
    // made the call was replaced (a reload), or the window closed and the
    // program ends. A command that waits on the world (an outside service)
    // hands it on, so that its wait ends with the page's.
    std::stop_token stop{};
};

// Returns whether the name was one of the application's commands; a call it
// does not handle is rejected with "Command {} not found". A handler that
// takes a call moves it out (to a task) and answers it later from any thread.
using CommandHandler = std::function<bool(CommandCall& call)>;

}  // namespace installer_ui_lib::shell

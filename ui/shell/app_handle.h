#pragma once
// The running application as commands and the setup hook see it: events to
// the page, the dialogs, the URL opener, the parsed command line and the
// managed state. The same handle serves the native window and the test
// bridge; each supplies its own event sink, dialogs and opener.

#include <nlohmann/json_fwd.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/mutex.h"
#include "ui/shell/command_line.h"

namespace installer_ui_lib::shell {

// Carries an event to the page. Thread-safe; never blocks on the page.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void deliver(std::string event, std::string payload_json) = 0;
};

struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "yaml"
};

struct OpenFileRequest {
    std::string title;
    std::vector<FileFilter> filters;
    bool multiple = false;
    bool directory = false;
};

struct SaveFileRequest {
    std::string title;
    std::string proposed_name;  // "config.yaml"
    std::vector<FileFilter> filters;
};

// What a save dialog answered.
struct SaveFileAnswer {
    enum class Outcome {
        chosen,           // `path` holds the chosen file
        cancelled,        // the operator closed the dialog without a choice
        not_a_file_path,  // the choice has no local path (a remote location)
        no_answer,        // the dialog failed to open or ended without answering
    };
    Outcome outcome = Outcome::no_answer;
    std::string path;

    static SaveFileAnswer chosen_path(std::string path) { return {Outcome::chosen, std::move(path)}; }
    static SaveFileAnswer cancelled() { return {Outcome::cancelled, {}}; }
    friend bool operator==(const SaveFileAnswer&, const SaveFileAnswer&) = default;
};

// Carries a save dialog's one answer back to whoever asked, from any thread.
// Dropped without an answer it answers `no_answer`, so an asker never waits
// on a dialog that could not be shown.
class SaveFileReply {
public:
    using Receiver = std::move_only_function<void(SaveFileAnswer)>;
    explicit SaveFileReply(Receiver receiver) : receiver_(std::move(receiver)) {}
    SaveFileReply(SaveFileReply&& other) noexcept : receiver_(std::exchange(other.receiver_, nullptr)) {}
    SaveFileReply& operator=(SaveFileReply&&) = delete;
    SaveFileReply(const SaveFileReply&) = delete;
    SaveFileReply& operator=(const SaveFileReply&) = delete;
    ~SaveFileReply() { answer(SaveFileAnswer{}); }

    // Only the first answer counts.
    void answer(SaveFileAnswer answer) {
        if (!receiver_) return;
        auto receiver = std::exchange(receiver_, nullptr);
        receiver(std::move(answer));
    }

private:
    Receiver receiver_;
};

enum class MessageKind { info, warning, error };

struct MessageRequest {
    std::string title;
    std::string message;
    MessageKind kind = MessageKind::info;
};

// Native dialogs. Callable from any thread: a call from a worker waits for the
// operator's answer on the window's thread. Never call one from the window's
// thread while that thread is blocked waiting for the caller.
class Dialogs {
public:
    virtual ~Dialogs() = default;
    // The chosen paths; empty when cancelled.
    virtual std::vector<std::string> open_files(const OpenFileRequest& request) = 0;
    // Shows the dialog and returns at once; the answer goes to `reply` when
    // the operator has chosen, from whichever thread the dialog ends on. No
    // thread waits while the operator thinks, so a command may ask from a
    // worker of the shared pool.
    virtual void save_file(const SaveFileRequest& request, SaveFileReply reply) = 0;
    virtual void message(const MessageRequest& request) = 0;
};

// Hands an address to the system's default handler. Refuses every scheme but
// http, https, mailto and tel.
class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    virtual installer_commons::base::Status open_url(std::string_view url) = 0;
};

// Hears one event the page sends ("event.emit"), on the thread its call came
// in. `page` is the call's stop (CommandCall::stop): requested once the page
// that sent it is gone, so that what it said goes with it.
using PageEventListener = std::function<void(const nlohmann::json& payload, std::stop_token page)>;

class AppHandle {
public:
    AppHandle(EventSink& events, Dialogs& dialogs, UrlOpener& opener, CommandLineMatches command_line)
        : events_(events), dialogs_(dialogs), opener_(opener), command_line_(std::move(command_line)) {}
    AppHandle(const AppHandle&) = delete;
    AppHandle& operator=(const AppHandle&) = delete;

    // Sends an event to every listener of the page. Any thread.
    void emit(std::string_view event, const nlohmann::json& payload);
    // The same with a payload already written as JSON, whose key order is
    // kept. Delivers nothing and fails when the text is not one JSON value.
    installer_commons::base::Status emit_json_text(std::string_view event, std::string payload_json);

    // Hears the page's events of this name; a second listener of the name
    // takes the first one's place.
    void listen_to_page(std::string event, PageEventListener listener);
    // Hands an event of the page to its listener; answers whether one heard it.
    bool hear_from_page(std::string_view event, const nlohmann::json& payload, std::stop_token page);

    Dialogs& dialogs() { return dialogs_; }
    UrlOpener& opener() { return opener_; }
    // The process arguments parsed against the option table.
    const CommandLineMatches& command_line() const { return command_line_; }

    // Keeps one value per type for the life of the application. Managing a type
    // again keeps the first value; answers whether this value was taken.
    template <typename T>
    bool manage(T value) {
        installer_commons::base::MutexLock lock(state_mutex_);
        return state_.try_emplace(std::type_index(typeid(T)), std::make_shared<T>(std::move(value))).second;
    }
    // The managed value of the type, or null when none is managed.
    template <typename T>
    T* state() const {
        installer_commons::base::MutexLock lock(state_mutex_);
        auto it = state_.find(std::type_index(typeid(T)));
        return it == state_.end() ? nullptr : static_cast<T*>(it->second.get());
    }

private:
    EventSink& events_;
    Dialogs& dialogs_;
    UrlOpener& opener_;
    CommandLineMatches command_line_;
    mutable installer_commons::base::Mutex state_mutex_;
    std::map<std::type_index, std::shared_ptr<void>> state_ INSTALLER_GUARDED_BY(state_mutex_);
    std::map<std::string, PageEventListener, std::less<>> page_listeners_ INSTALLER_GUARDED_BY(state_mutex_);
};

}  // namespace installer_ui_lib::shell

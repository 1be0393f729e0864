#pragma once
// Turns one call from the page into an answer, whatever carried it: the
// page's events and the built-in commands of the plugins that the
// application registered (URL opener, dialogs) go to them, every other name to the application's command
// handler, and a name nobody handles is rejected with "Command {} not found".

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "ui/shell/app_handle.h"
#include "ui/shell/command.h"

namespace installer_ui_lib::shell {

// Which plugins' commands the page may call.
struct Plugins {
    bool url_opener = false;
    bool dialogs = false;
};

// The built-in command names the page's bridge uses. An event the page sends
// (`{"event": name, "payload": value}`) goes to the application's listener
// of that name (AppHandle::listen_to_page), if any; either way it is
// answered null.
inline constexpr std::string_view emit_event_command = "event.emit";
inline constexpr std::string_view open_url_command = "opener.open_url";
inline constexpr std::string_view message_dialog_command = "dialog.message";
inline constexpr std::string_view open_dialog_command = "dialog.open";
inline constexpr std::string_view save_dialog_command = "dialog.save";

// No command needs more; past these a message is refused before it is parsed
// on the main thread, so a page cannot stall the window or exhaust the stack.
inline constexpr std::size_t max_message_bytes = 16 * 1024 * 1024;
inline constexpr std::size_t max_message_depth = 256;

class Invoker {
public:
    Invoker(AppHandle& app, Plugins plugins, CommandHandler handler)
        : app_(app), plugins_(plugins), handler_(std::move(handler)) {}

    // `payload_json` is the JSON text of the arguments. The answer may come
    // before this returns (built-ins, synchronous commands) or later from any
    // thread.
    // Every call ends in an answer: a malformed or oversized payload and a
    // handler that throws become rejections with their reason. `stop` is the
    // call's (CommandCall::stop).
    void invoke(std::string name, std::string_view payload_json, AnswerSink answer, std::stop_token stop = {});

    // One whole message from the page, `{"cmd": name, "args": {...}}`, under
    // the same bounds.
    void invoke_message(std::string_view message_json, AnswerSink answer, std::stop_token stop = {});

    AppHandle& app() { return app_; }

private:
    void dispatch(CommandCall& call);
    bool invoke_builtin(CommandCall& call);

    AppHandle& app_;
    Plugins plugins_;
    CommandHandler handler_;
};

}  // namespace installer_ui_lib::shell

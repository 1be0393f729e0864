/*
 * Takes a command from the page as JSON text, checks its size and nesting, parses it and routes it
 * to a built-in or to the application's handler. Both entry points wrap the answer sink in a Reply
 * first, so that each early refusal can be answered, and then meet in dispatch, which tries the
 * built-ins before the handler and turns exceptions into rejections. Built-ins read their
 * arguments leniently: a missing or wrongly typed member becomes an empty or false value. When a
 * message does not parse, a second, shallow pass recovers its command name for the log.
 */
#include "ui/shell/invoker.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <optional>

#include "commons/base/debug_format.h"
#include "commons/base/json_depth.h"
#include "commons/base/log.h"

namespace installer_ui_lib::shell {
namespace base = installer_commons::base;
namespace log = installer_commons::base::log;
namespace {

constexpr std::string_view invoker_log_target = "installer_ui_lib::shell::invoker";

// Gives an empty string when the payload is no object, the key is missing or its value is not a
// string, so callers cannot tell these from a real empty text.
std::string text_member(const nlohmann::json& payload, const char* key) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

// Only a JSON true counts: the string "true" or the number 1 reads as false.
bool bool_member(const nlohmann::json& payload, const char* key) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_boolean()) return it->get<bool>();
    }
    return false;
}

std::vector<FileFilter> filters_member(const nlohmann::json& payload) {
    std::vector<FileFilter> filters;
    // The contains test must come before the lookup, since operator[] on a const object requires
    // the key to exist.
    if (!payload.is_object() || !payload.contains("filters") || !payload["filters"].is_array()) return filters;
    // Bad parts are dropped and the rest is kept: [{"name":"YAML","extensions":["yaml",7]},3]
    // gives one filter, YAML, with the single extension yaml.
    for (const auto& entry : payload["filters"]) {
        if (!entry.is_object()) continue;
        FileFilter filter{text_member(entry, "name"), {}};
        if (entry.contains("extensions") && entry["extensions"].is_array())
            for (const auto& extension : entry["extensions"])
                if (extension.is_string()) filter.extensions.push_back(extension.get<std::string>());
        filters.push_back(std::move(filter));
    }
    return filters;
}

// The page's save dialog: the chosen path, or null when cancelled.
void answer_save_dialog(Reply& reply, const SaveFileAnswer& answer) {
    // Rejection is kept for real failures. A cancel resolves with null, so the page's script sees
    // it as a normal result.
    switch (answer.outcome) {
        case SaveFileAnswer::Outcome::chosen: return reply.resolve(answer.path);
        case SaveFileAnswer::Outcome::cancelled: return reply.resolve(nullptr);
        case SaveFileAnswer::Outcome::not_a_file_path: return reply.reject_text("Invalid file path");
        case SaveFileAnswer::Outcome::no_answer: return reply.reject_text("The save dialog gave no answer");
    }
}

}  // namespace

namespace {

// Reads a message only as far as its command name: the page's script writes
// "cmd" first, so a fault further on, in the arguments, still leaves it.
class CommandNameReader final : public nlohmann::json::json_sax_t {
public:
    std::optional<std::string> name;

    bool key(string_t& key) override {
        // Depth 1 means directly inside the outermost object, so the inner key of
        // {"args":{"cmd":"inner"}}, at depth 2, is not taken for the command name.
        at_name_ = depth_ == 1 && key == "cmd";
        return true;
    }
    bool string(string_t& value) override {
        if (at_name_) {
            name = value;
            // Returning false stops the parser, so text after the name is not examined.
            return false;  // all that was wanted
        }
        return true;
    }
    bool start_object(std::size_t) override { return enter(); }
    bool start_array(std::size_t) override { return enter(); }
    bool end_object() override { return leave(); }
    bool end_array() override { return leave(); }
    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }
    // Ends the parse quietly, without an exception; a name found before the fault stays in the
    // reader.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }

private:
    bool enter() {
        // A container in place of the name clears the flag, so the "x" in {"cmd":["x"]} is not
        // mistaken for it.
        at_name_ = false;
        ++depth_;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    bool scalar() {
        at_name_ = false;
        return true;
    }

    std::size_t depth_ = 0;
    bool at_name_ = false;
};

std::optional<std::string> command_name_of(std::string_view message) {
    CommandNameReader reader;
    // The last argument turns off the check for trailing input. The result of the parse is
    // ignored, because the text is already known to be faulty and what counts is whether a name
    // was reached.
    nlohmann::json::sax_parse(message, &reader, nlohmann::json::input_format_t::json, false);
    return reader.name;
}

// What is wrong with a message, in words that quote none of it.
std::string fault_description(const nlohmann::json::exception& error) {
    if (const auto* parse = dynamic_cast<const nlohmann::json::parse_error*>(&error))
        return fmt::format("not valid JSON at byte {}", parse->byte);
    // Reached by valid JSON whose number does not fit a double, such as 7e99999.
    if (dynamic_cast<const nlohmann::json::out_of_range*>(&error) != nullptr) return "a number out of range";
    return fmt::format("JSON error {}", error.id);
}

// Why the text may not be parsed, or empty when it may.
std::string refusal(std::string_view text) {
    // Checked before the nesting scan, so that scan runs over a bounded text. A text of exactly
    // the limit, 16777216 bytes, passes.
    if (text.size() > max_message_bytes)
        return fmt::format("message refused: {} bytes is more than the limit of {} bytes", text.size(),
                           max_message_bytes);
    // Depth 256 is accepted and 257 refused.
    if (base::json_nesting_depth(text) > max_message_depth)
        return fmt::format("message refused: nested deeper than {} levels", max_message_depth);
    return {};
}

}  // namespace

void Invoker::invoke(std::string name, std::string_view payload_json, AnswerSink answer, std::stop_token stop) {
    Reply reply(std::move(answer));
    if (auto reason = refusal(payload_json); !reason.empty()) {
        log::warn(invoker_log_target, "Refused command {}: {}", base::sanitize_for_message(name), reason);
        reply.reject_text(reason);
        return;
    }
    // With exceptions turned off, a syntax error yields a discarded value, which is tested below.
    auto payload = std::make_shared<nlohmann::json>(nlohmann::json::parse(payload_json, nullptr, false));
    // The name and the reply are moved into the call here; from now on use call.name and
    // call.reply, not the locals.
    CommandCall call{std::move(name), payload, std::move(reply), &app_, std::move(stop)};
    if (payload->is_discarded()) {
        call.reply.reject_text(fmt::format("invalid arguments for command {}: not JSON", call.name));
        return;
    }
    dispatch(call);
}

void Invoker::invoke_message(std::string_view message_json, AnswerSink answer, std::stop_token stop) {
    Reply reply(std::move(answer));
    if (auto reason = refusal(message_json); !reason.empty()) {
        log::warn(invoker_log_target, "Refused a bridge message: {}", reason);
        reply.reject_text(reason);
        return;
    }
    nlohmann::json message;
    try {
        message = nlohmann::json::parse(message_json);
    } catch (const nlohmann::json::exception& error) {
        // The parser's text quotes what it last read, which may be an
        // argument such as a password: the log gets the kind of fault and
        // the command's name only. The page gets the whole text back.
        auto name = command_name_of(message_json);
        log::warn(invoker_log_target, "Refused a malformed bridge message for command {}: {}",
                  name ? base::sanitize_for_message(*name) : std::string("(unknown)"), fault_description(error));
        reply.reject_text(fmt::format("malformed message: {}", error.what()));
        return;
    }
    auto cmd = message.is_object() ? message.find("cmd") : message.end();
    // Catches valid JSON of the wrong shape, such as [], {"args":{}} or {"cmd":7}.
    if (!message.is_object() || cmd == message.end() || !cmd->is_string()) {
        log::warn(invoker_log_target, "Refused a bridge message without a command name");
        reply.reject_text("malformed message: no command name");
        return;
    }
    // Absent args become an empty object, but an explicit null or array is passed on as it is, so
    // a handler cannot count on getting an object.
    auto args = message.find("args");
    auto payload =
        std::make_shared<nlohmann::json>(args != message.end() ? std::move(*args) : nlohmann::json::object());
    CommandCall call{cmd->get<std::string>(), payload, std::move(reply), &app_, std::move(stop)};
    dispatch(call);
}

// The barrier between a command and the transport: whatever a handler throws
// ends as the call's rejection instead of unwinding into a GTK callback.
void Invoker::dispatch(CommandCall& call) {
    // A copy, because the handler gets the call by reference and may move its name away, while the
    // log lines below still need it.
    const std::string name = call.name;
    const auto started = std::chrono::steady_clock::now();
    try {
        // Built-ins go first, so the handler does not see a name they have claimed. An empty
        // handler counts as not handling the command.
        bool handled = invoke_builtin(call) || (handler_ && handler_(call));
        if (!handled) {
            log::debug(invoker_log_target, "Command {} not found", base::sanitize_for_message(name));
            call.reply.reject_text(fmt::format("Command {} not found", name));
        }
    } catch (const std::exception& error) {
        log::error(invoker_log_target, "Command {} failed: {}", base::sanitize_for_message(name),
                   base::sanitize_for_message(error.what()));
        call.reply.reject_text(error.what());
    } catch (...) {
        log::error(invoker_log_target, "Command {} failed with an unknown error", base::sanitize_for_message(name));
        call.reply.reject_text(fmt::format("Command {} failed", name));
    }
    // Measures the time until the handler returned. A command that keeps its reply and answers
    // later may take longer than this shows.
    log::debug(
        invoker_log_target, "Command {} dispatched in {} ms", base::sanitize_for_message(name),
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
}

// Returns true when the command was claimed, even if it was answered with a rejection; false
// passes it on to the application's handler.
bool Invoker::invoke_builtin(CommandCall& call) {
    const auto& payload = *call.payload;
    if (call.name == emit_event_command) {
        const auto event = text_member(payload, "event");
        // json::value throws on anything but an object, hence the test. A missing payload reaches
        // the listener as null.
        const auto value = payload.is_object() ? payload.value("payload", nlohmann::json()) : nlohmann::json();
        if (!app_.hear_from_page(event, value, call.stop))
            log::debug(invoker_log_target, "No one hears the page's event {}", base::sanitize_for_message(event));
        call.reply.resolve(nullptr);
        return true;
    }
    // Without the plugin the name falls through to the handler, and ends as "not found" if that
    // declines it too.
    if (plugins_.url_opener && call.name == open_url_command) {
        auto opened = app_.opener().open_url(text_member(payload, "url"));
        if (opened) call.reply.resolve(nullptr);
        else call.reply.reject_text(opened.error().message());
        return true;
    }
    // Comes after the event and URL commands because those do not depend on the dialogs plugin.
    if (!plugins_.dialogs) return false;
    if (call.name == message_dialog_command) {
        MessageRequest request{text_member(payload, "title"), text_member(payload, "message"), MessageKind::info};
        // An unknown or missing kind leaves the request at info.
        auto kind = text_member(payload, "kind");
        if (kind == "warning") request.kind = MessageKind::warning;
        else if (kind == "error") request.kind = MessageKind::error;
        app_.dialogs().message(request);
        call.reply.resolve(nullptr);
        return true;
    }
    if (call.name == open_dialog_command) {
        OpenFileRequest request{text_member(payload, "title"), filters_member(payload),
                                bool_member(payload, "multiple"), bool_member(payload, "directory")};
        auto paths = app_.dialogs().open_files(request);
        // The shape of the answer depends on the request: null for no selection, an array when
        // multiple was asked for, else a plain string. With multiple set, one chosen file still
        // gives an array of one.
        if (paths.empty()) call.reply.resolve(nullptr);
        else if (request.multiple) call.reply.resolve(paths);
        else call.reply.resolve(paths.front());
        return true;
    }
    if (call.name == save_dialog_command) {
        SaveFileRequest request{text_member(payload, "title"), text_member(payload, "defaultPath"),
                                filters_member(payload)};
        // The reply moves into the callback, so the page is answered whenever the dialog is. The
        // lambda is mutable because answering needs a non-const reply.
        auto on_answer = [reply = std::move(call.reply)](SaveFileAnswer answer) mutable {
            answer_save_dialog(reply, answer);
        };
        app_.dialogs().save_file(request, SaveFileReply(std::move(on_answer)));
        return true;
    }
    return false;
}

}  // namespace installer_ui_lib::shell

#include "ui/shell/invoker.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commons/base/log.h"

namespace installer_ui_lib::shell {
namespace log = installer_commons::base::log;
namespace {

constexpr std::string_view log_target = "installer_ui_lib::shell::invoker";

std::string text_member(const nlohmann::json& payload, const char* key) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

bool bool_member(const nlohmann::json& payload, const char* key) {
    if (payload.is_object()) {
        auto it = payload.find(key);
        if (it != payload.end() && it->is_boolean()) return it->get<bool>();
    }
    return false;
}

std::vector<FileFilter> filters_member(const nlohmann::json& payload) {
    std::vector<FileFilter> filters;
    if (!payload.is_object() || !payload.contains("filters") || !payload["filters"].is_array()) return filters;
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

}  // namespace

void Invoker::invoke(std::string name, std::string_view payload_json, AnswerSink answer) {
    auto payload = std::make_shared<nlohmann::json>(nlohmann::json::parse(payload_json, nullptr, false));
    CommandCall call{std::move(name), payload, Reply(std::move(answer)), &app_};
    if (payload->is_discarded()) {
        call.reply.reject_text(fmt::format("invalid arguments for command {}: not JSON", call.name));
        return;
    }
    if (invoke_builtin(call)) return;
    const std::string name_copy = call.name;
    bool handled = handler_ && handler_(call);
    if (!handled) {
        log::debug(log_target, "Command {} not found", name_copy);
        call.reply.reject_text(fmt::format("Command {} not found", name_copy));
    }
}

bool Invoker::invoke_builtin(CommandCall& call) {
    const auto& payload = *call.payload;
    if (plugins_.url_opener && call.name == open_url_command) {
        auto opened = app_.opener().open_url(text_member(payload, "url"));
        if (opened) call.reply.resolve(nullptr);
        else call.reply.reject_text(opened.error().message());
        return true;
    }
    if (!plugins_.dialogs) return false;
    if (call.name == message_dialog_command) {
        MessageRequest request{text_member(payload, "title"), text_member(payload, "message"), MessageKind::info};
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
        if (paths.empty()) call.reply.resolve(nullptr);
        else if (request.multiple) call.reply.resolve(paths);
        else call.reply.resolve(paths.front());
        return true;
    }
    if (call.name == save_dialog_command) {
        SaveFileRequest request{text_member(payload, "title"), text_member(payload, "defaultPath"),
                                filters_member(payload)};
        auto path = app_.dialogs().save_file(request);
        if (path) call.reply.resolve(*path);
        else call.reply.resolve(nullptr);
        return true;
    }
    return false;
}

}  // namespace installer_ui_lib::shell

#include "commons/platform/templating/renderer_protocol.h"

#include <fmt/core.h>

#include <optional>
#include <utility>

namespace installer_commons::platform::templating {
namespace {

using nlohmann::json;

// The names the answer gives the kinds: fixed words rather than numbers, so
// that a renderer left from another build cannot be misread.
std::string_view kind_name(TemplateErrorKind kind) {
    switch (kind) {
        case TemplateErrorKind::invalid_settings: return "invalid_settings";
        case TemplateErrorKind::syntax: return "syntax";
        case TemplateErrorKind::unknown_filter: return "unknown_filter";
        case TemplateErrorKind::unknown_test: return "unknown_test";
        case TemplateErrorKind::undefined_value: return "undefined_value";
        case TemplateErrorKind::invalid_operation: return "invalid_operation";
        case TemplateErrorKind::nesting_limit: return "nesting_limit";
        case TemplateErrorKind::size_limit: return "size_limit";
        case TemplateErrorKind::work_limit: return "work_limit";
        case TemplateErrorKind::stopped: return "stopped";
        case TemplateErrorKind::memory_limit: return "memory_limit";
        case TemplateErrorKind::process_failed: return "process_failed";
    }
    return {};
}

std::optional<TemplateErrorKind> kind_named(std::string_view name) {
    // Every value of the enumeration is below this; kind_name names each.
    for (int value = 0; value < 64; ++value) {
        const auto kind = static_cast<TemplateErrorKind>(value);
        if (!name.empty() && kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

json settings_to_json(const TemplateSettings& settings) {
    const Delimiters& d = settings.delimiters;
    json out{
        {"delimiters", {d.variable_start, d.variable_end, d.block_start, d.block_end, d.comment_start, d.comment_end}},
        {"nesting_limit", settings.nesting_limit},
        {"max_output_bytes", settings.max_output_bytes},
        {"max_range_length", settings.max_range_length},
        {"max_work_steps", settings.max_work_steps},
        {"time_limit_ms", nullptr}};
    if (settings.time_limit) out["time_limit_ms"] = settings.time_limit->count();
    return out;
}

TemplateSettings settings_from_json(const json& in) {
    TemplateSettings settings;
    const json& d = in.at("delimiters");
    settings.delimiters =
        Delimiters{d.at(0).get<std::string>(), d.at(1).get<std::string>(), d.at(2).get<std::string>(),
                   d.at(3).get<std::string>(), d.at(4).get<std::string>(), d.at(5).get<std::string>()};
    settings.nesting_limit = in.at("nesting_limit").get<std::size_t>();
    settings.max_output_bytes = in.at("max_output_bytes").get<std::size_t>();
    settings.max_range_length = in.at("max_range_length").get<std::size_t>();
    settings.max_work_steps = in.at("max_work_steps").get<std::size_t>();
    if (const json& limit = in.at("time_limit_ms"); !limit.is_null())
        settings.time_limit = std::chrono::milliseconds(limit.get<std::chrono::milliseconds::rep>());
    return settings;
}

}  // namespace

std::expected<std::string, std::string> encode_request(std::string_view source, std::string_view name,
                                                       const json& context, const TemplateSettings& settings) {
    try {
        return json{
            {"template", source}, {"name", name}, {"settings", settings_to_json(settings)}, {"context", context}}
            .dump();
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<RenderRequest, std::string> decode_request(std::string_view text) {
    try {
        json in = json::parse(text);
        RenderRequest request;
        request.source = in.at("template").get<std::string>();
        request.name = in.at("name").get<std::string>();
        request.settings = settings_from_json(in.at("settings"));
        request.context = std::move(in.at("context"));
        return request;
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

std::string answer_header(const std::expected<std::string, TemplateError>& rendered, std::size_t peak_resident_bytes) {
    json header{{"peak_resident_bytes", peak_resident_bytes}};
    if (rendered) {
        header["rendered_bytes"] = rendered->size();
    } else {
        const TemplateError& error = rendered.error();
        header["error"] = {{"kind", kind_name(error.kind)},
                           {"detail", error.detail},
                           {"template", error.template_name},
                           {"line", error.line}};
    }
    // An error's text quotes the template, which need not be valid UTF-8.
    return header.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

std::expected<RenderAnswer, std::string> decode_answer(std::string_view text) {
    const std::size_t line_end = text.substr(0, max_answer_header_bytes).find('\n');
    if (line_end == std::string_view::npos) return std::unexpected(std::string("it has no header line"));
    const std::string_view rest = text.substr(line_end + 1);
    try {
        const json header = json::parse(text.substr(0, line_end));
        RenderAnswer answer;
        answer.peak_resident_bytes = header.at("peak_resident_bytes").get<std::size_t>();
        if (const auto error = header.find("error"); error != header.end()) {
            const std::string kind = error->at("kind").get<std::string>();
            const auto known = kind_named(kind);
            if (!known) return std::unexpected(fmt::format("it names an unknown kind of error '{}'", kind));
            answer.rendered = std::unexpected(TemplateError{*known, error->at("detail").get<std::string>(),
                                                            error->at("template").get<std::string>(),
                                                            error->at("line").get<std::size_t>()});
            if (!rest.empty()) return std::unexpected(std::string("it has text after an error"));
            return answer;
        }
        if (header.at("rendered_bytes").get<std::size_t>() != rest.size())
            return std::unexpected(fmt::format("it announces {} bytes and holds {}",
                                               header.at("rendered_bytes").get<std::size_t>(), rest.size()));
        answer.rendered = std::string(rest);
        return answer;
    } catch (const json::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
}

}  // namespace installer_commons::platform::templating

/*
 * Turns requests and answers between a program and its template renderer into JSON and back. On
 * the renderer's side, decode_request unpacks the template, settings and context, and
 * answer_header describes the outcome in one line. On the caller's side, decode_answer checks that
 * line field by field before it accepts the bytes after it. The two directions fail differently:
 * request reading lets nlohmann throw and catches it in one place, while answer reading returns an
 * error text at the first check that fails. Both share the word table for error kinds.
 */
#include "commons/platform/templating/renderer_protocol.h"

#include <fmt/core.h>

#include <optional>
#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/protocol_json.h"

namespace installer_commons::platform::templating {
namespace {

using nlohmann::json;

// An error's texts as the caller passes them on: the engine's own are far
// shorter, and quote outside text in short escaped excerpts already.
constexpr std::size_t max_error_detail_bytes = 2048;
constexpr std::size_t max_error_template_name_bytes = 200;
// The header's values: its counts, and an error's four fields.
constexpr std::size_t max_answer_header_values = 16;

}  // namespace

// The switch has no default, so a compiler's switch warning can point at a new kind that has no
// word yet.
std::string_view template_error_kind_name(TemplateErrorKind kind) {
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
    // Reached for a number that is no enumerator; template_error_kind_named depends on this empty
    // result while it tries numbers.
    return {};
}

// Searches by asking template_error_kind_name for each number in turn, so the words stand in one
// table and the two directions cannot drift apart.
std::optional<TemplateErrorKind> template_error_kind_named(std::string_view name) {
    // Every value of the enumeration is below this; template_error_kind_name
    // names each.
    for (int value = 0; value < 64; ++value) {
        const auto kind = static_cast<TemplateErrorKind>(value);
        // Numbers without a kind give an empty word, so an empty `name` would match the first of
        // them if it were not ruled out here.
        if (!name.empty() && template_error_kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

// The keys and the order of the six delimiters must match settings_from_json, which reads the
// delimiters by position.
json settings_to_json(const TemplateSettings& settings) {
    const Delimiters& d = settings.delimiters;
    json out{
        {"delimiters", {d.variable_start, d.variable_end, d.block_start, d.block_end, d.comment_start, d.comment_end}},
        {"nesting_limit", settings.nesting_limit},
        {"max_output_bytes", settings.max_output_bytes},
        {"max_range_length", settings.max_range_length},
        {"max_work_steps", settings.max_work_steps},
        {"time_limit_ms", nullptr}};
    // Null stays in place when there is no limit, which keeps "no limit" distinct from a limit of
    // 0 ms.
    if (settings.time_limit) out["time_limit_ms"] = settings.time_limit->count();
    return out;
}

namespace {

// Reads with at() and get(), which throw a json::exception on a missing key, a short delimiter
// list or a value of the wrong type. It catches nothing itself, so it has to be called inside a
// try such as decode_request's.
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
    // The key must be present even when there is no limit: null leaves the default of
    // TemplateSettings, a missing key throws.
    if (const json& limit = in.at("time_limit_ms"); !limit.is_null())
        settings.time_limit = std::chrono::milliseconds(limit.get<std::chrono::milliseconds::rep>());
    return settings;
}

}  // namespace

// Fails as a whole: the first missing or mistyped field ends the reading, and no partly filled
// request is returned.
std::expected<RenderRequest, std::string> decode_request(std::string_view text) {
    try {
        json in = json::parse(text);
        RenderRequest request;
        request.source = in.at("template").get<std::string>();
        request.name = in.at("name").get<std::string>();
        request.settings = settings_from_json(in.at("settings"));
        // Moved out of the parsed document, as a context can be large and a copy would hold it
        // twice in the renderer's capped memory. This is why `in` is not const. The kind of the
        // context is not checked here.
        request.context = std::move(in.at("context"));
        return request;
    } catch (const json::exception& error) {
        // Covers malformed JSON, missing keys and wrong types alike. Other exceptions, such as a
        // failed allocation, pass through to the caller.
        return std::unexpected(std::string(error.what()));
    }
}

// The compact dump escapes line ends inside texts, so the first raw line end is the header's own,
// and decode_answer can split there. Five bytes rendered at a peak of 4096 give
// {"peak_resident_bytes":4096,"rendered_bytes":5} and a line end.
std::string answer_header(const std::expected<std::string, TemplateError>& rendered, std::size_t peak_resident_bytes) {
    json header{{"peak_resident_bytes", peak_resident_bytes}};
    if (rendered) {
        header["rendered_bytes"] = rendered->size();
    } else {
        const TemplateError& error = rendered.error();
        header["error"] = {{"kind", template_error_kind_name(error.kind)},
                           {"detail", error.detail},
                           {"template", error.template_name},
                           {"line", error.line}};
    }
    // An error's text quotes the template, which need not be valid UTF-8.
    return header.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

namespace {

// Parsed JSON holds 5 as an unsigned number, but -1, 5.0 and "5" as other types, so those are
// refused instead of being converted.
std::expected<std::size_t, std::string> count_at(const json& header, std::string_view key) {
    const auto found = header.find(key);
    if (found == header.end() || !found->is_number_unsigned())
        return std::unexpected(fmt::format("its '{}' is not a whole number", key));
    return found->get<std::size_t>();
}

std::expected<std::string, std::string> text_at(const json& object, std::string_view key, std::size_t max_bytes) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string())
        return std::unexpected(fmt::format("its error's '{}' is not a text", key));
    return base::escape_controls(found->get_ref<const std::string&>(), max_bytes);
}

}  // namespace

// Takes `text` by value so that its buffer can become the result. The header is checked first,
// then either the error's fields or the announced length, and `text` stays unchanged until all
// checks have passed.
std::expected<RenderAnswer, std::string> decode_answer(std::string text, std::size_t max_output_bytes) {
    // Looks for the line end within the header bound only, so a long answer without one is not
    // searched to its end. The line end itself has to lie within that bound.
    const std::size_t line_end = std::string_view(text).substr(0, max_answer_header_bytes).find('\n');
    if (line_end == std::string_view::npos) return std::unexpected(std::string("it has no header line"));
    // A view into `text`, valid only until the erase below.
    const std::string_view header_text = std::string_view(text).substr(0, line_end);
    // The header is one flat object, with the error's one level below.
    auto read = base::read_protocol_json(
        header_text, {.max_bytes = max_answer_header_bytes, .max_depth = 2, .max_values = max_answer_header_values});
    if (!read && read.error().fault == base::ProtocolJsonFault::too_deep)
        return std::unexpected(std::string("its header nests deeper than a header does"));
    if (!read && read.error().fault == base::ProtocolJsonFault::too_many_values)
        return std::unexpected(std::string("its header holds more values than a header does"));
    // Malformed JSON and the remaining faults end up here together with a header that is valid
    // JSON but no object.
    if (!read || !read->is_object()) return std::unexpected(std::string("its header is not a JSON object"));
    const json header = std::move(*read);
    RenderAnswer answer;
    auto peak = count_at(header, "peak_resident_bytes");
    if (!peak) return std::unexpected(peak.error());
    answer.peak_resident_bytes = *peak;
    // Cannot wrap, since the line end was found inside `text`: with 46 bytes and the line end at
    // 40, the body has 5.
    const std::size_t body_bytes = text.size() - line_end - 1;
    // The presence of "error" alone decides the branch; a "rendered_bytes" beside it is not looked
    // at.
    if (const auto error = header.find("error"); error != header.end()) {
        if (!error->is_object()) return std::unexpected(std::string("its error is not a JSON object"));
        const auto kind_field = error->find("kind");
        const auto known = kind_field != error->end() && kind_field->is_string()
                               ? template_error_kind_named(kind_field->get_ref<const std::string&>())
                               : std::nullopt;
        // A missing kind, one that is not a string and an unknown word are all refused here,
        // before the other fields are read.
        if (!known) return std::unexpected(std::string("it names no kind of error it may give"));
        auto detail = text_at(*error, "detail", max_error_detail_bytes);
        if (!detail) return std::unexpected(detail.error());
        auto name = text_at(*error, "template", max_error_template_name_bytes);
        if (!name) return std::unexpected(name.error());
        auto line = count_at(*error, "line");
        if (!line) return std::unexpected(line.error());
        if (body_bytes != 0) return std::unexpected(std::string("it has text after an error"));
        answer.rendered = std::unexpected(TemplateError{*known, std::move(*detail), std::move(*name), *line});
        return answer;
    }
    auto announced = count_at(header, "rendered_bytes");
    if (!announced) return std::unexpected(announced.error());
    // Checked before the comparison with the body, so once both checks pass the body too is within
    // the bound.
    if (*announced > max_output_bytes)
        return std::unexpected(fmt::format("it announces {} bytes, more than the {} bytes of output allowed",
                                           *announced, max_output_bytes));
    if (*announced != body_bytes)
        return std::unexpected(fmt::format("it announces {} bytes and holds {}", *announced, body_bytes));
    // Shifts the body to the front of the same buffer, which is then moved into the answer, so no
    // second buffer of that size is needed.
    text.erase(0, line_end + 1);
    answer.rendered = std::move(text);
    return answer;
}

}  // namespace installer_commons::platform::templating

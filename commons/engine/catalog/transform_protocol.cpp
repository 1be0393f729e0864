/*
 * Writes and reads the JSON lines that pass between the installer and its evaluator. A request is
 * decoded once, whole; the answer is built line by line by the *_line functions and read back by
 * decode_transform_answer. Both directions share the same name functions, so the words written are
 * the words recognized. Reading works as a small state machine whose state is the TransformAnswer
 * being filled: its entries, bind_error and through decide which line may come next. Strings that
 * may hold secrets are wiped before their JSON objects are reused or dropped.
 */
#include "commons/engine/catalog/transform_protocol.h"

#include <fmt/core.h>

#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/protocol_json.h"
#include "commons/base/secret_json.h"
#include "commons/base/utf8.h"

namespace installer_commons::engine::catalog {
namespace {

namespace cel = platform::cel;
using base::wipe_json_strings;
using nlohmann::json;

std::string_view transform_stage_name(TransformStage stage) {
    switch (stage) {
        case TransformStage::parse: return "parse";
        case TransformStage::evaluate: return "evaluate";
        case TransformStage::convert: return "convert";
    }
    return {};
}

std::optional<TransformStage> transform_stage_named(std::string_view name) {
    // A new stage must be added to this list as well as to transform_stage_name: error_line would
    // write a stage left out here, but decode_lines would refuse it as "is not an error".
    for (TransformStage stage : {TransformStage::parse, TransformStage::evaluate, TransformStage::convert})
        if (transform_stage_name(stage) == name) return stage;
    return std::nullopt;
}

}  // namespace

// These words are part of the protocol: error_line writes them and cel_error_kind_named finds a
// kind by comparing with them. A value without a case gives an empty name, which that search
// relies on to skip unused numbers.
std::string_view cel_error_kind_name(cel::CelErrorKind kind) {
    switch (kind) {
        case cel::CelErrorKind::syntax: return "syntax";
        case cel::CelErrorKind::undeclared_reference: return "undeclared_reference";
        case cel::CelErrorKind::no_matching_overload: return "no_matching_overload";
        case cel::CelErrorKind::no_such_key: return "no_such_key";
        case cel::CelErrorKind::index_out_of_range: return "index_out_of_range";
        case cel::CelErrorKind::division_by_zero: return "division_by_zero";
        case cel::CelErrorKind::overflow: return "overflow";
        case cel::CelErrorKind::invalid_argument: return "invalid_argument";
        case cel::CelErrorKind::limit_exceeded: return "limit_exceeded";
        case cel::CelErrorKind::not_convertible: return "not_convertible";
        case cel::CelErrorKind::stopped: return "stopped";
        case cel::CelErrorKind::time_limit_exceeded: return "time_limit_exceeded";
    }
    return {};
}

namespace {

std::optional<cel::CelErrorKind> cel_error_kind_named(std::string_view name) {
    // Every value of the enumeration is below this; cel_error_kind_name names each.
    for (int value = 0; value < 64; ++value) {
        const auto kind = static_cast<cel::CelErrorKind>(value);
        // Numbers that no kind uses have an empty name, so without the empty check an empty word
        // in an answer would match the first of them and yield a kind that does not exist.
        if (!name.empty() && cel_error_kind_name(kind) == name) return kind;
    }
    return std::nullopt;
}

// At most `max_bytes` of `text`, cut after a whole character with "…".
std::string cut_message(std::string_view text, std::size_t max_bytes) {
    // The "…" comes on top of the limit and takes three bytes in UTF-8, so a text cut at 1024
    // bytes can be up to 1027 long.
    const std::string_view kept = base::utf8_prefix(text, max_bytes);
    return kept.size() < text.size() ? std::string(kept) + "…" : std::string(kept);
}

std::string answer_line(const json& object) {
    // Indent -1 keeps the object on one line, and JSON escapes line breaks inside strings, so the
    // only raw '\n' is the one added here, which decode_lines splits on. The replace handler
    // substitutes bytes that are not valid UTF-8, where the default would throw and lose the error
    // being reported.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

// Gives nothing when the member is absent or not a string, which callers treat as a malformed
// line. The 8 bytes over the message limit leave room for the "…" that cut_message may have added.
std::optional<std::string> answer_text(const json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return base::escape_controls(found->get_ref<const std::string&>(), max_transform_message_bytes + 8);
}

}  // namespace

std::expected<TransformRequest, std::string> decode_transform_request(std::string_view text) {
    // The data nests at most max_transform_json_depth deep inside the request.
    json in = base::read_protocol_json(
                  text, {.max_bytes = max_transform_request_bytes, .max_depth = max_transform_json_depth + 1})
                  .value_or(json());
    // Declared after `in`, so it runs before `in` is destroyed, on every return including the
    // early errors. It wipes only what is still in `in`: the expressions are copied out and the
    // data is moved out, so those belong to the returned request.
    struct WipeLeft {
        json& in;
        ~WipeLeft() { wipe_json_strings(in); }
    } wipe_left{in};
    const auto mode = in.is_object() ? in.find("mode") : in.end();
    const auto expressions = in.is_object() ? in.find("expressions") : in.end();
    const auto data = in.is_object() ? in.find("data") : in.end();
    // The comparisons with end() come first because the later tests dereference the iterators. A
    // text that could not be read has become null here and fails the same way. Since only two mode
    // words get past this, the choice below may treat whatever is not "check" as apply.
    if (mode == in.end() || expressions == in.end() || data == in.end() || !expressions->is_array() ||
        (*mode != "check" && *mode != "apply"))
        return std::unexpected(std::string("it is not a request of the evaluator's"));
    TransformRequest request;
    request.mode = *mode == "check" ? TransformMode::check : TransformMode::apply;
    for (const json& expression : *expressions) {
        if (!expression.is_string()) return std::unexpected(std::string("an expression is not a text"));
        request.expressions.push_back(expression.get<std::string>());
    }
    request.data = std::move(*data);
    return request;
}

// The stage is looked at before the kind: any parse failure is an issue, while a later failure is
// one only for an undeclared reference. A no_such_key at evaluate, for example, gives nullopt.
std::optional<std::string> check_issue_message(TransformStage stage, const cel::CelError& error) {
    if (stage == TransformStage::parse) return "invalid CEL: " + error.message;
    if (error.kind != cel::CelErrorKind::undeclared_reference) return std::nullopt;
    // The name comes from the catalog: quoted short and escaped.
    return fmt::format(
        "references undeclared variable '{}' — only `data` is available (did you forget the `data.` prefix?)",
        base::sanitize_for_message(error.name, 100));
}

std::string bind_failure_line(const cel::CelError& error) {
    return answer_line({{"bind", cut_message(error.message, max_transform_message_bytes)}});
}

std::string passed_line() { return "{}\n"; }

std::string value_line(const json& value) {
    // Written where every buffer it outgrows is wiped: a secret mapping's
    // results pass through here.
    base::SecretText line;
    // The frame is written by hand because wrapping `value` in another JSON object would make a
    // further copy of its strings.
    line.append(R"({"value":)");
    base::append_json(line, value, json::error_handler_t::replace);
    line.append("}\n");
    return std::string(line.expose());
}

// decode_lines demands exactly these four members, so `name` is sent even when empty, and a member
// added here must be added to its count too.
std::string error_line(TransformStage stage, const cel::CelError& error) {
    return answer_line({{"stage", transform_stage_name(stage)},
                        {"kind", cel_error_kind_name(error.kind)},
                        {"message", cut_message(error.message, max_transform_message_bytes)},
                        {"name", cut_message(error.name, max_transform_message_bytes)}});
}

std::string end_line(std::size_t peak_resident_bytes) {
    return answer_line({{"end", true}, {"peak_resident_bytes", peak_resident_bytes}});
}

namespace {

// Reads the lines into `answer`, each line's object into `object`: what is
// left in either after a fault is wiped by the caller.
std::expected<void, std::string> decode_lines(std::string_view text, TransformMode mode, std::size_t expression_count,
                                              const base::ProtocolJsonWatch& watch, TransformAnswer& answer,
                                              json& object) {
    // A result nests at most max_transform_json_depth deep, one more inside
    // its line; the lines' values together are bounded as they are read.
    base::ProtocolJsonBounds bounds{
        .max_bytes = max_transform_answer_bytes, .max_depth = max_transform_json_depth + 1, .watch = watch};
    // One budget for the whole answer: each line is read with what the lines before it left over.
    std::size_t values_left = max_transform_answer_values;
    std::size_t line_number = 0;
    for (std::size_t at = 0;;) {
        const std::size_t end = text.find('\n', at);
        // A line without its end was cut short by the evaluator's end.
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++line_number;
        const auto fault = [&](std::string_view what) {
            return std::unexpected(fmt::format("its line {} {}", line_number, what));
        };
        if (answer.through) return fault("comes after its last line");
        // The previous line's strings must be wiped before `object` is assigned again, since the
        // assignment would free them as they are. A result already moved into an entry is no
        // longer in here and stays intact.
        wipe_json_strings(object);
        bounds.max_values = values_left;
        base::ProtocolJsonShape shape;
        auto read = base::read_protocol_json(line, bounds, &shape);
        if (!read) {
            switch (read.error().fault) {
                case base::ProtocolJsonFault::not_json: return fault("is not a JSON object");
                case base::ProtocolJsonFault::too_deep: return fault("nests deeper than a result may");
                case base::ProtocolJsonFault::too_many_values:
                    return fault(fmt::format("holds more values than the {} an answer may hold in all",
                                             max_transform_answer_values));
                default: return fault(base::protocol_json_fault_text(read.error(), line.size(), bounds));
            }
        }
        // A successful read has counted no more than bounds.max_values, which is values_left, so
        // this unsigned subtraction cannot wrap.
        values_left -= shape.values;
        if (!read->is_object()) {
            wipe_json_strings(*read);
            return fault("is not a JSON object");
        }
        object = std::move(*read);
        if (const auto last = object.find("end"); last != object.end()) {
            const auto peak = object.find("peak_resident_bytes");
            // Requiring an unsigned number refuses -1 and 1e300 before the conversion to
            // std::size_t below.
            if (*last != true || peak == object.end() || !peak->is_number_unsigned() || object.size() != 2)
                return fault("is not a last line");
            // Through means every expression answered, or the evaluation
            // ended where it must: at the binding, or at a failure in an
            // application.
            const bool ended_early = answer.bind_error || (mode == TransformMode::apply && !answer.entries.empty() &&
                                                           answer.entries.back().failed());
            // With three expressions in apply mode, two entries are enough if the second failed.
            // In a check a failure does not end the evaluation, so all three must be there.
            if (answer.entries.size() < expression_count && !ended_early)
                return fault("ends the answer before every expression is answered");
            answer.peak_resident_bytes = peak->get<std::size_t>();
            answer.through = true;
            continue;
        }
        if (answer.bind_error ||
            (mode == TransformMode::apply && !answer.entries.empty() && answer.entries.back().failed()))
            return fault("comes after the evaluation ended");
        if (const auto bind = object.find("bind"); bind != object.end()) {
            auto message = answer_text(object, "bind");
            // A binding error stands in place of all answers, so it is accepted only as the sole
            // member of its line and before any entry.
            if (!message || object.size() != 1 || !answer.entries.empty()) return fault("is not a binding's error");
            answer.bind_error = std::move(*message);
            continue;
        }
        // Keeps entries no longer than the expressions sent, so an entry's index is also the index
        // of its expression.
        if (answer.entries.size() >= expression_count) return fault("answers an expression that was not sent");
        TransformEntryAnswer entry;
        if (const auto stage = object.find("stage"); stage != object.end()) {
            const auto named =
                stage->is_string() ? transform_stage_named(stage->get_ref<const std::string&>()) : std::nullopt;
            const auto kind = object.find("kind");
            const auto kind_of = kind != object.end() && kind->is_string()
                                     ? cel_error_kind_named(kind->get_ref<const std::string&>())
                                     : std::nullopt;
            auto message = answer_text(object, "message");
            auto name = answer_text(object, "name");
            if (!named || !kind_of || !message || !name || object.size() != 4) return fault("is not an error");
            entry.stage = *named;
            entry.error = cel::CelError{*kind_of, std::move(*message), std::move(*name)};
        } else if (mode == TransformMode::apply) {
            const auto value = object.find("value");
            if (value == object.end() || object.size() != 1) return fault("is not a result");
            // Moved, so that the next wipe of `object` leaves the result alone and no second copy
            // remains. For the line {"value":1} the deepest level is 1, which makes the result's
            // own depth 0.
            entry.value = std::move(*value);
            // The line's object holds the result one level down.
            entry.value_depth = shape.deepest - 1;
        } else if (!object.empty()) {
            // Reached only in a check, where a passed expression is exactly {}. Its entry gets
            // neither value nor stage, so failed() is false.
            return fault("is not a check's answer");
        }
        answer.entries.push_back(std::move(entry));
    }
    // Running out of whole lines is no error, even without a last line; the caller tells the two
    // apart by answer.through.
    return {};
}

}  // namespace

std::expected<TransformAnswer, std::string> decode_transform_answer(std::string_view text, TransformMode mode,
                                                                    std::size_t expression_count,
                                                                    const base::ProtocolJsonWatch& watch) {
    TransformAnswer answer;
    // Held here rather than in decode_lines, so that one wipe after the call covers each of that
    // function's many returns.
    json object;
    auto read = decode_lines(text, mode, expression_count, watch, answer, object);
    wipe_json_strings(object);
    if (!read) {
        // Results accepted before the faulty line are dropped along with the answer, so their
        // strings are wiped first. On success they pass to the caller unwiped.
        for (TransformEntryAnswer& entry : answer.entries)
            if (entry.value) wipe_json_strings(*entry.value);
        return std::unexpected(std::move(read.error()));
    }
    return answer;
}

}  // namespace installer_commons::engine::catalog

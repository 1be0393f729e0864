#pragma once
// What passes between the installer, which evaluates a catalog's CEL
// expressions in a process of its own (transform.h), and the program it
// starts for each expression map (installer-cel-evaluator,
// cel_evaluator_main.cpp): the request on the evaluator's standard input,
// its answer on its standard output, and the bounds both sides hold.
//
// The request is one JSON document: what to do, the map's expressions in
// target order and the data bound as `data`. The answer is one line of
// compact JSON per expression, written as soon as that expression is done,
// so that an evaluator ended from outside has still told how far it got;
// then one last line that says it is through.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/protocol_json.h"
#include "commons/base/secret_text.h"
#include "commons/platform/cel/cel_error.h"

namespace installer_commons::engine::catalog {

// The program's file name, beside the installer's own.
inline constexpr std::string_view cel_evaluator_name = "installer-cel-evaluator";

// A map of a catalog evaluates in milliseconds; one that takes seconds is
// hostile or broken, and the install waits for nothing else meanwhile.
inline constexpr std::chrono::milliseconds transform_time_limit{5000};
// The evaluator is ended this long after the time limit, so that where it
// heeds a limit of its own, its error comes first.
inline constexpr std::chrono::milliseconds transform_time_limit_grace{250};

// What the results of one map may take as JSON text together: chart values
// and secret data, whose largest part is a certificate or key file of at
// most 1 MiB. The installer reads and parses them, so this bounds what a
// map costs its memory.
inline constexpr std::size_t max_transform_result_bytes = std::size_t{8} << 20;
// An error's message as the evaluator sends it.
inline constexpr std::size_t max_transform_message_bytes = 1024;
// How many values the results of one map may hold together, as the
// installer reads them back: what a chart's values or a secret's data hold
// is counted in thousands, and each value read costs the installer's
// memory tens of bytes.
inline constexpr std::size_t max_transform_answer_values = 1'000'000;
// Everything of an answer besides the results: the lines of passed
// expressions and of errors, and the last line.
inline constexpr std::size_t max_transform_answer_overhead = std::size_t{256} << 10;
inline constexpr std::size_t max_transform_answer_bytes = max_transform_result_bytes + max_transform_answer_overhead;
// The largest request the evaluator reads: a map's expressions (a rendered
// catalog holds them all) and the provider's data.
inline constexpr std::size_t max_transform_request_bytes = std::size_t{32} << 20;
// How deeply data and results nest, as the evaluator converts them and the
// installer reads them back: as deep as the installer's YAML documents may
// nest, so that chart values built of them are merged, copied and written
// (by recursive code) no deeper than that.
inline constexpr std::size_t max_transform_json_depth = 128;

enum class TransformMode {
    // Every expression over `data`, each answered passed or with its error.
    check,
    // Each expression's result as JSON, until the first that fails.
    apply,
};

// Where an expression failed.
enum class TransformStage { parse, evaluate, convert };

// The word the answer gives a kind of the evaluator's errors ("no_such_key"):
// fixed words rather than numbers, so that an evaluator left from another
// build cannot be misread.
std::string_view cel_error_kind_name(platform::cel::CelErrorKind kind);

struct TransformRequest {
    TransformMode mode = TransformMode::apply;
    std::vector<std::string> expressions;
    nlohmann::json data;
};

// The request, written once into the buffer the evaluator's input is fed
// from; an error when a text is not valid UTF-8 (the library's message,
// which quotes none of it). In transform_request.cpp.
std::expected<base::SecretText, std::string> encode_transform_request(TransformMode mode,
                                                                      std::span<const std::string_view> expressions,
                                                                      const nlohmann::json& data);
std::expected<TransformRequest, std::string> decode_transform_request(std::string_view text);

// The evaluator's lines, each with its line end: `data` could not be bound;
// an expression passed the check; an expression's result; an expression's
// error (its message cut to max_transform_message_bytes); the last line.
std::string bind_failure_line(const platform::cel::CelError& error);
std::string passed_line();
std::string value_line(const nlohmann::json& value);
std::string error_line(TransformStage stage, const platform::cel::CelError& error);
std::string end_line(std::size_t peak_resident_bytes);

// What the static check says of an expression that failed at `stage` with
// `error`: only a parse failure or a name the environment does not offer is
// an issue ("invalid CEL: …", "references undeclared variable '…' — …");
// none for any other failure.
std::optional<std::string> check_issue_message(TransformStage stage, const platform::cel::CelError& error);

struct TransformEntryAnswer {
    // apply: the expression's result, and how deeply it nests (a scalar 0,
    // an empty array 1), as its line's reading counted it.
    std::optional<nlohmann::json> value;
    std::size_t value_depth = 0;
    // The expression's error; its message with control characters escaped.
    std::optional<TransformStage> stage;
    platform::cel::CelError error{platform::cel::CelErrorKind::syntax, {}, {}};

    bool failed() const { return stage.has_value(); }
};

struct TransformAnswer {
    // The message of `data`'s binding, which failed.
    std::optional<std::string> bind_error;
    // One for each expression the evaluator got through, in order.
    std::vector<TransformEntryAnswer> entries;
    // The last line came: the evaluator is through.
    bool through = false;
    std::size_t peak_resident_bytes = 0;
};

// Reads the whole lines of what the evaluator wrote for a request of
// `expression_count` expressions in `mode` (an answer cut short by the
// evaluator's end reads up to its last whole line). Nothing in it is
// trusted: each line is read by the protocol's reader (protocol_json.h),
// heeding `watch`, bounded in depth, the lines' values bounded together, and
// checked to be what it may be there; no error of this quotes the answer,
// which may hold secrets.
std::expected<TransformAnswer, std::string> decode_transform_answer(std::string_view text, TransformMode mode,
                                                                    std::size_t expression_count,
                                                                    const base::ProtocolJsonWatch& watch = {});

}  // namespace installer_commons::engine::catalog

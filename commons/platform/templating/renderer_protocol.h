#pragma once
// What passes between a program that renders a template in a process of its
// own (separate_rendering.h) and the renderer it starts
// (installer-template-renderer, renderer_main.cpp): the request on the
// renderer's standard input, its answer on its standard output, and the
// bounds both sides hold.
//
// The request is one JSON document: the template's text and name, its
// settings and the names it renders with. The answer is one line of JSON
// saying what came out, followed by the rendered text as raw bytes, so that
// the text need not be escaped (which could make it six times as long).

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/secret_text.h"
#include "commons/base/separate_program.h"
#include "commons/platform/templating/template.h"
#include "commons/platform/templating/template_error.h"

namespace installer_commons::platform::templating {

// The program's file name, beside the installer's own.
inline constexpr std::string_view template_renderer_name = "installer-template-renderer";

// The renderer's memory: a catalog renders in a few megabytes, and the
// engine's size bound lets no single value pass its output bound.
inline constexpr std::size_t renderer_memory_cap = base::separate_program_memory_cap;
inline constexpr bool renderer_caps_its_address_space = base::separate_program_caps_its_address_space;
inline constexpr int renderer_out_of_memory_exit = base::separate_program_out_of_memory_exit;
inline constexpr int renderer_bad_request_exit = base::separate_program_bad_request_exit;

// The largest request a renderer reads.
inline constexpr std::size_t max_request_bytes = std::size_t{64} << 20;
// The answer's first line: its kind and, for an error, its text.
inline constexpr std::size_t max_answer_header_bytes = std::size_t{64} << 10;

// The largest answer a renderer can give under these settings: the header
// line and the engine's largest output.
inline std::size_t max_answer_bytes(const TemplateSettings& settings) {
    return max_answer_header_bytes + settings.max_output_bytes;
}

// The word the answer gives a kind of error ("work_limit"): fixed words
// rather than numbers, so that a renderer left from another build cannot be
// misread.
std::string_view template_error_kind_name(TemplateErrorKind kind);
// The kind of that word; none for any other.
std::optional<TemplateErrorKind> template_error_kind_named(std::string_view name);

struct RenderRequest {
    std::string source;
    std::string name;
    nlohmann::json context;
    TemplateSettings settings;
};

// The settings as the request carries them.
nlohmann::json settings_to_json(const TemplateSettings& settings);

// The request as the renderer reads it, written once into the buffer the
// renderer's input is fed from; an error when a text is not valid UTF-8
// (render_request.cpp).
std::expected<base::SecretText, std::string> encode_request(std::string_view source, std::string_view name,
                                                            const nlohmann::json& context,
                                                            const TemplateSettings& settings);
std::expected<RenderRequest, std::string> decode_request(std::string_view text);

// The answer's first line for what the rendering gave, with its line end;
// the rendered text follows it.
std::string answer_header(const std::expected<std::string, TemplateError>& rendered, std::size_t peak_resident_bytes);

struct RenderAnswer {
    std::expected<std::string, TemplateError> rendered;
    // The renderer's largest resident memory, as it saw it before answering.
    std::size_t peak_resident_bytes = 0;
};
// Reads the answer of a rendering whose output may take at most
// `max_output_bytes`, taking the rendered text out of `text` without a copy.
// Nothing in it is trusted: a count must be a whole number, the rendered text
// within the bound and as long as announced, and an error's texts reach the
// caller cut short, with control characters escaped.
std::expected<RenderAnswer, std::string> decode_answer(std::string text, std::size_t max_output_bytes);

}  // namespace installer_commons::platform::templating

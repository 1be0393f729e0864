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
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/sanitizers.h"
#include "commons/platform/templating/template.h"
#include "commons/platform/templating/template_error.h"

namespace installer_commons::platform::templating {

// The program's file name, beside the installer's own.
inline constexpr std::string_view template_renderer_name = "installer-template-renderer";

// The renderer's memory: a catalog renders in a few megabytes, and the
// engine's size bound lets no single value pass 64 MB.
inline constexpr std::size_t renderer_memory_cap = std::size_t{256} << 20;

// Whether the renderer caps its own address space. Under a sanitizer the
// runtime reserves terabytes of address space for its shadow memory before
// the program starts, so that neither an address-space nor a data limit can
// be set; the caller then watches its resident memory instead.
inline constexpr bool renderer_caps_its_address_space = !base::address_sanitized && !base::thread_sanitized;

// The renderer's exit code when it ran out of its memory.
inline constexpr int renderer_out_of_memory_exit = 3;
// Its exit code when its request cannot be read.
inline constexpr int renderer_bad_request_exit = 2;

// The largest request a renderer reads.
inline constexpr std::size_t max_request_bytes = std::size_t{64} << 20;
// The answer's first line: its kind and, for an error, its text.
inline constexpr std::size_t max_answer_header_bytes = std::size_t{64} << 10;

// The largest answer a renderer can give under these settings: the header
// line and the engine's largest output.
inline std::size_t max_answer_bytes(const TemplateSettings& settings) {
    return max_answer_header_bytes + settings.max_output_bytes;
}

struct RenderRequest {
    std::string source;
    std::string name;
    nlohmann::json context;
    TemplateSettings settings;
};

// The request as the renderer reads it; an error when a text is not valid
// UTF-8.
std::expected<std::string, std::string> encode_request(std::string_view source, std::string_view name,
                                                       const nlohmann::json& context, const TemplateSettings& settings);
std::expected<RenderRequest, std::string> decode_request(std::string_view text);

// The answer's first line for what the rendering gave, with its line end;
// the rendered text follows it.
std::string answer_header(const std::expected<std::string, TemplateError>& rendered, std::size_t peak_resident_bytes);

struct RenderAnswer {
    std::expected<std::string, TemplateError> rendered;
    // The renderer's largest resident memory, as it saw it before answering.
    std::size_t peak_resident_bytes = 0;
};
std::expected<RenderAnswer, std::string> decode_answer(std::string_view text);

}  // namespace installer_commons::platform::templating

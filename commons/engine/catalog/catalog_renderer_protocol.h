#pragma once
// What passes between the installer, which renders a catalog in a process of
// its own (catalog_rendering.h), and the program it starts for it
// (installer-catalog-renderer, catalog_renderer_main.cpp): the request on the
// program's standard input, its answer on its standard output, and the
// bounds both sides hold.
//
// The request is one line of JSON (the deployment domain), then the
// catalog's own bytes, raw. The answer is one line of JSON as each phase
// begins, so that a program ended from outside has still told where it was;
// then one line with the error that ended it, or one announcing the rendered
// catalog followed by the catalog's JSON form, compact, as raw bytes.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/protocol_json.h"
#include "commons/base/secret_text.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_template.h"
#include "commons/platform/templating/template_error.h"
#include "commons/platform/yaml/yaml_node.h"

namespace installer_commons::engine::catalog {

// The program's file name, beside the installer's own.
inline constexpr std::string_view catalog_renderer_name = "installer-catalog-renderer";

// An error's message as the program sends it.
inline constexpr std::size_t max_catalog_error_bytes = 2048;
// Everything of an answer besides the catalog: its phase lines and the last.
inline constexpr std::size_t max_catalog_answer_overhead = std::size_t{64} << 10;
inline constexpr std::size_t max_catalog_answer_bytes = max_catalog_answer_overhead + max_rendered_catalog_bytes;
// The largest request the program reads: a catalog file is at most 4 MiB;
// a catalog made in code goes as its JSON form, which may be as large as a
// rendered catalog's.
inline constexpr std::size_t max_catalog_request_bytes = max_catalog_answer_bytes;
static_assert(max_catalog_request_bytes > max_catalog_file_bytes + max_catalog_answer_overhead);
// The catalog's template, the catalog's YAML text as written, at most: as
// large as a rendered catalog, so that a template that adds nothing renders.
// A catalog whose aliases or nesting grow past it is refused where the file
// is read, and the renderer holds it again before it compiles the template.
inline constexpr std::size_t max_catalog_template_bytes = max_rendered_catalog_bytes;
// How the rendered catalog's JSON form may nest and how many values it may
// hold, each key of an object counted as a value: the catalog is read
// through the YAML reader's bounds (128 levels, and a node for every three
// bytes of a file at its bound), and its JSON form adds the two provider
// sections and the deployment domain; the largest ordinary catalog holds a
// few hundred thousand. A catalog whose records' fields add more is refused
// where the file is read (catalog_footprint.h).
inline constexpr std::size_t max_rendered_catalog_depth = 130;
inline constexpr std::size_t max_rendered_catalog_values =
    max_catalog_file_bytes / platform::yaml::min_ordinary_node_bytes + 64;
static_assert(max_rendered_catalog_depth >= platform::yaml::max_nesting_depth + 2);

// Where the program is, in the order it goes through.
enum class CatalogPhase { load, template_, render, read_back, check, answer };

// "load", "template", "render", "read-back", "check", "answer".
std::string_view catalog_phase_name(CatalogPhase phase);

// The request for `catalog_text` and `domain`, written once into the buffer
// the program's input is fed from.
base::SecretText encode_catalog_request(std::string_view catalog_text, const std::optional<std::string>& domain);

struct CatalogRequest {
    std::optional<std::string> domain;
    // The catalog's bytes, within the request's text.
    std::string_view catalog_text;
};
std::expected<CatalogRequest, std::string> decode_catalog_request(std::string_view text);

// The program's lines, each with its line end: a phase begins; the phase
// ended with the engine's error (template and render) or with another's
// (its message cut to max_catalog_error_bytes); the rendered catalog of
// `bytes` bytes follows.
std::string phase_line(CatalogPhase phase);
std::string template_error_line(CatalogPhase phase, const platform::templating::TemplateError& error);
std::string phase_error_line(CatalogPhase phase, std::string_view message);
std::string rendered_line(std::size_t bytes, std::size_t peak_resident_bytes);

struct CatalogPhaseError {
    CatalogPhase phase = CatalogPhase::load;
    // The engine's error, when it is one; its detail escaped and cut short.
    std::optional<platform::templating::TemplateError> template_error;
    // Otherwise the message, escaped and cut short.
    std::string message;
};

struct CatalogAnswer {
    // The last phase the program began; none before the first.
    std::optional<CatalogPhase> phase;
    std::optional<CatalogPhaseError> error;
    // The rendered catalog's JSON form, read within its bounds.
    std::optional<nlohmann::json> catalog;
    std::size_t peak_resident_bytes = 0;
    // The last line came (and, with a catalog, the whole of it).
    bool through = false;
};

// Reads what the program wrote (an answer cut short by the program's end
// reads up to its last whole line). Nothing in it is trusted: every line is
// read by the protocol's reader (protocol_json.h) within small bounds and
// checked to be what it may be there, and the catalog is read by
// read_rendered_catalog_json, heeding `watch`, its shape counted into
// `shape` when given (as far as it was read, a refused one too).
std::expected<CatalogAnswer, std::string> decode_catalog_answer(std::string_view text,
                                                                const base::ProtocolJsonWatch& watch = {},
                                                                base::ProtocolJsonShape* shape = nullptr);

// The same up to the rendered catalog's announcement, never the catalog:
// what says where a program that did not answer whole had got to.
std::expected<CatalogAnswer, std::string> decode_catalog_phases(std::string_view text);

// The rendered catalog's JSON form: at most max_rendered_catalog_bytes,
// nested at most max_rendered_catalog_depth deep, holding at most
// max_rendered_catalog_values values, each bound checked as it is read, and
// `watch` heeded; its shape counted into `shape` when given.
std::expected<nlohmann::json, std::string> read_rendered_catalog_json(std::string_view text,
                                                                      const base::ProtocolJsonWatch& watch = {},
                                                                      base::ProtocolJsonShape* shape = nullptr);

}  // namespace installer_commons::engine::catalog

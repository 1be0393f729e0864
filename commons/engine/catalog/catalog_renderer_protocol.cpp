/*
 * Writes and reads both directions of the exchange with the catalog renderer. A request is one
 * JSON header line with the domain, then the catalog's raw bytes. An answer is a run of JSON
 * lines, one for a phase as it begins, closed by an error or by the announcement of the catalog's
 * size and then the catalog. One helper writes the lines; one decoder holds them to their order
 * and bounds, and serves both public readers of an answer.
 */
#include "commons/engine/catalog/catalog_renderer_protocol.h"

#include <fmt/core.h>

#include <utility>

#include "commons/base/debug_format.h"
#include "commons/base/utf8.h"
#include "commons/platform/templating/renderer_protocol.h"

namespace installer_commons::engine::catalog {
namespace {

namespace templating = platform::templating;
using nlohmann::json;

// phase_named finds only what is listed here: a phase added to the enum alone would be written by
// one side and refused by the other. The order decode enforces comes from the enum's values, not
// from this list.
constexpr CatalogPhase every_phase[] = {CatalogPhase::load,      CatalogPhase::template_, CatalogPhase::render,
                                        CatalogPhase::read_back, CatalogPhase::check,     CatalogPhase::answer};

std::optional<CatalogPhase> phase_named(std::string_view name) {
    for (CatalogPhase phase : every_phase)
        if (catalog_phase_name(phase) == name) return phase;
    return std::nullopt;
}

// JSON escapes a newline inside a text, so the one added here is the line's only one and the
// decoders can split at it. Invalid UTF-8 is replaced, where the default handler would throw.
std::string catalog_line(const json& object) {
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + '\n';
}

// The mark adds three bytes to the limit, which the 8 spare bytes in text_at leave room for.
std::string cut(std::string_view text) {
    const std::string_view kept = base::utf8_prefix(text, max_catalog_error_bytes);
    return kept.size() < text.size() ? std::string(kept) + "…" : std::string(kept);
}

// A text of the answer as an error may quote it: escaped, cut short.
std::optional<std::string> text_at(const json& object, std::string_view key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return base::escape_controls(found->get_ref<const std::string&>(), max_catalog_error_bytes + 8);
}

// An error has one of two shapes: phase, kind, detail and line, or phase and message. The presence
// of `kind` decides, so an unknown kind is refused and not read as a plain message. The sizes, 4
// and 2, refuse further fields.
std::optional<CatalogPhaseError> read_error(const json& error) {
    if (!error.is_object()) return std::nullopt;
    const auto phase = error.find("phase");
    if (phase == error.end() || !phase->is_string()) return std::nullopt;
    CatalogPhaseError read;
    const auto named = phase_named(phase->get_ref<const std::string&>());
    if (!named) return std::nullopt;
    read.phase = *named;
    if (const auto kind = error.find("kind"); kind != error.end()) {
        const auto line = error.find("line");
        auto detail = text_at(error, "detail");
        const auto kind_of = kind->is_string()
                                 ? templating::template_error_kind_named(kind->get_ref<const std::string&>())
                                 : std::nullopt;
        if (!kind_of || !detail || line == error.end() || !line->is_number_unsigned() || error.size() != 4)
            return std::nullopt;
        // The template's name is not sent; it is put back from the constant the renderer compiles
        // the template under.
        read.template_error = templating::TemplateError{*kind_of, std::move(*detail),
                                                        std::string(catalog_template_name), line->get<std::size_t>()};
        return read;
    }
    auto message = text_at(error, "message");
    if (!message || error.size() != 2) return std::nullopt;
    read.message = std::move(*message);
    return read;
}

}  // namespace

std::string_view catalog_phase_name(CatalogPhase phase) {
    switch (phase) {
        case CatalogPhase::load: return "load";
        case CatalogPhase::template_: return "template";
        case CatalogPhase::render: return "render";
        case CatalogPhase::read_back: return "read-back";
        case CatalogPhase::check: return "check";
        case CatalogPhase::answer: return "answer";
    }
    return {};
}

// For the domain example.org the request starts with {"domain":"example.org"} and a newline; a
// missing domain is written as null. The catalog follows unescaped and may hold newlines, since
// only the first one divides.
base::SecretText encode_catalog_request(std::string_view catalog_text, const std::optional<std::string>& domain) {
    const std::string header = catalog_line({{"domain", domain ? json(*domain) : json(nullptr)}});
    base::SecretText request;
    request.reserve(header.size() + catalog_text.size());
    request.append(header);
    request.append(catalog_text);
    return request;
}

std::expected<CatalogRequest, std::string> decode_catalog_request(std::string_view text) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || end > max_catalog_answer_overhead)
        return std::unexpected(std::string("it has no header line"));
    // With exceptions off, a header that does not parse comes back as a discarded value, which is
    // no object. `domain` is then the end iterator, and the test below refuses it before looking
    // into it.
    const json header = json::parse(text.substr(0, end), nullptr, false);
    const auto domain = header.is_object() ? header.find("domain") : header.end();
    if (domain == header.end() || header.size() != 1 || !(domain->is_null() || domain->is_string()))
        return std::unexpected(std::string("its header is not a request of the catalog renderer's"));
    CatalogRequest request;
    if (domain->is_string()) request.domain = domain->get<std::string>();
    request.catalog_text = text.substr(end + 1);
    return request;
}

std::string phase_line(CatalogPhase phase) { return catalog_line({{"phase", catalog_phase_name(phase)}}); }

// These four fields are just what read_error demands beside a kind; one added here alone would
// make it refuse the line.
std::string template_error_line(CatalogPhase phase, const templating::TemplateError& error) {
    return catalog_line({{"error",
                          {{"phase", catalog_phase_name(phase)},
                           {"kind", templating::template_error_kind_name(error.kind)},
                           {"detail", cut(error.detail)},
                           {"line", error.line}}}});
}

std::string phase_error_line(CatalogPhase phase, std::string_view message) {
    return catalog_line({{"error", {{"phase", catalog_phase_name(phase)}, {"message", cut(message)}}}});
}

// `bytes` must be the exact size of what is written after this line, since decode compares the
// two.
std::string rendered_line(std::size_t bytes, std::size_t peak_resident_bytes) {
    return catalog_line({{"catalog", bytes}, {"peak_resident_bytes", peak_resident_bytes}});
}

namespace {

// The lines besides the catalog: a phase, an error (its four fields), the
// announcement.
const base::ProtocolJsonBounds line_bounds{.max_bytes = max_catalog_answer_overhead, .max_depth = 2, .max_values = 16};

// Reads the lines up to the catalog, and the catalog when `watch` is given.
std::expected<CatalogAnswer, std::string> decode(std::string_view text, const base::ProtocolJsonWatch* watch,
                                                 base::ProtocolJsonShape* shape) {
    CatalogAnswer answer;
    std::size_t line_number = 0;
    for (std::size_t at = 0;;) {
        // `at` counts the bytes of the lines so far, so this bounds their sum, where the search
        // below bounds a single line.
        if (at > max_catalog_answer_overhead) return std::unexpected(std::string("its lines are too long"));
        // A line is looked for no further than a line may be long.
        const std::string_view rest_of_lines = text.substr(at, max_catalog_answer_overhead + 1);
        const std::size_t length = rest_of_lines.find('\n');
        // A full window without a newline is a line too long; a shorter one means the text has
        // ended. An empty text also ends here, with no phase in the answer.
        if (length == std::string_view::npos) {
            if (rest_of_lines.size() > max_catalog_answer_overhead)
                return std::unexpected(std::string("its lines are too long"));
            // A line without its end was cut short by the program's end.
            break;
        }
        const std::string_view line = text.substr(at, length);
        at += length + 1;
        ++line_number;
        const auto fault = [&](std::string_view what) {
            return std::unexpected(fmt::format("its line {} {}", line_number, what));
        };
        const auto read = base::read_protocol_json(line, line_bounds);
        if (!read) return fault("is not a line of the catalog renderer's");
        const json& object = *read;
        if (!object.is_object() || object.size() > 2) return fault("is not a JSON object it may write");
        if (const auto phase = object.find("phase"); phase != object.end()) {
            const auto named =
                phase->is_string() ? phase_named(phase->get_ref<const std::string&>()) : std::optional<CatalogPhase>();
            // Phases must go strictly forward: after render, read-back is taken, while load or a
            // second render is refused. A phase left out is not a fault here.
            if (!named || object.size() != 1 || (answer.phase && *named <= *answer.phase))
                return fault("is not the beginning of a later phase");
            answer.phase = *named;
            continue;
        }
        if (const auto error = object.find("error"); error != object.end()) {
            auto read_error_line = read_error(*error);
            if (!read_error_line || object.size() != 1 || !answer.phase || read_error_line->phase != *answer.phase)
                return fault("is not the error of the phase it was in");
            answer.error = std::move(*read_error_line);
            answer.through = true;
            if (at != text.size()) return fault("is followed by more");
            return answer;
        }
        const auto bytes = object.find("catalog");
        const auto peak = object.find("peak_resident_bytes");
        // With two fields at the most and both of these found, the line holds nothing else. An
        // answer still without a phase compares unequal too, so it cannot announce a catalog.
        if (bytes == object.end() || peak == object.end() || !bytes->is_number_unsigned() ||
            !peak->is_number_unsigned() || answer.phase != CatalogPhase::answer)
            return fault("is not the rendered catalog's announcement");
        answer.peak_resident_bytes = peak->get<std::size_t>();
        // Without a watch the catalog stays unread and `through` is not set, whatever follows the
        // line.
        if (!watch) return answer;
        const std::string_view rest = text.substr(at);
        // A catalog cut short or followed by more is refused by size before it is parsed: 1200
        // bytes announced and 1100 received is a fault, where a line cut short above merely ends
        // the reading.
        if (bytes->get<std::size_t>() != rest.size())
            return std::unexpected(fmt::format("its rendered catalog takes {} bytes where it announced {}", rest.size(),
                                               bytes->get<std::size_t>()));
        auto catalog = read_rendered_catalog_json(rest, *watch, shape);
        if (!catalog) return std::unexpected("its rendered catalog " + catalog.error());
        answer.catalog = std::move(*catalog);
        answer.through = true;
        return answer;
    }
    // The text ended before an error or an announcement: the answer tells the last phase begun,
    // and `through` was not set.
    return answer;
}

}  // namespace

std::expected<CatalogAnswer, std::string> decode_catalog_answer(std::string_view text,
                                                                const base::ProtocolJsonWatch& watch,
                                                                base::ProtocolJsonShape* shape) {
    return decode(text, &watch, shape);
}

// Holds the lines to the same rules but stops at the announcement, so here only an error sets
// `through`.
std::expected<CatalogAnswer, std::string> decode_catalog_phases(std::string_view text) {
    return decode(text, nullptr, nullptr);
}

std::expected<json, std::string> read_rendered_catalog_json(std::string_view text, const base::ProtocolJsonWatch& watch,
                                                            base::ProtocolJsonShape* shape) {
    // These are the same three maxima the renderer holds its form to before it answers.
    const base::ProtocolJsonBounds bounds{.max_bytes = max_rendered_catalog_bytes,
                                          .max_depth = max_rendered_catalog_depth,
                                          .max_values = max_rendered_catalog_values,
                                          .watch = watch};
    auto read = base::read_protocol_json(text, bounds, shape);
    if (!read) return std::unexpected(base::protocol_json_fault_text(read.error(), text.size(), bounds));
    // A list or a bare number is valid JSON but no catalog. The fault starts in mid-sentence
    // because decode puts "its rendered catalog" before it.
    if (!read->is_object()) return std::unexpected(std::string("is not a JSON object"));
    return std::move(*read);
}

}  // namespace installer_commons::engine::catalog

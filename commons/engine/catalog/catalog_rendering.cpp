#include "commons/engine/catalog/catalog_rendering.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/separate_program.h"
#include "commons/config/domain_validation.h"
#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_reader.h"
#include "commons/engine/catalog/bundle_graph.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/platform/templating/separate_rendering.h"

namespace installer_commons::engine::catalog {
namespace {

namespace templating = platform::templating;
using nlohmann::json;
using templating::TemplateErrorKind;

constexpr std::string_view log_target = "installer_commons::executors::tasks::product::catalog_rendering";

std::unexpected<CatalogRenderError> failure(auto cause) {
    return std::unexpected(CatalogRenderError{std::move(cause)});
}

std::unexpected<CatalogRenderError> failed(templating::TemplateErrorKind kind, std::string detail) {
    return failure(templating::TemplateError{kind, std::move(detail), std::string(catalog_template_name), 0});
}

// Whether two lists of modules are the same modules: the same ids in the
// same places, each with the same dependencies and the same children. The
// recursion goes as deep as `children` nest, which the YAML reader bounds.
bool same_modules(const std::vector<BundleDeployer>& sent, const std::vector<BundleDeployer>& answered) {
    if (sent.size() != answered.size()) return false;
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i].id != answered[i].id || sent[i].dependencies != answered[i].dependencies ||
            !same_modules(sent[i].children, answered[i].children))
            return false;
    return true;
}

// The rendered catalog is held to the rules the catalog reader holds a
// catalog file to, and to the modules the catalog had: rendering fills in
// texts, and every id and dependency is a UUID the reader took as written,
// so a rendering that changes them (a second module with one id, a
// dependency on no module, a cycle) broke out of its texts. The error, if
// the catalog is refused.
std::optional<base::Error> refused_catalog(const Bundle& sent, const Bundle& rendered) {
    const auto refused = [](std::string why) {
        return base::Error("the catalog renderer's answer is refused: " + why);
    };
    if (auto fault = catalog_rules_fault(rendered)) return refused(std::move(*fault));
    if (!same_modules(sent.bundles, rendered.bundles))
        return refused("its modules differ from the catalog's in their ids, dependencies or children");
    // Only a catalog that has a cycle of its own still has one here.
    if (auto graph = BundleGraph::build(rendered.bundles); !graph) return base::Error(to_string(graph.error()));
    return std::nullopt;
}

}  // namespace

std::string to_string(const CatalogRenderError& error) {
    if (const auto* config_error = error.config_error())
        return "configuration error: " + config::to_string(*config_error);
    if (const auto* template_error = error.template_error()) return templating::to_string(*template_error);
    return std::get<base::Error>(error.cause).message();
}

base::Error to_error(const CatalogRenderError& error) {
    if (const auto* yaml_error = std::get_if<base::Error>(&error.cause)) return *yaml_error;
    return base::Error(to_string(error));
}

std::expected<Bundle, CatalogRenderError> render_bundle_catalog(const Bundle& catalog,
                                                                const std::optional<std::string>& domain,
                                                                std::stop_token stop, RendererWatch* watch) {
    // The rendered text is read back as the catalog and the engine inserts
    // values unescaped, so a domain that is not a plain DNS name (a quote, a
    // line break, a template tag) could rewrite the catalog's structure.
    // The empty domain cannot, and renders as the empty text.
    if (domain && !domain->empty()) {
        if (auto report = config::validate_domain(*domain)) {
            const std::vector<config::FieldError>* errors = report->errors("hostname");
            std::string reason = errors && !errors->empty() ? errors->front().message.value_or(errors->front().code)
                                                            : std::string("invalid");
            base::log::warn(log_target, "The deployment domain '{}' is not valid ({}); the catalog is not rendered.",
                            base::sanitize_for_message(*domain), reason);
            std::vector<config::ConfigError> config_errors = config::validation_errors_to_config_errors(*report);
            return failure(config_errors.empty() ? config::ConfigError(config::ConfigErrorKind::hostname_is_required)
                                                 : config_errors.front());
        }
    }
    if (stop.stop_requested()) return failed(TemplateErrorKind::stopped, "rendering was stopped");
    const auto renderer = base::find_separate_program(catalog_renderer_name);
    if (!renderer)
        return failed(TemplateErrorKind::process_failed,
                      fmt::format("the catalog renderer '{}' is neither beside this program nor in its build tree",
                                  catalog_renderer_name));

    // A catalog made in code has no text of its own; its JSON form reads as
    // the same catalog.
    std::string made_in_code;
    if (!catalog.source_text)
        made_in_code = catalog_to_json(catalog).dump(-1, ' ', false, json::error_handler_t::replace);
    const std::string_view text = catalog.source_text ? std::string_view(*catalog.source_text) : made_in_code;
    base::SeparateRun run;
    run.request = encode_catalog_request(text, domain);
    std::string().swap(made_in_code);
    if (run.request.size() > max_catalog_request_bytes)
        return failed(TemplateErrorKind::size_limit,
                      fmt::format("the catalog takes {} bytes, more than its renderer reads ({} MB)",
                                  run.request.size(), max_catalog_request_bytes >> 20));
    run.answer_limit = max_catalog_answer_bytes;
    run.time_limit = catalog_render_time_limit + templating::renderer_time_limit_grace;
    // The answer is read within the time the whole rendering has, heeding
    // the install's stop.
    const base::ProtocolJsonWatch reading{stop, base::Deadline::after(*run.time_limit)};
    run.stop = std::move(stop);
    base::SeparateProgram program{*renderer};
    if (watch) program.on_start = watch->on_start;
    base::SeparateOutcome ran = base::run_separate_program(program, std::move(run));
    if (watch) watch->peak_resident_bytes = ran.peak_resident_bytes;

    // An answer that came after the stop or past the time limit is not
    // taken; of one that did not come whole only what says the phase is
    // read, never the catalog.
    // The stop or the time limit, before the reading or during it, ends the
    // rendering as it would have ended the renderer.
    const auto reading_end = [&] {
        if (reading.stop.stop_requested()) return base::SeparateEnd::stopped;
        if (reading.deadline.expired()) return base::SeparateEnd::timed_out;
        return base::SeparateEnd::answered;
    };
    base::SeparateEnd end = ran.end == base::SeparateEnd::answered ? reading_end() : ran.end;
    auto answer = end == base::SeparateEnd::answered
                      ? decode_catalog_answer(ran.answer, reading, watch ? &watch->answer_shape : nullptr)
                      : decode_catalog_phases(ran.answer);
    if (!answer && end == base::SeparateEnd::answered && (end = reading_end()) != base::SeparateEnd::answered)
        answer = decode_catalog_phases(ran.answer);
    std::string().swap(ran.answer);
    // The renderer tells its own peak, which a quick rendering reaches
    // before this process looks.
    if (watch && answer) watch->peak_resident_bytes = std::max(watch->peak_resident_bytes, answer->peak_resident_bytes);
    const std::string in_phase =
        answer && answer->phase ? fmt::format(" in its phase '{}'", catalog_phase_name(*answer->phase)) : std::string();
    const std::string memory_text = fmt::format("rendering needs more memory than its cap of {} MB{}",
                                                base::separate_program_memory_cap >> 20, in_phase);
    switch (end) {
        case base::SeparateEnd::not_started:
            return failed(TemplateErrorKind::process_failed,
                          fmt::format("the catalog renderer '{}' could not be started: {}",
                                      base::sanitize_for_message(renderer->string()), ran.text));
        case base::SeparateEnd::stopped: return failed(TemplateErrorKind::stopped, "rendering was stopped" + in_phase);
        case base::SeparateEnd::timed_out:
            return failed(TemplateErrorKind::work_limit,
                          fmt::format("rendering takes more than the time limit of {}{}",
                                      base::limit_text(catalog_render_time_limit), in_phase));
        case base::SeparateEnd::out_of_memory: return failed(TemplateErrorKind::memory_limit, memory_text);
        case base::SeparateEnd::answer_too_large:
            return failed(TemplateErrorKind::size_limit,
                          fmt::format("the catalog renderer's answer is larger than the {} bytes it may take{}",
                                      max_catalog_answer_bytes, in_phase));
        case base::SeparateEnd::signalled:
            return failed(TemplateErrorKind::process_failed,
                          fmt::format("the catalog renderer was ended by {}{}", ran.text, in_phase));
        case base::SeparateEnd::failed:
            return failed(TemplateErrorKind::process_failed,
                          fmt::format("the catalog renderer ended with {} and no answer{}", ran.text, in_phase));
        case base::SeparateEnd::answered: break;
    }
    if (!answer)
        return failed(TemplateErrorKind::process_failed,
                      "the catalog renderer's answer cannot be read: " + base::escape_controls(answer.error(), 400));
    if (!answer->through)
        return failed(TemplateErrorKind::process_failed,
                      "the catalog renderer's answer cannot be read: it ends before its last line" + in_phase);
    if (answer->peak_resident_bytes > base::separate_program_memory_cap)
        return failed(TemplateErrorKind::memory_limit, memory_text);
    if (answer->error) {
        if (answer->error->template_error) return failure(std::move(*answer->error->template_error));
        return failure(base::Error(fmt::format("the catalog renderer failed in its phase '{}': {}",
                                               catalog_phase_name(answer->error->phase), answer->error->message)));
    }
    auto rendered = catalog_from_json(std::move(*answer->catalog));
    if (!rendered) return failure(std::move(rendered.error()));
    if (auto refused = refused_catalog(catalog, *rendered)) return failure(std::move(*refused));
    return std::move(*rendered);
}

}  // namespace installer_commons::engine::catalog

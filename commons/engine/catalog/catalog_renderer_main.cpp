// installer-catalog-renderer: the whole of a catalog's rendering in a process
// of its own, so that nothing of a catalog's text is walked in the program
// that holds the operator's keys and passwords (catalog_rendering.h). It
// reads the catalog's own bytes and the deployment domain on its standard
// input (catalog_renderer_protocol.h), reads the catalog (the bounded YAML
// reader), writes its template (tags sheltered from the YAML writer),
// renders it with the template engine, reads the rendered text back, checks
// every map of CEL expressions of the rendered catalog with the evaluator
// linked here, and answers the rendered catalog's JSON form. It tells each
// phase as it begins. It caps its own memory before it reads anything
// (base/separate_program_main.h); one time limit for all of it and the
// install's stop are kept by the program that started it, which ends it.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/base/resident_memory.h"
#include "commons/base/separate_program.h"
#include "commons/base/separate_program_main.h"
#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_footprint.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/engine/catalog/catalog_template.h"
#include "commons/engine/catalog/transform_protocol.h"
#include "commons/platform/cel/evaluator.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"
#include "commons/platform/templating/template.h"

namespace base = installer_commons::base;
namespace catalog = installer_commons::engine::catalog;
namespace cel = installer_commons::platform::cel;
namespace templating = installer_commons::platform::templating;

using catalog::CatalogPhase;

namespace {

using Clock = std::chrono::steady_clock;

// How much of a catalog's name an error quotes.
constexpr std::size_t quoted_name_bytes = 100;

int ended(bool written) { return written ? 0 : 1; }

// A phase's error, unless the memory cap is what made it.
int fail(CatalogPhase phase, std::string_view message) {
    if (base::separate_program_ran_out_of_memory()) return base::separate_program_out_of_memory_exit;
    return ended(base::write_separate_answer(catalog::phase_error_line(phase, message)));
}

int fail(CatalogPhase phase, const templating::TemplateError& error) {
    if (base::separate_program_ran_out_of_memory()) return base::separate_program_out_of_memory_exit;
    return ended(base::write_separate_answer(catalog::template_error_line(phase, error)));
}

// Lets go of a JSON value member by member, from the last, rather than by
// its destructor, which first moves every member of an array or object
// onto a list of its own: tens of megabytes more, at the moment the renderer
// holds most, for a catalog's list of a million values.
void release(nlohmann::json& value) {
    if (value.is_array()) {
        auto& array = value.get_ref<nlohmann::json::array_t&>();
        while (!array.empty()) {
            release(array.back());
            array.pop_back();
        }
    } else if (value.is_object()) {
        auto& object = value.get_ref<nlohmann::json::object_t&>();
        while (!object.empty()) {
            const auto last = std::prev(object.end());
            release(last->second);
            object.erase(last);
        }
    }
    value = nullptr;
}

// The static check of every map, as the installer's check before an
// install words it: the first issue, and how many there are.
std::optional<std::string> check_maps(const catalog::Bundle& rendered) {
    auto empty = cel::value_from_json(nlohmann::json::object());
    if (!empty) return "the check's empty data cannot be bound";
    const cel::Activation activation(std::move(*empty));
    std::size_t count = 0;
    std::string first;
    auto found = [&](const catalog::ScopedTransformMap& map, const std::string* target, std::string message) {
        if (count++ > 0) return;
        first = target ? fmt::format("transform '{}', target '{}': {}",
                                     base::sanitize_for_message(map.scope, quoted_name_bytes),
                                     base::sanitize_for_message(*target, quoted_name_bytes), message)
                       : fmt::format("transform '{}': {}", base::sanitize_for_message(map.scope, quoted_name_bytes),
                                     message);
    };
    for (const catalog::ScopedTransformMap& map : catalog::transform_maps_of(rendered)) {
        if (map.map->empty()) found(map, nullptr, "must not be an empty map");
        for (const auto& [target, expression] : *map.map) {
            std::optional<std::string> issue;
            auto parsed = cel::Expression::parse(expression);
            if (!parsed) issue = catalog::check_issue_message(catalog::TransformStage::parse, parsed.error());
            else if (auto result = cel::evaluate(*parsed, activation); !result)
                issue = catalog::check_issue_message(catalog::TransformStage::evaluate, result.error());
            if (issue) found(map, &target, std::move(*issue));
        }
    }
    if (count == 0) return std::nullopt;
    return count == 1 ? "a transform of the rendered catalog is not valid: " + first
                      : fmt::format("{} transforms of the rendered catalog are not valid; the first: {}", count, first);
}

int render(std::string& text) {
    const Clock::time_point started = Clock::now();
    auto request = catalog::decode_catalog_request(text);
    if (!request) {
        std::fprintf(stderr, "%s: the request cannot be read: %s\n", catalog::catalog_renderer_name.data(),
                     request.error().c_str());
        return base::separate_program_bad_request_exit;
    }
    auto begin = [](CatalogPhase phase) { return base::write_separate_answer(catalog::phase_line(phase)); };

    if (!begin(CatalogPhase::load)) return 1;
    auto loaded = catalog::parse_bundle_catalog(request->catalog_text);
    std::string().swap(text);
    if (!loaded) return fail(CatalogPhase::load, "the catalog cannot be read: " + loaded.error().message());
    loaded->source_text.reset();

    if (!begin(CatalogPhase::template_)) return 1;
    auto made = catalog::make_catalog_template(std::move(*loaded), request->domain);
    if (!made) {
        if (const auto* error = std::get_if<templating::TemplateError>(&made.error()))
            return fail(CatalogPhase::template_, *error);
        return fail(CatalogPhase::template_,
                    "the catalog cannot be written as a template: " + std::get<base::Error>(made.error()).message());
    }
    if (made->source.size() > catalog::max_catalog_template_bytes)
        return fail(CatalogPhase::template_,
                    fmt::format("the catalog's template takes {} bytes, more than the {} it may", made->source.size(),
                                catalog::max_catalog_template_bytes));

    if (!begin(CatalogPhase::render)) return 1;
    // The engine's own time limit is what is left of the whole, so that
    // where it heeds it its error, with the line, comes first.
    templating::TemplateSettings settings = catalog::catalog_template_settings();
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    settings.time_limit = std::max(std::chrono::milliseconds{1}, catalog::catalog_render_time_limit - spent);
    std::expected<std::string, templating::TemplateError> rendered;
    {
        // The template's text is let go of once compiled (the compiled
        // template holds its own), its names once rendered.
        catalog::CatalogTemplate made_template = std::move(*made);
        auto compiled =
            templating::Template::compile(made_template.source, std::string(catalog::catalog_template_name), settings);
        std::string().swap(made_template.source);
        if (compiled) rendered = compiled->render(made_template.context);
        else rendered = std::unexpected(std::move(compiled.error()));
        release(made_template.context);
    }
    if (!rendered) return fail(CatalogPhase::render, rendered.error());

    if (!begin(CatalogPhase::read_back)) return 1;
    // Read within the bounds of what may be answered, however few nodes
    // the template held: a rendering that breaks out of its quotes into
    // millions of tiny nodes gains no room beyond them.
    auto result = catalog::parse_rendered_bundle_catalog(std::move(*rendered));
    if (!result)
        return fail(CatalogPhase::read_back, "the rendered catalog cannot be read back: " + result.error().message());

    if (!begin(CatalogPhase::check)) return 1;
    if (auto issue = check_maps(*result)) return fail(CatalogPhase::check, *issue);

    if (!begin(CatalogPhase::answer)) return 1;
    std::string form;
    {
        // The catalog's values move into its form, and the form goes once
        // it is written out.
        nlohmann::json form_value = catalog::catalog_to_json(std::move(*result));
        const catalog::CatalogFootprint shape = catalog::form_shape(form_value);
        if (shape.form_values > catalog::max_rendered_catalog_values)
            return fail(CatalogPhase::answer,
                        fmt::format("the rendered catalog's JSON form holds {} values, more than the {} it may",
                                    shape.form_values, catalog::max_rendered_catalog_values));
        if (shape.form_depth > catalog::max_rendered_catalog_depth)
            return fail(CatalogPhase::answer,
                        fmt::format("the rendered catalog's JSON form nests {} levels deep, more than the {} it may",
                                    shape.form_depth, catalog::max_rendered_catalog_depth));
        form = form_value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        release(form_value);
    }
    if (form.size() > catalog::max_rendered_catalog_bytes)
        return fail(CatalogPhase::answer,
                    fmt::format("the rendered catalog's JSON form takes {} bytes, more than the {} it may", form.size(),
                                catalog::max_rendered_catalog_bytes));
    return ended(
        base::write_separate_answer(catalog::rendered_line(form.size(), base::peak_resident_bytes(::getpid()))) &&
        base::write_separate_answer(form));
}

}  // namespace

int main() {
    return base::separate_program_main(catalog::catalog_renderer_name.data(), catalog::max_catalog_request_bytes,
                                       render);
}

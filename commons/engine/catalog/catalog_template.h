#pragma once
// The catalog as one template: the deployment domain laid over the shared
// values, the whole document written as YAML with its template tags kept
// verbatim (variables in [[ ]], blocks in [% %], comments in [# #]), and the
// names the template sees, the document's own sections. Made only in the
// catalog renderer's process (catalog_renderer_main.cpp): the installer's
// never walks a catalog's text.

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/platform/templating/template.h"
#include "commons/platform/templating/template_error.h"

namespace installer_commons::engine::catalog {

// The name every template error of the rendering is located in.
inline constexpr std::string_view catalog_template_name = "<string>";
// The catalog renders in milliseconds; a catalog that takes seconds is
// hostile or broken, and the install waits for nothing else meanwhile. It
// bounds the whole of the catalog's work apart: reading it, writing its
// template, rendering, reading it back and checking its maps.
inline constexpr std::chrono::milliseconds catalog_render_time_limit{5000};

// The rendered catalog's largest size, which is also the largest string or
// list its rendering may make, and the largest answer (its JSON form) the
// installer reads. A catalog of a few dozen modules renders to tens of
// kilobytes. A catalog file at its bound (4 MiB) grows as it is written out:
// its template takes up to three times the file (a list of nulls; empty
// maps 2.3 times, texts of tabs twice, bare charts 4.8 times) and its JSON
// form up to twice (texts of tabs or quotes; nulls 1.7 times), so a file of
// any shape that holds neither aliases, nor deep nesting, nor thousands of
// bare records renders within this. Those that would not are refused where
// the file is read (catalog_footprint.h).
inline constexpr std::size_t max_rendered_catalog_bytes = std::size_t{32} << 20;

// The engine's settings for the catalog: the delimiters above, the nesting
// limit, max_rendered_catalog_bytes and catalog_render_time_limit.
platform::templating::TemplateSettings catalog_template_settings();

// What is rendered: the catalog's YAML text and the names its expressions
// see (bundles, values, secret-providers, value-providers).
struct CatalogTemplate {
    std::string source;
    nlohmann::json context;
};

// A tag not closed before the end of its text (the engine's syntax error at
// its line), or the YAML writer's error.
using CatalogTemplateError = std::variant<platform::templating::TemplateError, base::Error>;

// The template of `catalog` for `domain`, which the caller has checked to be
// a plain DNS name (the rendered text is read back as the catalog, and the
// engine inserts values unescaped). The catalog's values move into the
// template's names: a caller that keeps its catalog passes a copy.
std::expected<CatalogTemplate, CatalogTemplateError> make_catalog_template(Bundle catalog,
                                                                           const std::optional<std::string>& domain);

}  // namespace installer_commons::engine::catalog

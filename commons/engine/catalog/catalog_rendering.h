#pragma once
// The catalog made concrete for one installation: the deployment domain laid
// over the shared values, the whole document written as YAML, that text
// rendered as one template (variables in [[ ]], blocks in [% %], comments in
// [# #]) whose names are the document's own sections, and the result read
// back as a new catalog. The template comes from outside (a file the operator
// names, or the environment), so it is rendered in the template renderer's
// process (platform/templating/separate_rendering.h), whose time, memory and
// stop this process holds; the rest stays here.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "commons/base/error.h"
#include "commons/config/config_error.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/platform/templating/template.h"
#include "commons/platform/templating/template_error.h"

namespace installer_commons::engine::catalog {

// Why a rendering failed: a refused deployment domain (HostnameIsRequired,
// as the domain check of the configuration names it), the template engine's
// error (syntax, undefined value, ...) with the "<string>" template and its
// line, or the renderer's that says which bound ended it (time limit, stop,
// memory cap, a signal, an answer too large), or the YAML writer's or
// reader's error, each passed on unchanged.
struct CatalogRenderError {
    std::variant<config::ConfigError, platform::templating::TemplateError, base::Error> cause;

    // The configuration problem, when that is what stopped the rendering.
    const config::ConfigError* config_error() const { return std::get_if<config::ConfigError>(&cause); }
    const platform::templating::TemplateError* template_error() const {
        return std::get_if<platform::templating::TemplateError>(&cause);
    }

    friend bool operator==(const CatalogRenderError&, const CatalogRenderError&) = default;
};

// "configuration error: " and the ConfigError's debug form; the engine's
// "{kind}: {detail} (in <string>, line N)"; or the YAML text's message.
std::string to_string(const CatalogRenderError& error);
// The general error with the same message; the YAML error passes on whole,
// with its causes.
base::Error to_error(const CatalogRenderError& error);

// The name every template error of the rendering is located in.
inline constexpr std::string_view catalog_template_name = "<string>";
// The catalog renders in milliseconds; a catalog that takes seconds is
// hostile or broken, and the install waits for nothing else meanwhile.
inline constexpr std::chrono::milliseconds catalog_render_time_limit{5000};

// The rendered catalog's largest size, which is also the largest string or
// list its rendering may make: the renderer's answer is read within it, and
// read back in this process. A catalog of a few dozen modules renders to
// tens of kilobytes; this leaves room for a catalog file of a megabyte whose
// YAML grows as it is written out and rendered.
inline constexpr std::size_t max_rendered_catalog_bytes = std::size_t{8} << 20;

// The engine's settings for the catalog: the delimiters above, the nesting
// limit, max_rendered_catalog_bytes and catalog_render_time_limit.
platform::templating::TemplateSettings catalog_template_settings();

// What is rendered: the catalog's YAML text and the names its expressions
// see (bundles, values, secret-providers, value-providers).
struct CatalogTemplate {
    std::string source;
    nlohmann::json context;
};

// The template of `catalog` for `domain`, after the domain check described
// at render_bundle_catalog; the stopped error when `stop` is requested
// between its steps.
std::expected<CatalogTemplate, CatalogRenderError> make_catalog_template(const Bundle& catalog,
                                                                         const std::optional<std::string>& domain,
                                                                         std::stop_token stop = {});

// What a benchmark or a test may see of the renderer's process.
struct RendererWatch {
    // Called once the renderer runs, with its process id.
    std::function<void(int pid)> on_start{};
    // Set when the rendering ends: the renderer's largest resident memory,
    // as far as it was seen.
    std::size_t peak_resident_bytes = 0;
};

// Renders `catalog` for the deployment `domain` (the configuration's
// settings.global.hostname; none when the configuration has no global
// section, which leaves values.global null). A non-empty domain must pass the
// configuration's domain check before it reaches the template: the rendered
// text is read back as the catalog, so a domain carrying YAML or template
// syntax could otherwise rewrite it. The empty domain renders as the empty
// text. `catalog` is not changed; each call starts its own renderer. The
// rendering ends with an error when `stop` is requested (the install's own
// stop), when it takes longer than catalog_render_time_limit or needs more
// than the renderer's memory cap, whatever the template does.
std::expected<Bundle, CatalogRenderError> render_bundle_catalog(const Bundle& catalog,
                                                                const std::optional<std::string>& domain,
                                                                std::stop_token stop = {},
                                                                RendererWatch* watch = nullptr);

}  // namespace installer_commons::engine::catalog

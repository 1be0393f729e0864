#pragma once
// The catalog made concrete for one installation: the deployment domain laid
// over the shared values, the whole document written as YAML, that text
// rendered as one template (variables in [[ ]], blocks in [% %], comments in
// [# #]) whose names are the document's own sections, the result read back
// as a new catalog and its maps of CEL expressions checked. The catalog comes
// from outside (a file the operator names, or the environment), so all of
// that runs in the catalog renderer's process (catalog_renderer_main.cpp,
// catalog_template.h), whose time, memory and stop this process holds: this
// one sends the catalog's bytes and the domain, and reads back only the
// rendered catalog's JSON form, within its bounds.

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
#include "commons/base/protocol_json.h"
#include "commons/config/config_error.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/catalog_template.h"
#include "commons/platform/templating/template.h"
#include "commons/platform/templating/template_error.h"

namespace installer_commons::engine::catalog {

// Why a rendering failed: a refused deployment domain (HostnameIsRequired,
// as the domain check of the configuration names it), the template engine's
// error (syntax, undefined value, ...) with the "<string>" template and its
// line, or the renderer's that says which bound ended it (time limit, stop,
// memory cap, a signal, an answer too large) and in which phase, or the
// error of another phase (the catalog's reading, the read-back, the check of
// its maps), which names it.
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

// What a benchmark or a test may see of the renderer's process.
struct RendererWatch {
    // Called once the renderer runs, with its process id.
    std::function<void(int pid)> on_start{};
    // Set when the rendering ends: the renderer's largest resident memory,
    // as far as it was seen, and the shape of the rendered catalog this
    // process read (as far as it read it).
    std::size_t peak_resident_bytes = 0;
    base::ProtocolJsonShape answer_shape{};
};

// Renders `catalog` (its source text, or its JSON form when it has none) for the deployment `domain` (the
// configuration's settings.global.hostname; none when the configuration has no global section, which leaves
// values.global null). A non-empty domain must pass the configuration's domain check before it reaches the template:
// the rendered text is read back as the catalog, so a domain carrying YAML or template syntax could otherwise rewrite
// it. The empty domain renders as the empty text. `catalog` is not changed; each call starts its own renderer. The
// rendering ends with an error when `stop` is requested (the install's own
// stop), when the whole of it takes longer than catalog_render_time_limit or
// needs more than the renderer's memory cap, whatever the catalog does.
std::expected<Bundle, CatalogRenderError> render_bundle_catalog(const Bundle& catalog,
                                                                const std::optional<std::string>& domain,
                                                                std::stop_token stop = {},
                                                                RendererWatch* watch = nullptr);

}  // namespace installer_commons::engine::catalog

#pragma once
// What a catalog grows to on its way through its rendering
// (catalog_renderer_main.cpp) when its templates add nothing: its JSON form,
// which is the template's names and the renderer's answer, and its template,
// the form written as YAML. A file grows there by its records' fields the
// file left out, by its aliases, which the form writes out, by escapes and
// quotes, and by the template's indentation, which grows with nesting. The
// catalog is measured where it is read, before it is accepted, so that a
// catalog the program starts with renders at install: one past the
// rendering's bounds is refused at start-up, naming the bound, rather than
// listed and then refused at install.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commons/engine/catalog/bundle_catalog.h"

namespace installer_commons::engine::catalog {

struct CatalogFootprint {
    // The JSON form's values, each key of an object counted as one too: never
    // fewer than the answer's reader counts (it leaves keys aside).
    std::size_t form_values = 0;
    // How deep its arrays and objects nest.
    std::size_t form_depth = 0;
    // Its compact text.
    std::size_t form_bytes = 0;
    // The most its template, the form as YAML, may take: every value's line
    // with the indentation of its depth, and every text as the most its
    // quoting and escapes make of it.
    std::size_t template_bytes = 0;
};

// The footprint of `catalog` as it is (without the deployment domain, which
// the rendering lays over its values: rendering_footprint_fault allows for
// it). Exact for the form, an upper bound for the template. The catalog is
// lent: its records are taken apart and put back, so that nothing of its
// values is copied.
CatalogFootprint catalog_footprint(Bundle& catalog);

// The shape of a JSON form made already (the renderer's answer), as
// catalog_footprint counts it; its bytes and template are not measured.
CatalogFootprint form_shape(const nlohmann::json& form);

// The first bound of a rendered catalog that a catalog of `footprint`
// would pass once the deployment domain is laid over its values, as a
// sentence naming the bound; none when its rendering holds them all.
std::optional<std::string> rendering_footprint_fault(const CatalogFootprint& footprint);

}  // namespace installer_commons::engine::catalog

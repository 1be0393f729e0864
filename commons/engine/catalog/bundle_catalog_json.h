#pragma once
// The JSON form of catalog entries, in which the catalog is handed to the
// template rendering and which the catalog reader accepts back: the catalog's
// own keys (hyphenated where the catalog hyphenates), every field written,
// absent optional fields as null unless said otherwise.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commons/base/error.h"
#include "commons/engine/catalog/bundle_catalog.h"

namespace installer_commons::engine::catalog {

// One module object per entry, in list order, children written recursively.
nlohmann::json bundle_to_json(const std::vector<BundleDeployer>& modules);
// One entry of the list: a module, a chart of its "charts", an operator of
// its "operators".
nlohmann::json module_to_json(const BundleDeployer& module);
nlohmann::json chart_to_json(const Chart& chart);
nlohmann::json operator_to_json(const Operator& op);

// The value under a provider id in "secret-providers": {"secret": {...}}.
nlohmann::json secret_provider_to_json(const SecretProviderConfig& provider);
// The value under a provider id in "value-providers": {"mapping": {...} or null}.
nlohmann::json value_provider_to_json(const ValueProviderConfig& provider);

// The whole document as one object with the keys "bundles", "values",
// "secret-providers" and "value-providers"; written as JSON or YAML text it
// reads back as the same catalog.
nlohmann::json catalog_to_json(const Bundle& catalog);
// The same from a catalog given up: its values move into the form rather
// than being copied (they may be most of a catalog of megabytes), and the
// catalog is left empty.
nlohmann::json catalog_to_json(Bundle&& catalog);

// The catalog of its JSON form, as catalog_to_json writes it, read in one
// pass that moves the values out of `document`; the error says which member
// is missing or of another kind, and quotes nothing of the document.
base::Result<Bundle> catalog_from_json(nlohmann::json document);

// YAML text of a JSON value that reads back as the same value: strings that
// would read as another kind are quoted, and no scalar is folded across lines
// (a template expression inside a string stays on one line). Fails only for
// text that is not valid UTF-8, with the YAML writer's message.
base::Result<std::string> write_yaml(const nlohmann::json& value);

}  // namespace installer_commons::engine::catalog

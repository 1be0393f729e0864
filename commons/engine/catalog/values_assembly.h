#pragma once
// Chart values made concrete for one installation: the deep merge of JSON
// values, and the catalog's shared values with the deployment domain laid
// over them under "global".

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

namespace installer_commons::engine::catalog {

// Merges `overlay` into `base`: two objects merge key by key, recursively;
// in every other pairing `base` becomes a copy of `overlay` (arrays are
// replaced, never concatenated; null replaces too). `overlay` is not changed.
void merge_values(nlohmann::json& base, const nlohmann::json& overlay);

// The catalog's `values` (an object, or null when the catalog has none) with
// {"global": {"hostname": domain}} merged in, or {"global": null} when there
// is no domain: the hostname then replaces the catalog's own, its other
// global keys stay, and without a domain the catalog's global object is
// dropped. Taken by value: a caller that has no further use for its copy
// moves it in, and the values, which may be megabytes, are not copied again.
nlohmann::json assemble_values(nlohmann::json catalog_values, const std::optional<std::string>& domain);

}  // namespace installer_commons::engine::catalog

#pragma once
// Reading the catalog document from a parsed document tree. Reading judges
// only the document's form and stops at the first fault, returning no partial
// document; the error names the message, the path of keys and indices from
// the root, and the line and column.

#include <optional>
#include <string>

#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/platform/yaml/read_error.h"
#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_node.h"

namespace installer_commons::engine::catalog {

platform::yaml::ReadResult<Bundle> read_bundle_catalog(const platform::yaml::Node& root);

// What the reader holds a whole catalog to beyond its form, wherever the
// catalog comes from (its file, or the catalog renderer's answer): the
// number of its transform maps. The message of the rule it breaks, if any.
std::optional<std::string> catalog_rules_fault(const Bundle& catalog);

}  // namespace installer_commons::engine::catalog

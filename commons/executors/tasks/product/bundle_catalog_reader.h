#pragma once
// Reading the catalog document from a parsed document tree. Reading judges
// only the document's form and stops at the first fault, returning no partial
// document; the error names the message, the path of keys and indices from
// the root, and the line and column.

#include "commons/config/read_error.h"
#include "commons/config/record_reader.h"
#include "commons/config/yaml_node.h"
#include "commons/executors/tasks/product/bundle_catalog.h"

namespace installer_commons::executors::tasks::product {

config::ReadResult<Bundle> read_bundle_catalog(const config::Node& root);

}  // namespace installer_commons::executors::tasks::product

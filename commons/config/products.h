#pragma once
// The products section: the catalog modules chosen for installation and a
// free-form value handed to the bundle step unchanged.

#include <vector>

#include "commons/base/uuid.h"
#include "commons/platform/yaml/json_value.h"
#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::config {

struct BundleInput {
    // In the document's order, repeats kept; not checked against the catalog.
    std::vector<base::Uuid> bundles_to_install;
    // Null when absent; objects keep their keys sorted.
    platform::yaml::JsonValue values;
    friend bool operator==(const BundleInput&, const BundleInput&) = default;
};

platform::yaml::ReadResult<BundleInput> read_bundle_input(const platform::yaml::Node& node,
                                                          const platform::yaml::ReadForm& form);
platform::yaml::YamlValue write_bundle_input(const BundleInput& input);

// A JSON value as a YamlValue for writing (objects in key order).
platform::yaml::YamlValue yaml_value_from_json(const nlohmann::json& value);

}  // namespace installer_commons::config

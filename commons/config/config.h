#pragma once
// The configuration document: everything an installation needs from the
// operator. Read from and written to YAML (config.yaml, the exported file);
// the JSON form uses the same records through its own node adapter.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/environment.h"
#include "commons/base/error.h"
#include "commons/config/cert_manager_input.h"
#include "commons/config/infrastructure.h"
#include "commons/config/install_step.h"
#include "commons/config/platform_core.h"
#include "commons/config/products.h"
#include "commons/config/settings.h"
#include "commons/platform/yaml/read_error.h"

namespace installer_commons::config {

// A default-made Config is the default configuration: empty texts, every
// optional section absent and an empty set of install steps. A document read
// without `install_steps` selects all four steps instead.
struct Config {
    Settings settings;
    InstallSteps install_steps;
    std::optional<Infrastructure> infrastructure;
    std::optional<BundleInput> products;
    std::optional<CertManagerInput> cert_manager;
    std::optional<PlatformCoreApplicationValues> platform_core;

    // Reads one YAML document. A document that reads takes the registry and
    // cloud passwords from the environment (take_environment_passwords), so
    // a failed read never copies them out of it.
    static std::expected<Config, platform::yaml::ReadError> deserialize_yaml(std::string_view text,
                                                                             const base::Environment& environment);
    // Reads a document already parsed into nodes (by any form's adapter).
    static std::expected<Config, platform::yaml::ReadError> deserialize(const platform::yaml::Node& root,
                                                                        const platform::yaml::ReadForm& form,
                                                                        const base::Environment& environment);

    // The YAML text, or "Failed to serialize config to YAML" over the cause.
    // The two passwords are never written.
    base::Result<std::string> serialize_yaml() const;
    // The document as a value (key order and null rules applied), for writers
    // of other forms.
    platform::yaml::YamlValue to_yaml_value() const;

    // The JSON form the front end sends and receives (json_form.cpp). Reads
    // an already parsed value, whose objects come sorted by key; its
    // messages carry no position. The passwords as for deserialize_yaml.
    static std::expected<Config, platform::yaml::ReadError> deserialize_json(const nlohmann::json& value,
                                                                             const base::Environment& environment);
    // Compact JSON text, or why the document has no JSON form. The two
    // passwords are never written.
    base::Result<std::string> serialize_json() const;

    friend bool operator==(const Config&, const Config&) = default;
};

// False when a file path of the document is not UTF-8, which no text form
// can carry.
bool paths_are_utf8(const Config& config);

}  // namespace installer_commons::config

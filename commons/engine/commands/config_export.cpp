#include "commons/engine/commands/config_export.h"

#include <nlohmann/json.hpp>

#include "commons/base/files.h"
#include "commons/config/products.h"
#include "commons/platform/yaml/yaml_writer.h"

namespace installer_commons::engine::commands {

std::expected<std::string, std::string> config_export_yaml(const nlohmann::json& config) {
    // JSON objects hold their keys sorted, so the mappings come out sorted.
    auto text = platform::yaml::emit_yaml(config::yaml_value_from_json(config));
    if (!text) return std::unexpected("Failed to serialize config to YAML: " + text.error());
    return std::move(*text);
}

std::expected<void, std::string> write_config_export(const std::filesystem::path& path, std::string_view yaml) {
    auto written = base::write_file_atomically(path, yaml);
    // The operator named the file a moment ago: the system's reason is what
    // is news to them.
    if (!written) return std::unexpected("Failed to write config file: " + written.error().chain().back());
    return {};
}

}  // namespace installer_commons::engine::commands

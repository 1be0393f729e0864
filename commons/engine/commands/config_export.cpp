#include "commons/engine/commands/config_export.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "commons/base/files.h"
#include "commons/config/products.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_writer.h"

namespace installer_commons::engine::commands {
namespace {

// Whether arrays and objects nest in `value` deeper than `limit`.
bool nested_deeper_than(const nlohmann::json& value, std::size_t limit) {
    if (!value.is_structured()) return false;
    if (limit == 0) return true;
    for (const auto& item : value)
        if (nested_deeper_than(item, limit - 1)) return true;
    return false;
}

}  // namespace

std::expected<std::string, std::string> config_export_yaml(const nlohmann::json& config) {
    // The YAML reader refuses deeper nesting: such a file would never read
    // back, here or wherever it is imported.
    if (nested_deeper_than(config, platform::yaml::max_nesting_depth))
        return std::unexpected(
            fmt::format("Failed to serialize config to YAML: the value is nested deeper than {} levels",
                        platform::yaml::max_nesting_depth));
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

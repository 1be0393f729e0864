#pragma once
// The configuration the wizard assembled, saved as a YAML file the operator
// chose: the page's JSON value as it stands (not read into the document, not
// completed, not reordered), as block-style YAML that reads back to the same
// JSON value, in a file only its owner can read, since it holds the SMTP
// password, the DNS-01 credentials and the key passphrase in clear.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace installer_commons::engine::commands {

// The save dialog's settings: no filters, no starting folder.
inline constexpr std::string_view config_export_title = "Export configuration";
inline constexpr std::string_view config_export_file_name = "config.yaml";

// Objects as mappings with their keys in ascending byte order at every level,
// arrays as sequences; a text that would read back as a number, a boolean or
// null quoted, one with line breaks a literal block. Fails with "Failed to
// serialize config to YAML: {}".
std::expected<std::string, std::string> config_export_yaml(const nlohmann::json& config);

// Replaces the file whole (a new file renamed over the old one) with mode
// 0600 whatever the old file's was. Fails with "Failed to write config file:
// {}" and the system's reason.
std::expected<void, std::string> write_config_export(const std::filesystem::path& path, std::string_view yaml);

}  // namespace installer_commons::engine::commands

#pragma once
// Optional text fields of the configuration document, read into and written
// from std::optional<std::string>, as the sections share them.

#include <optional>
#include <string>

#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::config {

// A text that must be there (null refused) into `out`.
inline platform::yaml::ReadResult<void> text_into(std::optional<std::string>& out, const platform::yaml::Node& value,
                                                  const platform::yaml::ReadForm& form) {
    auto text = platform::yaml::read_text(value, form);
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
}

// A text or null into `out` (null leaves it unset).
inline platform::yaml::ReadResult<void> optional_text_into(std::optional<std::string>& out,
                                                           const platform::yaml::Node& value,
                                                           const platform::yaml::ReadForm& form) {
    auto text = platform::yaml::read_optional_text(value, form);
    if (!text) return std::unexpected(std::move(text.error()));
    out = std::move(*text);
    return {};
}

// The text, or null when it is not set.
inline platform::yaml::YamlValue optional_text(const std::optional<std::string>& text) {
    return text ? platform::yaml::YamlValue::text(*text) : platform::yaml::YamlValue::null();
}

}  // namespace installer_commons::config

#pragma once
// Writes a YamlValue as block-style YAML text under the system's writing rules:
// - a text that would read back as something else (a null, a boolean, a
//   number, the empty text, digits with a leading zero) is single-quoted; a
//   text with line breaks is a literal block; other texts are plain where the
//   syntax allows, else quoted;
// - integers in decimal, booleans as true/false, null as null, floating-point
//   numbers in a form that reads back as the same number (.inf, -.inf, .nan);
// - an empty sequence or mapping in flow form ("[]", "{}"); a tag on the same
//   line as its key;
// - no document markers; the text ends with a line break.

#include <expected>
#include <string>
#include <string_view>

#include "commons/platform/yaml/yaml_value.h"

namespace installer_commons::platform::yaml {

// Fails only on a text that is not valid UTF-8 (the message says so).
std::expected<std::string, std::string> emit_yaml(const YamlValue& value);

// How a text scalar is written on its own (no literal blocks): plain, or in
// single or double quotes. For writers of other YAML documents that place
// scalars themselves.
std::string yaml_quote_text(const std::string& text);

}  // namespace installer_commons::platform::yaml

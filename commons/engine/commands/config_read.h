#pragma once
// The configuration the installer holds, in the JSON form the front end
// reads back.

#include <expected>
#include <string>

#include "commons/config/config.h"

namespace installer_commons::engine::commands {

// Compact JSON text with the document's keys in its own order, or "JSON
// error: {}" with the writer's reason. Writing takes no lock: the caller
// hands in a copy taken under the installer's lock and released it.
std::expected<std::string, std::string> config_json_text(const config::Config& config);

}  // namespace installer_commons::engine::commands

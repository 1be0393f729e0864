/*
 * Hands on the serializer's JSON text unchanged, or its chain of causes as one message behind a
 * fixed prefix.
 */
#include "commons/engine/commands/config_read.h"

namespace installer_commons::engine::commands {

std::expected<std::string, std::string> config_json_text(const config::Config& config) {
    auto text = config.serialize_json();
    if (!text) return std::unexpected("JSON error: " + text.error().chained_text());
    return std::move(*text);
}

}  // namespace installer_commons::engine::commands

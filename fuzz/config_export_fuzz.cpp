// The export round trip: the page's JSON value written as the exported YAML
// reads back as the same value, and a value that reads as the configuration
// document's JSON form reads from the exported file as the same document.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/json_depth.h"
#include "commons/config/config.h"
#include "commons/engine/commands/config_export.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_to_value.h"

namespace {

// As deep as the front end's messages may nest.
constexpr std::size_t max_json_depth = 256;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (base::json_nesting_depth(text, max_json_depth) > max_json_depth) return 0;
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;

    auto yaml = engine::commands::config_export_yaml(value);
    if (!yaml) {
        if (!yaml.error().starts_with("Failed to serialize config to YAML: ")) std::abort();
        return 0;
    }
    auto document = platform::yaml::parse_yaml(*yaml);
    if (!document) std::abort();
    auto back = platform::yaml::yaml_to_value(document->root());
    if (!back || *back != value) std::abort();

    auto config = config::Config::deserialize_json(value);
    if (!config) return 0;
    auto from_file = config::Config::deserialize_yaml(*yaml);
    if (!from_file || !(*from_file == *config)) std::abort();
    return 0;
}

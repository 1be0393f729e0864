// The export round trip: the page's JSON value (the configuration document's
// JSON form, or anything else the page sends) written as the exported YAML
// reads back as the same value. (The page reads an imported file as such a
// value; the document's own YAML form writes its variants differently, so
// the file is not read as that form.)
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/json_depth.h"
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
    return 0;
}

// The bundle catalog: a document that reads is written as JSON and as YAML,
// and both texts read back as the same catalog.
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/platform/yaml/yaml_node.h"

namespace {

// The JSON text with U+0085, U+2028 and U+2029 escaped: the reader is a YAML
// 1.1 reader, to which these are line breaks even inside a quoted scalar.
// (Escaping all of non-ASCII would not do: YAML refuses the surrogate pairs
// JSON escapes the other planes with.) Raw, they only stand inside strings.
std::string json_text(const nlohmann::json& document) {
    std::string text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size(); ++at) {
        std::string_view rest = std::string_view(text).substr(at);
        if (rest.starts_with("\xC2\x85")) {
            out += "\\u0085";
            at += 1;
        } else if (rest.starts_with("\xE2\x80\xA8") || rest.starts_with("\xE2\x80\xA9")) {
            out += rest[2] == '\xA8' ? "\\u2028" : "\\u2029";
            at += 2;
        } else {
            out += text[at];
        }
    }
    return out;
}

// The catalog's JSON and YAML forms spell every alias out and write every
// field, a few times the nodes a module needs to read: only an input within a
// tenth of the reader's bounds is taken, so that reading a form back never
// meets them.
bool within_a_tenth_of_the_bounds(std::string_view text) {
    namespace yaml = installer_commons::platform::yaml;
    return yaml::parse_yaml(text, {yaml::max_document_nodes / 10, yaml::max_document_text_bytes / 10}).has_value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::engine::catalog;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!within_a_tenth_of_the_bounds(text)) return 0;
    auto catalog = parse_bundle_catalog(text);
    if (!catalog) return 0;
    nlohmann::json document = catalog_to_json(*catalog);

    auto from_json = parse_bundle_catalog(json_text(document));
    if (!from_json || !(*from_json == *catalog)) std::abort();

    auto yaml = write_yaml(document);
    if (!yaml) return 0;
    auto from_yaml = parse_bundle_catalog(*yaml);
    if (!from_yaml || !(*from_yaml == *catalog)) std::abort();
    auto again = write_yaml(catalog_to_json(*from_yaml));
    if (!again || *again != *yaml) std::abort();
    return 0;
}

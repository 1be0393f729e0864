// The bundle catalog: a document that reads is written as JSON and as YAML,
// and both texts read back as the same catalog.
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::engine::catalog;
    auto catalog = parse_bundle_catalog(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!catalog) return 0;
    nlohmann::json document = catalog_to_json(*catalog);

    // Non-ASCII escaped: the reader is a YAML 1.1 reader, to which a raw
    // U+0085, U+2028 or U+2029 inside a quoted scalar is a line break.
    auto from_json = parse_bundle_catalog(document.dump(-1, ' ', true, nlohmann::json::error_handler_t::strict));
    if (!from_json || !(*from_json == *catalog)) std::abort();

    auto yaml = write_yaml(document);
    if (!yaml) return 0;
    auto from_yaml = parse_bundle_catalog(*yaml);
    if (!from_yaml || !(*from_yaml == *catalog)) std::abort();
    auto again = write_yaml(catalog_to_json(*from_yaml));
    if (!again || *again != *yaml) std::abort();
    return 0;
}

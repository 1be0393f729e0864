// What the installer reads back from its own programs apart: the protocol's
// JSON reader reads exactly what the JSON library reads (the same values,
// refusing the same texts), and the answers of the catalog renderer, the CEL
// evaluator and the template renderer are read without a crash whatever
// their bytes.
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/json_depth.h"
#include "commons/base/protocol_json.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/engine/catalog/transform_protocol.h"
#include "commons/platform/templating/renderer_protocol.h"

namespace {

namespace base = installer_commons::base;
namespace catalog = installer_commons::engine::catalog;
namespace templating = installer_commons::platform::templating;

constexpr std::size_t depth = 64;

void compare_with_the_library(std::string_view text) {
    // The library skips a byte-order mark, which no program of ours writes,
    // and takes a NUL byte for the end of its input; its parse is as deep as
    // the text, so only texts within the bound go to it.
    if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos ||
        base::json_nesting_depth(text, depth + 1) > depth)
        return;
    const auto ours = base::read_protocol_json(text, {.max_depth = depth});
    const nlohmann::json library = nlohmann::json::parse(text, nullptr, false);
    if (ours.has_value() == library.is_discarded()) std::abort();
    if (ours && (*ours != library || ours->dump() != library.dump())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    compare_with_the_library(text);
    (void)catalog::decode_catalog_answer(text);
    (void)catalog::decode_catalog_phases(text);
    (void)catalog::decode_transform_answer(text, catalog::TransformMode::apply, 3);
    (void)catalog::decode_transform_answer(text, catalog::TransformMode::check, 3);
    (void)templating::decode_answer(std::string(text), 64);
    return 0;
}

// YAML: read a free-form value, write it, read it back; the written document
// must read back as the same value.
#include <cstdlib>
#include <string_view>

#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_value.h"
#include "commons/platform/yaml/yaml_writer.h"

namespace {

// The written document spells every alias out and may spell a scalar longer
// than it was read ("~" as "null"): the input is read within a tenth of the
// bounds, so that reading it back never meets them.
constexpr installer_commons::platform::yaml::DocumentLimits input_limits{
    installer_commons::platform::yaml::max_document_nodes / 10,
    installer_commons::platform::yaml::max_document_text_bytes / 10};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::platform::yaml;
    auto document = parse_yaml(std::string_view(reinterpret_cast<const char*>(data), size), input_limits);
    if (!document) return 0;
    auto value = read_yaml_value(document->root());
    if (!value) return 0;
    auto written = emit_yaml(*value);
    if (!written) return 0;
    auto again = parse_yaml(*written);
    if (!again) std::abort();
    auto reread = read_yaml_value(again->root());
    if (!reread || !(*reread == *value)) std::abort();
    return 0;
}

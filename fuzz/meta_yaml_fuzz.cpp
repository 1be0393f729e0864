// The run-state document meta.yaml: what reads writes, and what is written
// reads back as the same run state.
#include <cstdlib>
#include <string_view>

#include "commons/engine/store/meta.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::engine::store;
    auto meta = read_meta(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!meta) return 0;
    auto written = serialize_meta(*meta);
    if (!written) return 0;
    auto again = read_meta(*written);
    if (!again || !(*again == *meta)) std::abort();
    // Nothing drifts between rounds.
    auto rewritten = serialize_meta(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}

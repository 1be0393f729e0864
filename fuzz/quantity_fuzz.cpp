// Quantities: parse, write, parse again; what is written must read back as
// the same value and write the same text again.
#include <cstdlib>
#include <string_view>

#include "commons/platform/kube/quantity.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::platform::kube;
    auto parsed = parse_quantity(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto written = write_quantity(*parsed);
    auto reread = parse_quantity(written);
    if (!reread || write_quantity(*reread) != written) std::abort();
    return 0;
}

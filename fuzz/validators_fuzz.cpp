// The small validators: UUIDs and RFC 3339 times; what parses writes a text
// that parses to the same value.
#include <cstdlib>
#include <string_view>

#include "commons/base/date_time.h"
#include "commons/base/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::base;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto uuid = Uuid::parse(text)) {
        auto again = Uuid::parse(uuid->to_string());
        if (!again || !(*again == *uuid)) std::abort();
    }
    if (auto time = parse_rfc3339(text)) {
        auto again = parse_rfc3339(format_rfc3339(*time));
        if (!again || *again != *time) std::abort();
    }
    return 0;
}

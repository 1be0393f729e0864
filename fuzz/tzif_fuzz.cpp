// Zone files: read a TZif file, then the same bytes as a TZ rule, and ask
// each for the offset at instants across the whole range of timestamps.
#include <cstdint>
#include <string_view>

#include "commons/platform/cel/time.h"
#include "commons/platform/cel/time_zone.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using namespace installer_commons::platform::cel;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    constexpr std::int64_t instants[] = {min_timestamp_seconds, -2208988800, -1, 0, 1234567890, 4102444800, 7258118400,
                                         max_timestamp_seconds};
    if (auto zone = TimeZone::parse(bytes)) {
        for (const std::int64_t instant : instants) (void)zone->offset_at(instant);
    }
    if (auto rule = PosixTimeZone::parse(bytes)) {
        for (const std::int64_t instant : instants) (void)rule->offset_at(instant);
    }
    return 0;
}

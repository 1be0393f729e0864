// URLs: parse, write, parse again; a parsed URL's text parses to itself.
#include <cstdlib>
#include <string_view>

#include "commons/platform/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    using installer_commons::platform::url::Url;
    auto parsed = Url::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) return 0;
    auto reread = Url::parse(parsed->href());
    if (!reread || !(*reread == *parsed)) std::abort();
    return 0;
}

// Apart from the store, so that only the asset generator and the tests link
// the Brotli encoder; the program itself only decodes.
#include <brotli/encode.h>

#include <cstdint>

#include "ui/shell/asset_store.h"

namespace installer_ui_lib::shell {

std::string compress_asset(std::string_view bytes) {
    std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data())))
        return {};
    out.resize(size);
    return out;
}

}  // namespace installer_ui_lib::shell

/*
 * Finds an embedded asset by its exact path and returns its decompressed bytes, or nothing on a
 * miss or a decoding failure. The entries must be sorted by path for the binary search, and each
 * call decompresses afresh.
 */
#include "ui/shell/asset_store.h"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace installer_ui_lib::shell {

std::optional<std::string> AssetStore::get(std::string_view key) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                               [](const EmbeddedAsset& entry, std::string_view k) { return entry.path < k; });
    // The search stops at the first path not below the key, which may be a neighbour: "/b" between
    // "/a" and "/c" lands on "/c".
    if (it == entries_.end() || it->path != key) return std::nullopt;

    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;
    std::string out;
    const uint8_t* next_in = it->data;
    std::size_t available_in = it->size;
    char buffer[65536];
    for (;;) {
        uint8_t* next_out = reinterpret_cast<uint8_t*>(buffer);
        std::size_t available_out = sizeof buffer;
        auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        // Appended before the result is examined, because the last piece arrives together with the
        // success result.
        out.append(buffer, sizeof buffer - available_out);
        if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
        if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return std::nullopt;  // truncated stream
    }
}

}  // namespace installer_ui_lib::shell

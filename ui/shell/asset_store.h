#pragma once
// The front end's files as compiled into the program: each one a Brotli
// stream, looked up by its exact path ("/index.html").

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace installer_ui_lib::shell {

struct EmbeddedAsset {
    std::string_view path;  // begins with "/", "/" separated
    const unsigned char* data;
    std::size_t size;  // compressed
};

class AssetStore {
public:
    // The entries must be sorted by path (the generator writes them so).
    explicit AssetStore(std::span<const EmbeddedAsset> entries) : entries_(entries) {}

    // The decompressed bytes of the asset at exactly this key; a fresh copy on
    // every call. Nothing when no entry has that key (or its stream is damaged).
    std::optional<std::string> get(std::string_view key) const;
    // Every entry with its compressed content.
    std::span<const EmbeddedAsset> entries() const { return entries_; }

private:
    std::span<const EmbeddedAsset> entries_;
};

// One Brotli stream of the bytes, at the strongest setting: used by the
// generator at build time and by tests that build stores of their own.
std::string compress_asset(std::string_view bytes);

}  // namespace installer_ui_lib::shell

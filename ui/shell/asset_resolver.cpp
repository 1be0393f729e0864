/*
 * Turns the path of a page request into an embedded asset and its content type. `resolve_asset`
 * trims and decodes the path, then tries up to four names in turn, each made into a key by
 * `key_for` and looked up exactly in the store. The first hit is served, and each step to a
 * further name is logged at debug level.
 */
#include "ui/shell/asset_resolver.h"

#include <algorithm>
#include <array>
#include <utility>

#include "commons/base/log.h"
#include "commons/base/utf8.h"

namespace installer_ui_lib::shell {
namespace log = installer_commons::base::log;
namespace {

constexpr std::string_view asset_log_target = "installer_ui_lib::shell::asset_resolver";

// Answers -1 for a character that is no hexadecimal digit, which `percent_decode` takes as the
// sign to leave the "%" alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%41" becomes "A"; a "%" without two hexadecimal digits stays as it is.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie inside the text: "%41" passes with 2 < 3, while "%4" fails with 2 <
        // 2 and is copied as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int high = hex_value(text[i + 1]);
            int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                // The loop's own step passes the third character. Decoded output is not read
                // again, so "%2541" becomes "%41" and not "A".
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Store keys start with a slash and use forward slashes only, so "docs\a.js" is looked up as
// "/docs/a.js".
std::string key_for(std::string_view name) {
    std::string key = "/";
    key.append(name);
    std::replace(key.begin(), key.end(), '\\', '/');
    return key;
}

}  // namespace

std::string content_type_for(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
    }};
    // The dot is part of each extension, so no two entries match the same name and their order is
    // free. Case counts: "a.JS" gets the default below.
    for (const auto& [extension, type] : types)
        if (name.ends_with(extension)) return std::string(type);
    return "application/octet-stream";
}

std::expected<ServedAsset, std::string> resolve_asset(const AssetStore& assets, std::string_view request_path) {
    // Only the path is looked up: a query or fragment never names another file.
    if (auto cut = request_path.find_first_of("?#"); cut != std::string_view::npos)
        request_path = request_path.substr(0, cut);
    // Cutting and trimming come before decoding, so an escaped "%3F" or a final "%2F" remains part
    // of the name.
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    // Decoded escapes may spell bytes that are not UTF-8; the name looked up
    // and logged is text.
    std::string path = installer_commons::base::decode_utf8_lossy(percent_decode(request_path));
    if (path.empty()) path = "index.html";
    else if (path.starts_with('/')) path.erase(0, 1);

    // Key and type come from the name that was found, not from the request: "/about" served from
    // "/about.html" is sent as HTML.
    auto serve = [&](const std::string& name) -> std::optional<ServedAsset> {
        std::string key = key_for(name);
        auto bytes = assets.get(key);
        if (!bytes) return std::nullopt;
        return ServedAsset{key, content_type_for(key), std::move(*bytes)};
    };
    if (auto hit = serve(path)) return std::move(*hit);
    log::debug(asset_log_target, "Asset `{}` not found; fallback to {}.html", path, path);
    if (auto hit = serve(path + ".html")) return std::move(*hit);
    log::debug(asset_log_target, "Asset `{}` not found; fallback to {}/index.html", path, path);
    if (auto hit = serve(path + "/index.html")) return std::move(*hit);
    log::debug(asset_log_target, "Asset `{}` not found; fallback to index.html", path);
    // The index page also answers for a missing file such as "/missing.js", then with the HTML
    // content type.
    if (auto hit = serve("index.html")) return std::move(*hit);
    return std::unexpected(std::string("asset not found"));
}

}  // namespace installer_ui_lib::shell

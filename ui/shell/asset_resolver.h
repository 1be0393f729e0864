#pragma once
// Answers a page request for a path from the embedded assets. Paths that name
// no asset fall back to the same path with ".html", then to its folder's
// "index.html", then to "/index.html", so the page's own routes reload.

#include <expected>
#include <string>
#include <string_view>

#include "ui/shell/asset_store.h"

namespace installer_ui_lib::shell {

struct ServedAsset {
    std::string key;  // the asset actually served, "/index.html"
    std::string content_type;
    std::string bytes;
};

// Fails with "asset not found" only when even "/index.html" is missing.
std::expected<ServedAsset, std::string> resolve_asset(const AssetStore& assets, std::string_view request_path);

// The content type for a served name, by its extension.
std::string content_type_for(std::string_view name);

// Sent with every asset: the page may load and connect only to its own
// origin, runs no inline script, embeds no frames and submits no forms. Its
// own workers (the configuration import reads its file in one) come from its
// own origin too.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self' data:; "
    "connect-src 'self'; object-src 'none'; frame-src 'none'; child-src 'none'; worker-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

}  // namespace installer_ui_lib::shell

#pragma once
// The front end's build output, compiled into the program at build time.

#include <span>

#include "ui/shell/asset_store.h"

namespace installer_ui_lib {

// Sorted by path. Generated into a library of its own for each page: the
// program links the shipped page (frontend/dist), the test bridge the page
// built for the browser tests (frontend/dist-test).
std::span<const shell::EmbeddedAsset> embedded_assets();

}  // namespace installer_ui_lib

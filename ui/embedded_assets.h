#pragma once
// The front end's build output, compiled into the program at build time.

#include <span>

#include "ui/shell/asset_store.h"

namespace installer_ui_lib {

// Sorted by path; generated from frontend/dist.
std::span<const shell::EmbeddedAsset> embedded_assets();

}  // namespace installer_ui_lib

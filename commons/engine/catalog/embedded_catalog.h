#pragma once
// The catalog compiled into the program: the source of the catalog when
// neither the bundle option nor INSTALLER_BUNDLE names a file.

#include <string_view>

#include "commons/base/uuid.h"

namespace installer_commons::engine::catalog {

// The catalog text exactly as written in embedded_catalog.yaml, template
// expressions unrendered.
std::string_view embedded_catalog_text();

// The id of the embedded catalog's system module (the foundation every
// installation gets); the wizard falls back to its resource needs.
inline constexpr base::Uuid embedded_system_module_id{
    base::Uuid::Bytes{0x7d, 0x1c, 0x3a, 0x52, 0x5b, 0x0e, 0x4c, 0x8e, 0x9f, 0x4a, 0x2e, 0x6b, 0x1d, 0x9c, 0x0a, 0x11}};

}  // namespace installer_commons::engine::catalog

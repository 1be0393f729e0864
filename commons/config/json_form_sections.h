#pragma once
// The readers of the document's sections in the JSON form, one file each
// (json_form_settings.cpp, json_form_infrastructure.cpp,
// json_form_cert_manager.cpp, json_form_platform_core.cpp); the document
// itself is read in json_form.cpp.

#include "commons/config/config.h"
#include "commons/config/json_form_notation.h"

namespace installer_commons::config::json_form {

JsonRead<Settings> settings_from_json(const json& value);
JsonRead<Infrastructure> infrastructure_from_json(const json& value);
JsonRead<CertManagerInput> read_cert_manager(const json& value);
JsonRead<PlatformCoreApplicationValues> platform_core_from_json(const json& value);

}  // namespace installer_commons::config::json_form

#pragma once
// Internal to the SSH area: standard Base64 for key blobs and known-hosts
// fields. Decoded bytes land in a wiping buffer, since most of what passes
// through here is key material.

#include "commons/base/secret_text.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace installer_commons::remote::ssh::detail {

// With padding unless asked otherwise.
std::string base64_encode(std::string_view data, bool pad = true);
// Skips white space; anything else outside the alphabet fails.
std::optional<base::SecretText> base64_decode(std::string_view text);

}  // namespace installer_commons::remote::ssh::detail

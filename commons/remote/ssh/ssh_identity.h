#pragma once
// What the SSH client needs of the operator's SSH settings: who logs in, with
// which private-key file, and the key's passphrase. The configuration's own
// record has more (the public key) and lives a layer below; this is the
// client's copy, with the passphrase in a wiping buffer.

#include "commons/base/secret_text.h"

#include <filesystem>
#include <optional>
#include <string>

namespace installer_commons::remote::ssh {

struct SshIdentity {
    std::string user;
    // The file the settings' `private_key` names, "~" already expanded
    // (PublicKeyConfig::file); the client takes it as it is.
    std::filesystem::path private_key_path;
    // The settings' `private_key_password`.
    std::optional<base::SecretText> passphrase;
};

}  // namespace installer_commons::remote::ssh

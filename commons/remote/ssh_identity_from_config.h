#pragma once
// The SSH client's identity from the configuration's SSH settings. The client
// itself knows nothing of the configuration document; this is where the two
// meet, for the run context and the configuration checks alike.

#include "commons/config/settings.h"
#include "commons/remote/ssh/ssh_identity.h"

#include <optional>

namespace installer_commons::remote {

// User, private-key path ("~" expanded) and a copy of the passphrase; the
// public key is not the client's concern.
ssh::SshIdentity ssh_identity_from_config(const config::SshConfig& settings);
std::optional<ssh::SshIdentity> ssh_identity_from_config(const std::optional<config::SshConfig>& settings);

}  // namespace installer_commons::remote

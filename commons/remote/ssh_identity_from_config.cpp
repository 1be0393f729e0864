#include "commons/remote/ssh_identity_from_config.h"

namespace installer_commons::remote {

ssh::SshIdentity ssh_identity_from_config(const config::SshConfig& settings) {
    // The client takes the file, "~" expanded where the path leaves the
    // document, and expands nothing itself.
    return ssh::SshIdentity{settings.user, settings.private_key.file(), settings.private_key_password};
}

std::optional<ssh::SshIdentity> ssh_identity_from_config(const std::optional<config::SshConfig>& settings) {
    if (!settings) return std::nullopt;
    return ssh_identity_from_config(*settings);
}

}  // namespace installer_commons::remote

#pragma once
// The settings section of the configuration document.

#include <optional>
#include <string>

namespace installer_commons::config {

// A key file named by its path; the same record serves both key files.
struct PublicKeyConfig {
    std::string path;
    friend bool operator==(const PublicKeyConfig&, const PublicKeyConfig&) = default;
};

// The SSH identity used to log into the machines.
struct SshConfig {
    std::string user;
    PublicKeyConfig public_key;
    PublicKeyConfig private_key;
    // Passphrase of the private key; absent means the key has none. Written to
    // the document as is (resuming a run relies on it), masked in debug forms.
    std::optional<std::string> private_key_password;
    friend bool operator==(const SshConfig&, const SshConfig&) = default;
};

}  // namespace installer_commons::config

#pragma once
// Internal to the SSH area: the key derivation that protects OpenSSH-format
// private keys (PBKDF2 built on SHA-512 over a Blowfish-based hash, with the
// interleaved output of OpenBSD's bcrypt_pbkdf). We need it ourselves because
// the SSH library decrypts such a key but cannot hand an RSA key back in any
// unencrypted form, and ssh-add cannot be given a passphrase that holds a line
// break.

#include "commons/base/secret_text.h"

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string_view>

namespace installer_commons::remote::ssh::detail {

// Fills `out` (at most 1024 bytes) from the passphrase and salt with `rounds`
// rounds. False for parameters the derivation does not accept (empty
// passphrase, salt or output, no rounds) or when a stop request arrived
// between rounds.
bool bcrypt_pbkdf(std::string_view passphrase, std::string_view salt, std::uint32_t rounds, base::SecretText& out,
                  const std::stop_token& stop = {});

}  // namespace installer_commons::remote::ssh::detail

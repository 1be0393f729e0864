#pragma once
// Our reader of PuTTY key files (format versions 2 and 3), which the SSH
// library does not read: it checks the file's MAC, decrypts the private part
// (AES-256-CBC, the key from SHA-1 for version 2 and from Argon2 for version
// 3) and re-encodes the key in the unencrypted OpenSSH format, which the
// library then decodes like any other key text. RSA, ECDSA, Ed25519 and DSA
// keys are carried over; version 1 files are not read.

#include "commons/base/secret_text.h"

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace installer_commons::remote::ssh {

bool is_putty_key_file(std::string_view text);

// The OpenSSH private-key text of the key, or a message that names what is
// wrong (the words "passphrase"/"decrypt" appear exactly when the problem is
// the passphrase, so the message classifies as the key loader expects).
// Argon2 parameters beyond what key generators offer are refused, and a stop
// request keeps the derivation, which cannot be interrupted, from starting.
std::expected<base::SecretText, std::string> putty_key_to_openssh(std::string_view text,
                                                                  const std::optional<base::SecretText>& passphrase,
                                                                  const std::stop_token& stop = {});

}  // namespace installer_commons::remote::ssh

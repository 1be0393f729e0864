#pragma once
// Internal to the SSH area: writing a key in the unencrypted OpenSSH
// private-key format, for keys that reach us in a form the SSH library reads
// badly or not at all (PuTTY files, PKCS#8 Ed25519), so the library decodes
// them from the one form it handles completely.

#include "commons/base/secret_text.h"

#include <cstdint>
#include <string_view>

namespace installer_commons::remote::ssh::detail {

void put_u32(base::SecretText& out, std::uint32_t v);
// An SSH wire string (also the framing of an mpint): length, then the bytes.
void put_string(base::SecretText& out, std::string_view bytes);

// The PEM-armoured OpenSSH private key (Base64 lines of 70 characters) for a
// public key blob and the private fields of its algorithm as the format
// orders them (algorithm name first).
base::SecretText openssh_private_key_text(std::string_view public_blob, std::string_view key_fields,
                                          std::string_view comment);

}  // namespace installer_commons::remote::ssh::detail

#pragma once
// Internal to the SSH area: writing a key in the unencrypted OpenSSH
// private-key format, for keys that reach us in a form the SSH library reads
// badly or not at all (PuTTY files, PKCS#8 Ed25519), so the library decodes
// them from the one form it handles completely.

#include "commons/base/secret_text.h"
#include "commons/remote/ssh/secure_bytes.h"

#include <cstdint>
#include <string_view>

namespace installer_commons::remote::ssh::detail {

void put_u32(SecureBytes& out, std::uint32_t v);
// An SSH wire string (also the framing of an mpint): length, then the bytes.
void put_string(SecureBytes& out, const unsigned char* data, std::size_t size);
void put_string(SecureBytes& out, std::string_view text);

// The PEM-armoured OpenSSH private key (Base64 lines of 70 characters) for a
// public key blob and the private fields of its algorithm as the format
// orders them (algorithm name first).
base::SecretText openssh_private_key_text(const SecureBytes& public_blob, const SecureBytes& key_fields,
                                          std::string_view comment);

}  // namespace installer_commons::remote::ssh::detail

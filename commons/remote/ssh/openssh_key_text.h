#pragma once
// Internal to the SSH area: the OpenSSH private-key format. Writing a key in
// its unencrypted form serves keys that reach us in a form the SSH library
// reads badly or not at all (PuTTY files, PKCS#8 Ed25519), so the library
// decodes them from the one form it handles completely; decrypting one serves
// the agent, which must be handed a key it can load without a passphrase.

#include "commons/base/secret_text.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace installer_commons::remote::ssh::detail {

void put_u32(base::SecretText& out, std::uint32_t v);
// An SSH wire string (also the framing of an mpint): length, then the bytes.
void put_string(base::SecretText& out, std::string_view bytes);

// Reads SSH wire fields from a buffer, failing once anything runs past its end.
class WireReader {
public:
    explicit WireReader(std::string_view data) : data_(data) {}
    bool ok() const { return ok_; }
    std::string_view rest() const { return data_; }

    std::uint32_t u32() {
        auto bytes = take(4);
        std::uint32_t v = 0;
        for (char c : bytes) v = v << 8 | static_cast<unsigned char>(c);
        return v;
    }
    std::string_view string() { return take(u32()); }
    // The next string into `out`; false once the buffer has run short.
    bool string(std::string_view& out) {
        out = string();
        return ok_;
    }
    std::string_view take(std::size_t size) {
        if (!ok_ || data_.size() < size) {
            ok_ = false;
            return {};
        }
        auto part = data_.substr(0, size);
        data_.remove_prefix(size);
        return part;
    }

private:
    std::string_view data_;
    bool ok_ = true;
};

// The PEM-armoured OpenSSH private key (Base64 lines of 70 characters) for a
// public key blob and the private fields of its algorithm as the format
// orders them (algorithm name first).
base::SecretText openssh_private_key_text(std::string_view public_blob, std::string_view key_fields,
                                          std::string_view comment);

bool is_openssh_key_text(std::string_view text);

// The cipher named in an OpenSSH-format key ("none" when it is not
// encrypted); nothing when the text is not such a key.
std::optional<std::string> openssh_key_cipher(std::string_view text);

// The same key with neither cipher nor key derivation, comment kept. A key
// that is not encrypted comes back as it is. Fails with a message that
// mentions "passphrase" exactly when the passphrase is missing or wrong, or
// when a stop request ended the key derivation.
std::expected<base::SecretText, std::string> decrypt_openssh_key_text(std::string_view text,
                                                                      const std::optional<base::SecretText>& passphrase,
                                                                      const std::stop_token& stop = {});

}  // namespace installer_commons::remote::ssh::detail

#pragma once
// Loading the operator's private key: from a file or from text, in the
// OpenSSH format, PEM (PKCS#1, SEC1, PKCS#8, legacy encryption) or a PuTTY
// key file, with an optional passphrase.

#include "commons/base/secret_text.h"
#include "commons/remote/ssh/ssh_error.h"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

struct ssh_key_struct;

namespace installer_commons::remote::ssh {

// A decoded private key. Move-only; releasing it frees the library's key,
// which clears the secret parts.
class PrivateKey {
public:
    // Takes ownership of a key the SSH library decoded.
    explicit PrivateKey(ssh_key_struct* key);
    PrivateKey(PrivateKey&& other) noexcept;
    PrivateKey& operator=(PrivateKey&& other) noexcept;
    PrivateKey(const PrivateKey&) = delete;
    PrivateKey& operator=(const PrivateKey&) = delete;
    ~PrivateKey();

    // The algorithm in its debug form: Ed25519, Rsa, EcdsaSha2NistP256, …
    std::string_view algorithm() const;
    bool is_rsa() const;
    // SHA-256 of the public key as OpenSSH shows it: "SHA256:" and unpadded Base64.
    const std::string& fingerprint() const { return fingerprint_; }

    // The library handle, for signing during authentication.
    ssh_key_struct* handle() const { return key_; }

private:
    ssh_key_struct* key_ = nullptr;
    std::string fingerprint_;
};

// Where a key comes from. The key text and passphrase are secrets: the
// source owns its copies and zeroes them when released.
struct PrivateKeySource {
    struct Inline {
        base::SecretText key_text;
        std::optional<base::SecretText> passphrase;
    };
    struct File {
        std::filesystem::path path;
        std::optional<base::SecretText> passphrase;
    };
    std::variant<Inline, File> source;
};

// Decodes a key; reads the file, when there is one, on the calling thread,
// through the bounded key-file reader. Fails with KeyNotFound (the path
// cannot be examined), KeyDecrypt or KeyFormat (see classify_key_error),
// or Connect when a stop request came before the decoding was done.
std::expected<PrivateKey, SshError> load_private_key(PrivateKeySource source, const std::stop_token& stop = {});

// The key as text an SSH agent loads without asking for a passphrase, so the
// passphrase itself never has to travel to it: an OpenSSH-format key
// decrypted into the same format, a PuTTY file converted to it, a PEM key
// (PKCS#1, SEC1, PKCS#8, legacy encryption) rewritten as unencrypted PKCS#8,
// Ed25519 in the OpenSSH format. Fails with a message that classifies as the
// key loader's messages do.
std::expected<base::SecretText, std::string> unencrypted_key_text(std::string_view text,
                                                                  const std::optional<base::SecretText>& passphrase,
                                                                  const std::stop_token& stop = {});

// KeyDecrypt when the decoder's message mentions "crypto", "passphrase",
// "decrypt", "encrypt" or "mac" (anywhere, any case), else KeyFormat; the
// payload is the message as given.
SshError classify_key_error(std::string_view decoder_message);

}  // namespace installer_commons::remote::ssh

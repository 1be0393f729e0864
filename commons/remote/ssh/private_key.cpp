#include "commons/remote/ssh/private_key.h"

#include "commons/base/utf8.h"
#include "commons/remote/ssh/key_file.h"
#include "commons/remote/ssh/libssh_support.h"
#include "commons/remote/ssh/openssh_key_text.h"
#include "commons/remote/ssh/putty_key.h"

#include <fmt/core.h>
#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <memory>

namespace installer_commons::remote::ssh {

PrivateKey::PrivateKey(ssh_key_struct* key) : key_(key) {
    unsigned char* hash = nullptr;
    std::size_t length = 0;
    if (key_ != nullptr && ssh_get_publickey_hash(key_, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
        char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
        if (text != nullptr) fingerprint_ = text;
        ssh_string_free_char(text);
        ssh_clean_pubkey_hash(&hash);
    }
}

PrivateKey::PrivateKey(PrivateKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), fingerprint_(std::move(other.fingerprint_)) {}

PrivateKey& PrivateKey::operator=(PrivateKey&& other) noexcept {
    if (this != &other) {
        if (key_ != nullptr) ssh_key_free(key_);
        key_ = std::exchange(other.key_, nullptr);
        fingerprint_ = std::move(other.fingerprint_);
    }
    return *this;
}

PrivateKey::~PrivateKey() {
    if (key_ != nullptr) ssh_key_free(key_);
}

std::string_view PrivateKey::algorithm() const {
    switch (key_ == nullptr ? SSH_KEYTYPE_UNKNOWN : ssh_key_type(key_)) {
        case SSH_KEYTYPE_ED25519: return "Ed25519";
        case SSH_KEYTYPE_RSA: return "Rsa";
        case SSH_KEYTYPE_ECDSA_P256: return "EcdsaSha2NistP256";
        case SSH_KEYTYPE_ECDSA_P384: return "EcdsaSha2NistP384";
        case SSH_KEYTYPE_ECDSA_P521: return "EcdsaSha2NistP521";
        case SSH_KEYTYPE_DSS: return "Dsa";
        default: return "Unknown";
    }
}

bool PrivateKey::is_rsa() const { return key_ != nullptr && ssh_key_type(key_) == SSH_KEYTYPE_RSA; }

SshError classify_key_error(std::string_view decoder_message) {
    std::string lowered(decoder_message);
    // The five words are ASCII and no other character lower-cases into one of
    // their letters, so ASCII lower-casing decides exactly as Unicode would.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::string_view word : {"crypto", "passphrase", "decrypt", "encrypt", "mac"}) {
        if (lowered.find(word) != std::string::npos) return SshError::key_decrypt(std::string(decoder_message));
    }
    return SshError::key_format(std::string(decoder_message));
}

namespace {

// A NUL-terminated copy for the C library, zeroed when released.
class CText {
public:
    explicit CText(std::string_view text) : bytes_(text) { bytes_.push_back('\0'); }
    const char* c_str() const { return bytes_.expose().data(); }

private:
    base::SecretText bytes_;
};

// The library would otherwise ask for a passphrase on the terminal.
int refuse_passphrase_prompt(const char*, char*, std::size_t, int, int, void*) { return -1; }

bool openssh_container_encrypted(std::string_view text) {
    auto cipher = detail::openssh_key_cipher(text);
    return cipher && *cipher != "none";
}

// The SSH library crashes on OpenSSH-format keys protected by AES-GCM or
// ChaCha20-Poly1305 (ssh-keygen -Z), so it only ever sees the ciphers it
// handles; the others are decrypted here first.
bool library_reads_openssh_cipher(std::string_view cipher) {
    for (std::string_view safe :
         {"none", "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-cbc", "aes192-cbc", "aes256-cbc"}) {
        if (cipher == safe) return true;
    }
    return false;
}

bool is_encrypted_key_text(std::string_view text) {
    return text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos ||
           text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos || openssh_container_encrypted(text);
}

int give_passphrase(char* buffer, int size, int, void* userdata) {
    const auto* passphrase = static_cast<const std::optional<base::SecretText>*>(userdata);
    if (passphrase == nullptr || !*passphrase) return -1;
    auto text = (*passphrase)->expose();
    if (text.size() > static_cast<std::size_t>(size)) return -1;
    std::memcpy(buffer, text.data(), text.size());
    return static_cast<int>(text.size());
}

// The SSH library decodes an Ed25519 key from PKCS#8 but then cannot sign
// with it, so such a key is decoded by OpenSSL and handed over in the OpenSSH
// format. Anything else (other algorithms, undecodable text) is left to the
// library and its messages.
std::optional<base::SecretText> ed25519_from_pkcs8(std::string_view text,
                                                   const std::optional<base::SecretText>& passphrase) {
    if (text.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos &&
        text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") == std::string_view::npos) {
        return std::nullopt;
    }
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio) return std::nullopt;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, give_passphrase,
                                const_cast<std::optional<base::SecretText>*>(&passphrase)),
        EVP_PKEY_free);
    ERR_clear_error();
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;
    base::SecretText seed, public_key;
    seed.resize(32);
    public_key.resize(32);
    std::size_t seed_size = seed.size(), public_size = public_key.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.bytes(), &seed_size) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), public_key.bytes(), &public_size) != 1 || seed_size != 32 ||
        public_size != 32) {
        return std::nullopt;
    }
    base::SecretText public_blob, fields, both(seed);
    both.append(public_key.expose());
    detail::put_string(public_blob, "ssh-ed25519");
    detail::put_string(public_blob, public_key.expose());
    detail::put_string(fields, "ssh-ed25519");
    detail::put_string(fields, public_key.expose());
    detail::put_string(fields, both.expose());
    return detail::openssh_private_key_text(public_blob.expose(), fields.expose(), "");
}

// The SSH library's decoder, with a message that says what went wrong: the
// library itself only logs its reasons, and the OpenSSL error queue holds the rest.
std::expected<PrivateKey, std::string> decode_with_library(std::string_view text,
                                                           const std::optional<base::SecretText>& passphrase,
                                                           const std::stop_token& stop = {}) {
    bool encrypted = is_encrypted_key_text(text);
    if (encrypted && (!passphrase || passphrase->empty()))
        return std::unexpected("the key is encrypted and no passphrase was given");
    if (auto converted = ed25519_from_pkcs8(text, passphrase))
        return decode_with_library(converted->expose(), std::nullopt);
    if (auto cipher = detail::openssh_key_cipher(text); cipher && !library_reads_openssh_cipher(*cipher)) {
        auto decrypted = detail::decrypt_openssh_key_text(text, passphrase, stop);
        if (!decrypted) return std::unexpected(decrypted.error());
        return decode_with_library(decrypted->expose(), std::nullopt);
    }

    CText key_text(text);
    std::optional<CText> secret;
    if (passphrase) secret.emplace(passphrase->expose());
    ssh_key key = nullptr;
    std::string detail;
    {
        detail::LibraryLogCapture capture(SSH_LOG_WARN);
        ERR_clear_error();
        int rc = ssh_pki_import_privkey_base64(key_text.c_str(), secret ? secret->c_str() : nullptr,
                                               refuse_passphrase_prompt, nullptr, &key);
        if (rc == SSH_OK && key != nullptr) {
            ERR_clear_error();
            return PrivateKey(key);
        }
        for (const auto& message : capture.messages()) detail += (detail.empty() ? "" : "; ") + message;
        if (detail.empty()) {
            if (unsigned long code = ERR_peek_last_error(); code != 0) {
                char buffer[256];
                ERR_error_string_n(code, buffer, sizeof buffer);
                detail = buffer;
            }
        }
        ERR_clear_error();
    }
    if (key != nullptr) ssh_key_free(key);
    if (detail.empty()) detail = "the SSH library gave no reason";
    if (encrypted)
        return std::unexpected(fmt::format("could not decrypt the key with the given passphrase: {}", detail));
    return std::unexpected(
        fmt::format("not a private key in a supported form (OpenSSH, PEM, PKCS#8 or PuTTY): {}", detail));
}

std::expected<PrivateKey, std::string> decode_private_key(std::string_view text,
                                                          const std::optional<base::SecretText>& passphrase,
                                                          const std::stop_token& stop) {
    if (is_putty_key_file(text)) {
        auto openssh = putty_key_to_openssh(text, passphrase, stop);
        if (!openssh) return std::unexpected(openssh.error());
        return decode_with_library(openssh->expose(), std::nullopt);
    }
    return decode_with_library(text, passphrase, stop);
}

std::expected<PrivateKey, SshError> decoded_or_error(std::expected<PrivateKey, std::string> key,
                                                     const std::stop_token& stop) {
    if (key) return std::move(*key);
    if (stop.stop_requested()) return std::unexpected(SshError::connect("cancelled while decoding the private key"));
    return std::unexpected(classify_key_error(key.error()));
}

// A PEM key of any kind OpenSSL reads, as unencrypted PKCS#8. The encoder
// writes into a BIO that clears its memory when freed.
std::expected<base::SecretText, std::string> pem_without_encryption(std::string_view text,
                                                                    const std::optional<base::SecretText>& passphrase) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_secmem()), BIO_free);
    if (!in || !out) return std::unexpected("out of memory while rewriting the key");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, give_passphrase,
                                const_cast<std::optional<base::SecretText>*>(&passphrase)),
        EVP_PKEY_free);
    bool written = key && PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    ERR_clear_error();
    if (!written) {
        if (is_encrypted_key_text(text)) return std::unexpected("could not decrypt the key with the given passphrase");
        return std::unexpected("not a private key in a supported form (OpenSSH, PEM, PKCS#8 or PuTTY)");
    }
    char* data = nullptr;
    long size = BIO_get_mem_data(out.get(), &data);
    if (data == nullptr || size <= 0) return std::unexpected("the key encoder wrote nothing");
    return base::SecretText(std::string_view(data, static_cast<std::size_t>(size)));
}

}  // namespace

std::expected<base::SecretText, std::string> unencrypted_key_text(std::string_view text,
                                                                  const std::optional<base::SecretText>& passphrase,
                                                                  const std::stop_token& stop) {
    if (is_putty_key_file(text)) return putty_key_to_openssh(text, passphrase, stop);
    if (detail::is_openssh_key_text(text)) return detail::decrypt_openssh_key_text(text, passphrase, stop);
    if (auto ed25519 = ed25519_from_pkcs8(text, passphrase)) return std::move(*ed25519);
    return pem_without_encryption(text, passphrase);
}

std::expected<PrivateKey, SshError> load_private_key(PrivateKeySource source, const std::stop_token& stop) {
    if (auto* inline_key = std::get_if<PrivateKeySource::Inline>(&source.source)) {
        return decoded_or_error(decode_private_key(inline_key->key_text.expose(), inline_key->passphrase, stop), stop);
    }
    auto& file = std::get<PrivateKeySource::File>(source.source);
    const std::filesystem::path& path = file.path;
    auto content = read_key_file(path);
    if (!content) {
        if (content.error().not_found) return std::unexpected(SshError::key_not_found(path));
        return std::unexpected(classify_key_error(content.error().message));
    }
    if (!base::is_valid_utf8(content->expose())) {
        return std::unexpected(classify_key_error("the key file is not valid UTF-8 text"));
    }
    return decoded_or_error(decode_private_key(content->expose(), file.passphrase, stop), stop);
}

}  // namespace installer_commons::remote::ssh

#include "commons/remote/ssh/private_key.h"

#include "commons/base/files.h"
#include "commons/remote/ssh/libssh_support.h"
#include "commons/remote/ssh/openssh_key_text.h"
#include "commons/remote/ssh/putty_key.h"
#include "commons/remote/ssh/secure_bytes.h"

#include <fmt/core.h>
#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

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
    explicit CText(std::string_view text) : bytes_(text.begin(), text.end()) { bytes_.push_back(0); }
    const char* c_str() const { return reinterpret_cast<const char*>(bytes_.data()); }

private:
    detail::SecureBytes bytes_;
};

// The library would otherwise ask for a passphrase on the terminal.
int refuse_passphrase_prompt(const char*, char*, std::size_t, int, int, void*) { return -1; }

bool openssh_container_encrypted(std::string_view text) {
    constexpr std::string_view begin = "-----BEGIN OPENSSH PRIVATE KEY-----";
    constexpr std::string_view end = "-----END OPENSSH PRIVATE KEY-----";
    auto start = text.find(begin);
    auto stop = text.find(end);
    if (start == std::string_view::npos || stop == std::string_view::npos || stop < start) return false;
    detail::SecureBytes blob;
    if (!detail::base64_decode(text.substr(start + begin.size(), stop - start - begin.size()), blob)) return false;
    constexpr std::string_view magic("openssh-key-v1\0", 15);
    if (blob.size() < magic.size() + 4 || detail::as_text(blob).substr(0, magic.size()) != magic) return false;
    std::size_t pos = magic.size();
    std::uint32_t n = (std::uint32_t{blob[pos]} << 24) | (std::uint32_t{blob[pos + 1]} << 16) |
                      (std::uint32_t{blob[pos + 2]} << 8) | blob[pos + 3];
    pos += 4;
    if (blob.size() - pos < n) return false;
    return detail::as_text(blob).substr(pos, n) != "none";
}

bool is_encrypted(std::string_view text) {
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
    detail::SecureBytes seed(32), public_key(32);
    std::size_t seed_size = seed.size(), public_size = public_key.size();
    if (EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seed_size) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_size) != 1 || seed_size != 32 ||
        public_size != 32) {
        return std::nullopt;
    }
    detail::SecureBytes public_blob, fields, both(seed);
    both.insert(both.end(), public_key.begin(), public_key.end());
    detail::put_string(public_blob, "ssh-ed25519");
    detail::put_string(public_blob, public_key.data(), public_key.size());
    detail::put_string(fields, "ssh-ed25519");
    detail::put_string(fields, public_key.data(), public_key.size());
    detail::put_string(fields, both.data(), both.size());
    return detail::openssh_private_key_text(public_blob, fields, "");
}

// The SSH library's decoder, with a message that says what went wrong: the
// library itself only logs its reasons, and the OpenSSL error queue holds the rest.
std::expected<PrivateKey, std::string> decode_with_library(std::string_view text,
                                                           const std::optional<base::SecretText>& passphrase) {
    bool encrypted = is_encrypted(text);
    if (encrypted && (!passphrase || passphrase->empty()))
        return std::unexpected("the key is encrypted and no passphrase was given");
    if (auto converted = ed25519_from_pkcs8(text, passphrase))
        return decode_with_library(converted->expose(), std::nullopt);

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
                                                          const std::optional<base::SecretText>& passphrase) {
    if (is_putty_key_file(text)) {
        auto openssh = putty_key_to_openssh(text, passphrase);
        if (!openssh) return std::unexpected(openssh.error());
        return decode_with_library(openssh->expose(), std::nullopt);
    }
    return decode_with_library(text, passphrase);
}

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (len == 0 || i + len > text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

std::expected<PrivateKey, SshError> load_private_key(PrivateKeySource source) {
    if (auto* inline_key = std::get_if<PrivateKeySource::Inline>(&source.source)) {
        auto key = decode_private_key(inline_key->key_text.expose(), inline_key->passphrase);
        if (!key) return std::unexpected(classify_key_error(key.error()));
        return std::move(*key);
    }
    auto& file = std::get<PrivateKeySource::File>(source.source);
    std::filesystem::path path(base::expand_tilde(file.path.string()));
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return std::unexpected(SshError::key_not_found(path));

    // Plain read(2) into a wiping buffer: a stream would keep a copy of the
    // key text in a buffer of its own that nobody clears.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(
            classify_key_error(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno))));
    detail::SecureBytes content;
    unsigned char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int error = errno;
            ::close(fd);
            detail::wipe(buffer, sizeof buffer);
            return std::unexpected(
                classify_key_error(fmt::format("cannot read {}: {}", path.string(), std::strerror(error))));
        }
        if (n == 0) break;
        content.insert(content.end(), buffer, buffer + n);
    }
    ::close(fd);
    detail::wipe(buffer, sizeof buffer);
    if (!valid_utf8(detail::as_text(content))) {
        return std::unexpected(classify_key_error("the key file is not valid UTF-8 text"));
    }
    auto key = decode_private_key(detail::as_text(content), file.passphrase);
    if (!key) return std::unexpected(classify_key_error(key.error()));
    return std::move(*key);
}

}  // namespace installer_commons::remote::ssh

#include "commons/remote/ssh/openssh_key_text.h"

#include "commons/remote/ssh/base64.h"
#include "commons/remote/ssh/bcrypt_pbkdf.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace installer_commons::remote::ssh::detail {
namespace {

constexpr std::string_view begin_line = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view end_line = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view magic("openssh-key-v1\0", 15);

base::SecretText container_text(std::string_view public_blob, std::string_view private_section) {
    base::SecretText blob(magic);
    put_string(blob, "none");
    put_string(blob, "none");
    put_string(blob, "");
    put_u32(blob, 1);
    put_string(blob, public_blob);
    put_string(blob, private_section);

    auto body = base::SecretText::take(base64_encode(blob.expose()));
    base::SecretText text(begin_line);
    text.push_back('\n');
    for (std::size_t i = 0; i < body.size(); i += 70) {
        text.append(body.expose().substr(i, 70));
        text.push_back('\n');
    }
    text.append(end_line);
    text.push_back('\n');
    return text;
}

// The decoded bytes between the armour lines.
std::optional<base::SecretText> container_blob(std::string_view text) {
    auto start = text.find(begin_line);
    auto stop = text.find(end_line);
    if (start == std::string_view::npos || stop == std::string_view::npos || stop < start) return std::nullopt;
    start += begin_line.size();
    return base64_decode(text.substr(start, stop - start));
}

struct KeyCipher {
    std::string_view name;
    const EVP_CIPHER* (*cipher)();
    std::size_t key_size;
    std::size_t iv_size;
    std::size_t tag_size;
};

constexpr std::string_view chacha_poly = "chacha20-poly1305@openssh.com";

// What ssh-keygen offers for protecting a key file.
constexpr KeyCipher key_ciphers[] = {
    {chacha_poly, nullptr, 64, 0, 16},
    {"aes128-ctr", EVP_aes_128_ctr, 16, 16, 0},
    {"aes192-ctr", EVP_aes_192_ctr, 24, 16, 0},
    {"aes256-ctr", EVP_aes_256_ctr, 32, 16, 0},
    {"aes128-cbc", EVP_aes_128_cbc, 16, 16, 0},
    {"aes192-cbc", EVP_aes_192_cbc, 24, 16, 0},
    {"aes256-cbc", EVP_aes_256_cbc, 32, 16, 0},
    {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, 16},
    {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, 16},
};

using Failure = std::unexpected<std::string>;

std::expected<base::SecretText, std::string> decrypt_section(const KeyCipher& cipher, const base::SecretText& key_iv,
                                                             std::string_view encrypted, std::string_view tag) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    const unsigned char* key = key_iv.bytes();
    const unsigned char* iv = key + cipher.key_size;
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), cipher.cipher(), nullptr, nullptr, nullptr) != 1 ||
        (cipher.tag_size > 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(cipher.iv_size), nullptr) != 1) ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) {
        return Failure("the key's cipher could not be set up");
    }
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    base::SecretText plain;
    plain.resize(encrypted.size() + 32);
    int written = 0, final_written = 0;
    std::string tag_copy(tag);
    if (cipher.tag_size > 0 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag_copy.data()) != 1) {
        return Failure("the key's cipher could not be set up");
    }
    if (EVP_DecryptUpdate(ctx.get(), plain.bytes(), &written, reinterpret_cast<const unsigned char*>(encrypted.data()),
                          static_cast<int>(encrypted.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.bytes() + written, &final_written) != 1) {
        return Failure("could not decrypt the key: wrong passphrase?");
    }
    plain.truncate(static_cast<std::size_t>(written + final_written));
    return plain;
}

// OpenSSH's own ChaCha20-Poly1305 with sequence number 0: the first half of
// the key drives ChaCha20 (64-bit block counter, 64-bit nonce); block 0 gives
// the Poly1305 key over the ciphertext, the data starts at block 1.
std::expected<base::SecretText, std::string> decrypt_chacha_poly(const base::SecretText& key,
                                                                 std::string_view encrypted, std::string_view tag) {
    auto stream = [&](unsigned char counter, const unsigned char* in, unsigned char* out, std::size_t size) {
        // OpenSSL's 16-byte IV is the state's last four words: the counter's
        // two little-endian words, then the nonce (all zero here).
        unsigned char iv[16] = {counter};
        std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
        int written = 0;
        return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_chacha20(), nullptr, key.bytes(), iv) == 1 &&
               EVP_EncryptUpdate(ctx.get(), out, &written, in, static_cast<int>(size)) == 1 &&
               static_cast<std::size_t>(written) == size;
    };
    base::SecretText poly_key;
    poly_key.resize(32);
    const unsigned char zeros[32] = {};
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "POLY1305", nullptr), EVP_MAC_free);
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> mac_ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr,
                                                                      EVP_MAC_CTX_free);
    unsigned char expected[16];
    std::size_t expected_size = 0;
    if (!mac_ctx || !stream(0, zeros, poly_key.bytes(), poly_key.size()) ||
        EVP_MAC_init(mac_ctx.get(), poly_key.bytes(), poly_key.size(), nullptr) != 1 ||
        EVP_MAC_update(mac_ctx.get(), reinterpret_cast<const unsigned char*>(encrypted.data()), encrypted.size()) !=
            1 ||
        EVP_MAC_final(mac_ctx.get(), expected, &expected_size, sizeof expected) != 1 ||
        expected_size != sizeof expected) {
        return Failure("the key's cipher could not be set up");
    }
    if (tag.size() != sizeof expected || CRYPTO_memcmp(expected, tag.data(), sizeof expected) != 0)
        return Failure("could not decrypt the key: wrong passphrase?");
    base::SecretText plain;
    plain.resize(encrypted.size());
    if (!stream(1, reinterpret_cast<const unsigned char*>(encrypted.data()), plain.bytes(), encrypted.size()))
        return Failure("the key's cipher could not be set up");
    return plain;
}

}  // namespace

void put_u32(base::SecretText& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_string(base::SecretText& out, std::string_view bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

base::SecretText openssh_private_key_text(std::string_view public_blob, std::string_view fields,
                                          std::string_view comment) {
    base::SecretText section;
    std::uint32_t check = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
    put_u32(section, check);
    put_u32(section, check);
    section.append(fields);
    put_string(section, comment);
    for (char pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);
    return container_text(public_blob, section.expose());
}

bool is_openssh_key_text(std::string_view text) { return text.find(begin_line) != std::string_view::npos; }

std::optional<std::string> openssh_key_cipher(std::string_view text) {
    auto blob = container_blob(text);
    if (!blob) return std::nullopt;
    WireReader reader(blob->expose());
    bool has_magic = reader.take(magic.size()) == magic;
    auto cipher_name = reader.string();
    if (!has_magic || !reader.ok()) return std::nullopt;
    return std::string(cipher_name);
}

std::expected<base::SecretText, std::string> decrypt_openssh_key_text(std::string_view text,
                                                                      const std::optional<base::SecretText>& passphrase,
                                                                      const std::stop_token& stop) {
    auto blob = container_blob(text);
    if (!blob) return Failure("not an OpenSSH private key");
    WireReader reader(blob->expose());
    if (reader.take(magic.size()) != magic) return Failure("the OpenSSH private key lacks its magic header");
    auto cipher_name = reader.string();
    auto kdf_name = reader.string();
    WireReader kdf_options(reader.string());
    auto key_count = reader.u32();
    auto public_blob = reader.string();
    auto encrypted = reader.string();
    if (!reader.ok() || key_count != 1) return Failure("the OpenSSH private key is truncated or holds several keys");
    if (cipher_name == "none") return base::SecretText(text);

    const KeyCipher* cipher = nullptr;
    for (const auto& known : key_ciphers) {
        if (known.name == cipher_name) cipher = &known;
    }
    if (cipher == nullptr) return Failure(fmt::format("the key's cipher {:?} is not supported", cipher_name));
    if (kdf_name != "bcrypt") return Failure(fmt::format("the key's key derivation {:?} is not supported", kdf_name));
    auto salt = kdf_options.string();
    auto rounds = kdf_options.u32();
    auto tag = reader.take(cipher->tag_size);
    if (!kdf_options.ok() || !reader.ok()) return Failure("the OpenSSH private key is truncated");
    if (!passphrase || passphrase->empty()) return Failure("the key is encrypted and no passphrase was given");

    base::SecretText key_iv;
    key_iv.resize(cipher->key_size + cipher->iv_size);
    if (!bcrypt_pbkdf(passphrase->expose(), salt, rounds, key_iv, stop)) {
        if (stop.stop_requested()) return Failure("cancelled while deriving the key from the passphrase");
        return Failure("the key's derivation parameters are not valid");
    }
    auto section = cipher->cipher == nullptr ? decrypt_chacha_poly(key_iv, encrypted, tag)
                                             : decrypt_section(*cipher, key_iv, encrypted, tag);
    if (!section) return Failure(section.error());
    // Two equal random words open the section: the only sign, for the
    // unauthenticated ciphers, that the passphrase was right.
    WireReader checks(section->expose());
    const auto first_check = checks.u32();
    const auto second_check = checks.u32();
    if (!checks.ok() || first_check != second_check)
        return Failure("could not decrypt the key with the given passphrase");
    return container_text(public_blob, section->expose());
}

}  // namespace installer_commons::remote::ssh::detail

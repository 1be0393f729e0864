// The PuTTY key reader. Two input forms:
// - a key file as it stands, optionally after one line holding the
//   passphrase (any input not starting with the file's header);
// - after a 0x01 byte, the parts of a file (a flags byte: bit 0 version 3,
//   bit 1 encrypted; the public blob's size in two bytes; the algorithm and
//   the comment, each ending in a newline; the public then the private blob)
//   from which the target writes a file with a valid MAC, encrypting the
//   private blob for version 2 with the passphrase "fuzz", so the blob
//   decoding behind the MAC check is reached.
// Argon2 parameters above a few KiB and passes are skipped so runs stay fast;
// the reader's own bounds are covered by its unit tests.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "commons/base/secret_text.h"
#include "commons/remote/ssh/base64.h"
#include "commons/remote/ssh/putty_key.h"

namespace {

using installer_commons::base::SecretText;
namespace ssh = installer_commons::remote::ssh;

constexpr std::string_view header = "PuTTY-User-Key-File-";
constexpr std::string_view built_passphrase = "fuzz";

std::optional<std::uint64_t> field_number(std::string_view text, std::string_view name) {
    // The reader keeps the last of repeated fields.
    std::string key = "\n" + std::string(name) + ": ";
    auto at = text.rfind(key);
    if (at == std::string_view::npos) return std::nullopt;
    auto begin = text.data() + at + key.size();
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc()) return UINT64_MAX;
    return value;
}

bool derivation_is_cheap(std::string_view text) {
    auto memory = field_number(text, "Argon2-Memory");
    auto passes = field_number(text, "Argon2-Passes");
    auto lanes = field_number(text, "Argon2-Parallelism");
    return (!memory || *memory <= 64) && (!passes || *passes <= 2) && (!lanes || *lanes <= 2);
}

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_string(std::string& out, std::string_view bytes) {
    put_u32(out, static_cast<std::uint32_t>(bytes.size()));
    out.append(bytes);
}

std::string hex(const unsigned char* bytes, unsigned size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

std::string lines_of(const std::string& base64) {
    std::string out;
    for (std::size_t at = 0; at < base64.size(); at += 64) out += base64.substr(at, 64) + "\n";
    return out;
}

std::string sha1(std::string_view data) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// Takes the text up to the next newline (or the end) off the front.
std::string_view take_line(std::string_view& rest) {
    auto end = rest.find('\n');
    auto line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

// Writes a version 2 or 3 file around the parts; nullopt when the parts
// cannot form one (a line break inside a header, a blob too short to cipher).
std::optional<std::string> build_file(std::string_view parts, bool& encrypted) {
    if (parts.size() < 4) return std::nullopt;
    int version = (parts[0] & 1) ? 3 : 2;
    encrypted = version == 2 && (parts[0] & 2);
    std::size_t public_size =
        static_cast<std::size_t>(static_cast<unsigned char>(parts[1])) << 8 | static_cast<unsigned char>(parts[2]);
    parts.remove_prefix(3);
    std::string_view algorithm = take_line(parts);
    std::string_view comment = take_line(parts);
    if (algorithm.find('\r') != std::string_view::npos || comment.find('\r') != std::string_view::npos)
        return std::nullopt;
    public_size = std::min(public_size, parts.size());
    std::string public_blob(parts.substr(0, public_size));
    std::string private_blob(parts.substr(public_size));
    std::string encryption = encrypted ? "aes256-cbc" : "none";
    if (encrypted) {
        // PuTTY pads the private blob to the cipher block with random bytes.
        while (private_blob.size() % 16 != 0 || private_blob.empty()) private_blob.push_back('\0');
    }

    std::string mac_key;
    if (version == 2) mac_key = sha1(std::string("putty-private-key-file-mac-key") + (encrypted ? "fuzz" : ""));
    std::string signed_data;
    put_string(signed_data, algorithm);
    put_string(signed_data, encryption);
    put_string(signed_data, comment);
    put_string(signed_data, public_blob);
    put_string(signed_data, private_blob);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned mac_size = 0;
    static const unsigned char empty_key = 0;
    HMAC(version == 2 ? EVP_sha1() : EVP_sha256(),
         mac_key.empty() ? &empty_key : reinterpret_cast<const unsigned char*>(mac_key.data()),
         static_cast<int>(mac_key.size()), reinterpret_cast<const unsigned char*>(signed_data.data()),
         signed_data.size(), mac, &mac_size);

    if (encrypted) {
        std::string key = sha1(std::string("\0\0\0\0", 4) + std::string(built_passphrase)) +
                          sha1(std::string("\0\0\0\1", 4) + std::string(built_passphrase));
        unsigned char iv[16] = {};
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        std::string ciphered(private_blob.size() + 16, '\0');
        int written = 0;
        EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ciphered.data()), &written,
                          reinterpret_cast<const unsigned char*>(private_blob.data()),
                          static_cast<int>(private_blob.size()));
        EVP_CIPHER_CTX_free(ctx);
        ciphered.resize(static_cast<std::size_t>(written));
        private_blob = ciphered;
    }

    std::string public_base64 = ssh::detail::base64_encode(public_blob);
    std::string private_base64 = ssh::detail::base64_encode(private_blob);
    std::string text = std::string(header) + std::to_string(version) + ": " + std::string(algorithm) + "\n";
    text += "Encryption: " + encryption + "\n";
    text += "Comment: " + std::string(comment) + "\n";
    text += "Public-Lines: " + std::to_string((public_base64.size() + 63) / 64) + "\n" + lines_of(public_base64);
    text += "Private-Lines: " + std::to_string((private_base64.size() + 63) / 64) + "\n" + lines_of(private_base64);
    text += "Private-MAC: " + hex(mac, mac_size) + "\n";
    return text;
}

void check(std::string_view text, const std::optional<SecretText>& passphrase, bool must_decrypt) {
    auto converted = ssh::putty_key_to_openssh(text, passphrase);
    if (!converted) {
        // A file written with the right MAC and passphrase is never taken for
        // a passphrase problem or a corrupted file.
        const std::string& message = converted.error();
        if (must_decrypt) {
            for (std::string_view word : {"passphrase", "decrypt", "MAC", "integrity", "decipher"}) {
                if (message.find(word) != std::string::npos) std::abort();
            }
        }
        return;
    }
    if (!converted->expose().starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    if (!input.empty() && input[0] == '\x01') {
        bool encrypted = false;
        auto text = build_file(input.substr(1), encrypted);
        if (!text) return 0;
        check(*text, encrypted ? std::optional<SecretText>(SecretText(built_passphrase)) : std::nullopt, true);
        return 0;
    }
    std::optional<SecretText> passphrase;
    if (!input.starts_with(header)) passphrase = SecretText(take_line(input));
    if (!derivation_is_cheap(input)) return 0;
    check(input, passphrase, false);
    return 0;
}

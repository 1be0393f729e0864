/*
 * Turns the text of a PuTTY key file into OpenSSH private-key text. putty_key_to_openssh drives
 * the steps: parse splits the text into a PuttyFile, derive_keys makes the cipher and MAC keys,
 * aes256_cbc_decrypt opens an encrypted private part, and openssh_key_fields reorders the numbers
 * of the key. The MAC covers the deciphered private part, so deciphering has to come before the
 * check, and the key fields are read only once the MAC matches. Failures travel up as message
 * strings, and the functions share no state beyond their arguments.
 */
#include "commons/remote/ssh/putty_key.h"

#include "commons/remote/ssh/base64.h"
#include "commons/remote/ssh/openssh_key_text.h"

#include <argon2.h>
#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <vector>

namespace installer_commons::remote::ssh {
namespace {

using base::SecretText;
using Failure = std::unexpected<std::string>;
using detail::put_string;
using detail::put_u32;
using detail::WireReader;

// Header values as they stand in the file: the blobs are still Base64 with their line breaks
// removed, the MAC is still hex. Headers that parse does not know land in `fields`, where
// derive_keys looks up the Argon2 parameters.
struct PuttyFile {
    int version = 0;
    std::string algorithm;
    std::string encryption;
    std::string comment;
    std::string public_b64;
    SecretText private_b64;  // the private lines, secret for an unencrypted key
    std::string mac_hex;
    std::map<std::string, std::string> fields;  // Key-Derivation, Argon2-* …
};

// The views point into `text`, which must outlive them. Both line endings work: "a\r\nb\n" gives
// "a" and "b", with no empty line after the last break.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The index `i` is shared by the main loop and take_block, so after a block the loop resumes at
// the first line behind it. The result owns copies and does not refer to `text`.
std::expected<PuttyFile, std::string> parse(std::string_view text) {
    auto lines = split_lines(text);
    PuttyFile file;
    std::size_t i = 0;
    // Splits at the first ": " only, so a value may contain the separator itself: "Comment: a: b"
    // gives the value "a: b".
    auto header = [&](std::string_view line, std::string& key, std::string& value) {
        auto colon = line.find(": ");
        if (colon == std::string_view::npos) return false;
        key = std::string(line.substr(0, colon));
        value = std::string(line.substr(colon + 2));
        return true;
    };
    // Joins the next `count` lines without separators. The count must be a whole non-negative
    // number ("3x" is refused), and a file that ends before the count is reached fails.
    auto take_block = [&](const std::string& count_text, auto& out) -> bool {
        int count = 0;
        auto [ptr, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), count);
        if (ec != std::errc() || ptr != count_text.data() + count_text.size() || count < 0) return false;
        for (int k = 0; k < count; ++k) {
            if (i >= lines.size()) return false;
            out.append(lines[i++]);
        }
        return true;
    };
    std::string key, value;
    if (lines.empty() || !header(lines[0], key, value) || !key.starts_with("PuTTY-User-Key-File-")) {
        return Failure("not a PuTTY key file");
    }
    std::string version = key.substr(std::string_view("PuTTY-User-Key-File-").size());
    if (version != "2" && version != "3")
        return Failure(fmt::format("PuTTY key file version {} is not supported", version));
    // The check above leaves only "2" or "3", so the single digit is the whole version.
    file.version = version[0] - '0';
    file.algorithm = value;
    i = 1;
    while (i < lines.size()) {
        auto line = lines[i++];
        if (line.empty()) continue;
        // `i` has already moved past the line, so it is the one-based number of the line at fault.
        if (!header(line, key, value)) return Failure(fmt::format("unexpected line {} in the PuTTY key file", i));
        if (key == "Encryption") file.encryption = value;
        else if (key == "Comment") file.comment = value;
        else if (key == "Public-Lines") {
            if (!take_block(value, file.public_b64)) return Failure("truncated public part in the PuTTY key file");
        } else if (key == "Private-Lines") {
            if (!take_block(value, file.private_b64)) return Failure("truncated private part in the PuTTY key file");
        } else if (key == "Private-MAC") file.mac_hex = value;
        else file.fields[key] = value;
    }
    // The comment may be empty, so it is not required here. Missing Argon2 fields are reported by
    // derive_keys, since only encrypted version 3 files need them.
    if (file.encryption.empty() || file.public_b64.empty() || file.private_b64.empty() || file.mac_hex.empty()) {
        return Failure("incomplete PuTTY key file");
    }
    return file;
}

// An empty text decodes to an empty buffer, not to a failure. "1f" gives the byte 31; in "1g" the
// parser stops after one digit, which the pointer check catches.
std::optional<SecretText> hex_decode(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    SecretText out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        unsigned value = 0;
        auto [ptr, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
        if (ec != std::errc() || ptr != hex.data() + i + 2) return std::nullopt;
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// What is filled depends on the file: version 2 without encryption sets only the MAC key, version
// 3 without encryption sets nothing.
struct DerivedKeys {
    SecretText cipher_key;  // 32 bytes, empty when not encrypted
    SecretText iv;          // 16 bytes
    SecretText mac_key;
};

// What a key generator offers in practice, with room to spare: PuTTY writes
// 8 MiB and one lane by default and tunes the passes to a fraction of a
// second. Argon2 cannot be interrupted once started and takes the memory it
// is asked for, so a file asking for more is refused rather than obeyed.
// Memory times passes bounds the time: about two seconds per GiB and pass.
constexpr std::uint32_t max_argon2_memory_kib = 1024 * 1024;
// At the full 1048576 KiB this allows 4 passes, at 8192 KiB it allows 512.
constexpr std::uint64_t max_argon2_work_kib = 4ull * 1024 * 1024;
constexpr std::uint32_t max_argon2_lanes = 16;

// Version 2 returns from its own branch, and an unencrypted version 3 file needs no derivation.
// Only encrypted version 3 files reach the Argon2 part, the one place where `stop` is looked at.
std::expected<DerivedKeys, std::string> derive_keys(const PuttyFile& file, std::string_view passphrase, bool encrypted,
                                                    const std::stop_token& stop) {
    DerivedKeys keys;
    if (file.version == 2) {
        if (encrypted) {
            SecretText digest;
            digest.resize(SHA_DIGEST_LENGTH * 2);
            for (std::uint32_t counter = 0; counter < 2; ++counter) {
                SecretText input;
                // The counter in front of the passphrase makes the two digests differ; one SHA-1
                // digest of 20 bytes is too short for a 32-byte key.
                put_u32(input, counter);
                input.append(passphrase);
                SHA1(input.bytes(), input.size(), digest.bytes() + counter * SHA_DIGEST_LENGTH);
            }
            // Takes all 20 bytes of the first digest and 12 of the second; the last 8 are dropped.
            keys.cipher_key = SecretText(digest.expose().substr(0, 32));
            keys.iv.resize(16);
        }
        // An unencrypted file hashes the fixed text alone, so its MAC shows accidental damage but
        // needs no secret to compute.
        SecretText input(std::string_view("putty-private-key-file-mac-key"));
        if (encrypted) input.append(passphrase);
        keys.mac_key.resize(SHA_DIGEST_LENGTH);
        SHA1(input.bytes(), input.size(), keys.mac_key.bytes());
        return keys;
    }
    if (!encrypted) return keys;  // version 3 without encryption: empty MAC key

    // The pointer refers into `file.fields`; null means the header is absent.
    auto field = [&](const char* name) -> const std::string* {
        auto it = file.fields.find(name);
        return it == file.fields.end() ? nullptr : &it->second;
    };
    const std::string* kdf = field("Key-Derivation");
    argon2_type type;
    if (kdf == nullptr) return Failure("PuTTY key file lacks its Key-Derivation");
    if (*kdf == "Argon2id") type = Argon2_id;
    else if (*kdf == "Argon2i") type = Argon2_i;
    else if (*kdf == "Argon2d") type = Argon2_d;
    else return Failure(fmt::format("PuTTY key derivation {} is not supported", *kdf));
    // The whole text must be a decimal number. One that does not fit 32 bits fails as well, rather
    // than wrapping to a small value that would pass the bounds below.
    auto number = [&](const char* name, std::uint32_t& out) {
        const std::string* text = field(name);
        if (text == nullptr) return false;
        auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), out);
        return ec == std::errc() && ptr == text->data() + text->size();
    };
    std::uint32_t memory = 0, passes = 0, parallelism = 0;
    const std::string* salt_hex = field("Argon2-Salt");
    std::optional<SecretText> salt = salt_hex == nullptr ? std::nullopt : hex_decode(*salt_hex);
    if (!number("Argon2-Memory", memory) || !number("Argon2-Passes", passes) ||
        !number("Argon2-Parallelism", parallelism) || !salt) {
        return Failure("PuTTY key file has malformed Argon2 parameters");
    }
    // The product is taken in 64 bits: 1048576 KiB times 4096 passes is 2^32, which would wrap to
    // 0 in 32 bits and slip under the limit.
    if (memory > max_argon2_memory_kib || passes == 0 || parallelism == 0 || parallelism > max_argon2_lanes ||
        std::uint64_t{memory} * passes > max_argon2_work_kib) {
        return Failure(fmt::format(
            "PuTTY key file asks for Argon2 work beyond the accepted bounds: {} KiB of memory, {} passes, {} lanes "
            "(at most {} KiB, {} lanes, and memory times passes at most {} KiB)",
            memory, passes, parallelism, max_argon2_memory_kib, max_argon2_lanes, max_argon2_work_kib));
    }
    // The derivation cannot be stopped once it runs, so a stop request that
    // is already there keeps it from starting.
    if (stop.stop_requested()) return Failure("cancelled before the Argon2 key derivation");
    SecretText output;
    // 80 bytes are 32 for the cipher key, 16 for the IV and 32 for the MAC key, cut apart in that
    // order below.
    output.resize(80);
    // The null pointer and zero length ask for the raw hash only, without Argon2's encoded text
    // form.
    int rc = argon2_hash(passes, memory, parallelism, passphrase.data(), passphrase.size(), salt->bytes(), salt->size(),
                         output.bytes(), output.size(), nullptr, 0, type, ARGON2_VERSION_13);
    if (rc != ARGON2_OK) return Failure(fmt::format("Argon2 key derivation failed: {}", argon2_error_message(rc)));
    keys.cipher_key = SecretText(output.expose().substr(0, 32));
    keys.iv = SecretText(output.expose().substr(32, 16));
    keys.mac_key = SecretText(output.expose().substr(48));
    return keys;
}

// OpenSSL takes no lengths for key and IV and reads 32 and 16 bytes, so the caller must pass
// buffers of at least that size.
std::optional<SecretText> aes256_cbc_decrypt(const SecretText& key, const SecretText& iv, const SecretText& data) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes(), iv.bytes()) != 1)
        return std::nullopt;
    // The private part must come out at its full length, because the MAC is computed over all of
    // it, filler at the end included. With padding on, OpenSSL would strip bytes or reject the
    // last block.
    EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    SecretText plain;
    // OpenSSL may write up to one block more than it was given, hence the 16 spare bytes; the
    // truncate below cuts the buffer to what was written.
    plain.resize(data.size() + 16);
    int written = 0, final_written = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.bytes(), &written, data.bytes(), static_cast<int>(data.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), plain.bytes() + written, &final_written) != 1) {
        return std::nullopt;
    }
    plain.truncate(static_cast<std::size_t>(written + final_written));
    return plain;
}

// Builds the private-key section of the OpenSSH format from the PuTTY public
// and private blobs of one key.
std::expected<SecretText, std::string> openssh_key_fields(const std::string& algorithm, const SecretText& public_blob,
                                                          const SecretText& private_blob) {
    WireReader pub(public_blob.expose()), priv(private_blob.expose());
    std::string_view name;
    // The public blob opens with its own algorithm name, which has to agree with the file's
    // header. Reading it also moves `pub` on to the first key field; the private blob is read from
    // its start with no name.
    if (!pub.string(name) || name != algorithm) return Failure("PuTTY key's public part does not match its algorithm");
    SecretText out;
    put_string(out, algorithm);
    // Moves fields over unchanged and in order. On failure `out` may hold a part of them, so
    // callers must give it up. Bytes left after the last field are not looked at, which lets
    // cipher filler through.
    auto copy = [&](WireReader& from, int count) {
        for (int k = 0; k < count; ++k) {
            std::string_view field;
            if (!from.string(field)) return false;
            put_string(out, field);
        }
        return true;
    };
    auto malformed = Failure(fmt::format("malformed {} key in the PuTTY key file", algorithm));
    if (algorithm == "ssh-ed25519") {
        std::string_view public_key, seed;
        if (!pub.string(public_key) || !priv.string(seed) || public_key.size() != 32 || seed.size() != 32)
            return malformed;
        put_string(out, public_key);
        // OpenSSH stores the Ed25519 private key as seed followed by public key, 64 bytes, after
        // the public key on its own.
        SecretText both(seed);
        both.append(public_key);
        put_string(out, both.expose());
    } else if (algorithm.starts_with("ecdsa-sha2-")) {
        if (!copy(pub, 2) || !copy(priv, 1)) return malformed;  // curve, point; private scalar
    } else if (algorithm == "ssh-rsa") {
        std::string_view e, n, d, p, q, iqmp;
        if (!pub.string(e) || !pub.string(n) || !priv.string(d) || !priv.string(p) || !priv.string(q) ||
            !priv.string(iqmp)) {
            return malformed;
        }
        // PuTTY keeps e, n in the public and d, p, q, iqmp in the private blob; OpenSSH expects
        // this other order, so plain copying would give a broken key.
        for (auto field : {n, e, d, iqmp, p, q}) put_string(out, field);
    } else if (algorithm == "ssh-dss") {
        // The public fields p, q, g and y, then the private x, are already in OpenSSH's order.
        if (!copy(pub, 4) || !copy(priv, 1)) return malformed;
    } else {
        return Failure(fmt::format("PuTTY key algorithm {} is not supported", algorithm));
    }
    return out;
}

}  // namespace

// Looks at the prefix alone, so it also accepts versions that parse then refuses with a message of
// its own.
bool is_putty_key_file(std::string_view text) { return text.starts_with("PuTTY-User-Key-File-"); }

std::expected<SecretText, std::string> putty_key_to_openssh(std::string_view text,
                                                            const std::optional<SecretText>& passphrase,
                                                            const std::stop_token& stop) {
    auto file = parse(text);
    if (!file) return Failure(file.error());
    bool encrypted;
    // The cipher is settled first, so an unsupported one is reported even when no passphrase was
    // given. For "none" a given passphrase is ignored.
    if (file->encryption == "none") encrypted = false;
    else if (file->encryption == "aes256-cbc") encrypted = true;
    else return Failure(fmt::format("PuTTY key cipher {} is not supported", file->encryption));
    if (encrypted && (!passphrase || passphrase->empty())) {
        return Failure("the PuTTY key is encrypted and no passphrase was given");
    }

    // Decoding comes before the key derivation, so malformed data fails without paying for Argon2.
    auto public_blob = detail::base64_decode(file->public_b64);
    auto private_blob = detail::base64_decode(file->private_b64.expose());
    auto expected_mac = hex_decode(file->mac_hex);
    if (!public_blob || !private_blob || !expected_mac) {
        return Failure("PuTTY key file holds malformed Base64 or hex data");
    }
    std::string_view secret = encrypted ? passphrase->expose() : std::string_view();
    auto keys = derive_keys(*file, secret, encrypted, stop);
    if (!keys) return Failure(keys.error());
    if (encrypted) {
        // CBC works on whole blocks of 16 bytes: 48 passes, 50 does not.
        if (private_blob->size() % 16 != 0)
            return Failure("PuTTY key's private part is not a whole number of cipher blocks");
        auto deciphered = aes256_cbc_decrypt(keys->cipher_key, keys->iv, *private_blob);
        if (!deciphered) return Failure("PuTTY key could not be deciphered");
        // From here on `private_blob` is plain text whether or not the file was encrypted.
        private_blob = std::move(deciphered);
    }

    // These five values, in this order, are what the MAC was made over, so the sequence must not
    // change. Editing even the comment of a key file makes the check fail.
    SecretText signed_data;
    put_string(signed_data, file->algorithm);
    put_string(signed_data, file->encryption);
    put_string(signed_data, file->comment);
    put_string(signed_data, public_blob->expose());
    put_string(signed_data, private_blob->expose());
    const EVP_MD* digest = file->version == 2 ? EVP_sha1() : EVP_sha256();
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned mac_size = 0;
    static const unsigned char empty_key = 0;
    // The MAC key of an unencrypted version 3 file is empty; HMAC then gets a valid address with
    // length 0.
    const unsigned char* mac_key = keys->mac_key.empty() ? &empty_key : keys->mac_key.bytes();
    if (HMAC(digest, mac_key, static_cast<int>(keys->mac_key.size()), signed_data.bytes(), signed_data.size(), mac,
             &mac_size) == nullptr) {
        return Failure("PuTTY key integrity check could not be computed");
    }
    // The lengths are compared first, 20 bytes for SHA-1 and 32 for SHA-256, because CRYPTO_memcmp
    // reads `mac_size` bytes from both sides. Its running time does not depend on where they
    // differ.
    bool mac_ok = mac_size == expected_mac->size() && CRYPTO_memcmp(mac, expected_mac->bytes(), mac_size) == 0;
    if (!mac_ok) {
        // With encryption the usual cause is a wrong passphrase; without it the
        // file itself was altered.
        if (encrypted) return Failure("wrong passphrase for the PuTTY key (its MAC does not match)");
        return Failure("the PuTTY key file is corrupted (integrity check failed)");
    }

    auto fields = openssh_key_fields(file->algorithm, *public_blob, *private_blob);
    if (!fields) return Failure(fields.error());
    return detail::openssh_private_key_text(public_blob->expose(), fields->expose(), file->comment);
}

}  // namespace installer_commons::remote::ssh

/*
 * Wraps an OpenSSL digest context that is initialised on construction and again after each finish,
 * so a hasher is ready for update at both points. The one-shot functions run a temporary hasher
 * through the same path, and the hex forms pass the digest on to to_hex. A failing OpenSSL call
 * surfaces as std::bad_alloc.
 */
#include "commons/base/hashing.h"

#include <openssl/evp.h>

#include <new>

namespace installer_commons::base {
namespace {
// SHA-256 is always present in OpenSSL's default provider; these calls fail
// only when memory runs out.
void check(int ok) {
    if (ok != 1) throw std::bad_alloc();
}
}  // namespace

void Sha256::Free::operator()(evp_md_ctx_st* context) const { EVP_MD_CTX_free(context); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_) throw std::bad_alloc();
    check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
}

Sha256::~Sha256() = default;

Sha256& Sha256::update(std::string_view bytes) {
    check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
    return *this;
}

Sha256& Sha256::update(std::span<const std::uint8_t> bytes) {
    check(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()));
    return *this;
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int size = 0;
    check(EVP_DigestFinal_ex(context_.get(), digest.data(), &size));
    // Without this the context would stay finalised, and the next update would not begin a new
    // digest.
    check(EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr));
    return digest;
}

Sha256Digest sha256(std::string_view bytes) { return Sha256().update(bytes).finish(); }

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // The high half of the byte goes first: 0xa0 gives 'a' from 0xa0 >> 4 = 10, then '0'.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0x0f]);
    }
    return out;
}

}  // namespace installer_commons::base

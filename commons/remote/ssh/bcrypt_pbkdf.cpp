/*
 * Derives key bytes from a passphrase and a salt. bcrypt_pbkdf hashes both with SHA-512, has
 * bcrypt_hash make a chain of 32-byte results for each block, and scatters the XOR of each chain
 * over the output. bcrypt_hash keys its own Blowfish copy through repeated expand calls and then
 * enciphers a fixed text with it. The starting tables are computed once, on first use, and copied
 * into each Blowfish. The size `out` has on entry is the length of the key to derive.
 */
#include "commons/remote/ssh/bcrypt_pbkdf.h"

#include <openssl/bn.h>
#include <openssl/sha.h>

#include <array>
#include <memory>

namespace installer_commons::remote::ssh::detail {
namespace {

struct BlowfishState {
    std::array<std::uint32_t, 18> p;
    std::array<std::array<std::uint32_t, 256>, 4> s;
};

// Blowfish starts from the hexadecimal digits of pi's fraction (18 words of
// P, then 4 x 256 of S). Computing them once with OpenSSL's big numbers
// (Machin's formula) spares us a four-kilobyte table of constants.
BlowfishState compute_initial_state() {
    constexpr int words = 18 + 4 * 256;
    constexpr int fraction_bits = words * 32;
    // Each integer division drops a fraction, and the series for 1/5 runs to some 7200 terms; the
    // extra low bits take up that error and are shifted out at the end.
    constexpr int guard_bits = 64;
    constexpr int bits = fraction_bits + guard_bits;
    using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
    auto arctan_inverse = [&](BN_ULONG x) {
        // 2^bits * atan(1/x) as the alternating series sum of 1/((2k+1) x^(2k+1)).
        Bn sum(BN_new(), BN_free), power(BN_new(), BN_free), term(BN_new(), BN_free);
        BN_one(power.get());
        BN_lshift(power.get(), power.get(), bits);
        BN_div_word(power.get(), x);
        BN_copy(sum.get(), power.get());
        const BN_ULONG square = x * x;
        // `power` is divided by x squared at each step, so it reaches zero and ends the loop once
        // further terms no longer fit the precision.
        for (BN_ULONG k = 1; !BN_is_zero(power.get()); ++k) {
            BN_div_word(power.get(), square);
            BN_copy(term.get(), power.get());
            BN_div_word(term.get(), 2 * k + 1);
            if (k % 2 == 1) BN_sub(sum.get(), sum.get(), term.get());
            else BN_add(sum.get(), sum.get(), term.get());
        }
        return sum;
    };
    // pi = 16 atan(1/5) - 4 atan(1/239).
    Bn pi = arctan_inverse(5), other = arctan_inverse(239);
    BN_mul_word(pi.get(), 16);
    BN_mul_word(other.get(), 4);
    BN_sub(pi.get(), pi.get(), other.get());
    BN_rshift(pi.get(), pi.get(), guard_bits);
    BN_mask_bits(pi.get(), fraction_bits);  // drops the integer part 3

    std::array<unsigned char, fraction_bits / 8> bytes{};
    BN_bn2binpad(pi.get(), bytes.data(), static_cast<int>(bytes.size()));
    BlowfishState state{};
    auto word = [&](int i) {
        const unsigned char* b = bytes.data() + 4 * i;
        return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | std::uint32_t{b[3]};
    };
    // The words are consumed in order, P first and then the four boxes; p[0] comes out as
    // 0x243f6a88.
    for (int i = 0; i < 18; ++i) state.p[i] = word(i);
    for (int i = 0; i < 4 * 256; ++i) state.s[i / 256][i % 256] = word(18 + i);
    return state;
}

const BlowfishState& initial_state() {
    // The language runs a local static's initialiser once even when several threads arrive
    // together; afterwards the tables are only read.
    static const BlowfishState state = compute_initial_state();
    return state;
}

// A Blowfish state holds key-derived material: wiped when it goes.
struct Blowfish {
    BlowfishState state = initial_state();
    ~Blowfish() { base::wipe_memory(&state, sizeof state); }

    std::uint32_t f(std::uint32_t x) const {
        return ((state.s[0][x >> 24] + state.s[1][(x >> 16) & 0xff]) ^ state.s[2][(x >> 8) & 0xff]) +
               state.s[3][x & 0xff];
    }

    // Does two rounds per pass with the halves trading roles, which saves a swap after each round;
    // the crossed assignment at the end accounts for that.
    void encipher(std::uint32_t& left, std::uint32_t& right) const {
        std::uint32_t l = left ^ state.p[0], r = right;
        for (int i = 1; i <= 16; i += 2) {
            r ^= f(l) ^ state.p[i];
            l ^= f(r) ^ state.p[i + 1];
        }
        left = r ^ state.p[17];
        right = l;
    }

    // Big-endian words taken cyclically from the bytes.
    static std::uint32_t stream_word(std::string_view data, std::size_t& at) {
        std::uint32_t word = 0;
        for (int i = 0; i < 4; ++i) {
            // Wraps before each byte, so `data` must not be empty. `at` carries on between calls:
            // "abc" yields the words "abca" and then "bcab".
            if (at >= data.size()) at = 0;
            word = word << 8 | static_cast<unsigned char>(data[at++]);
        }
        return word;
    }

    // The expensive key schedule; `salt` empty gives the salt-less variant.
    void expand(std::string_view salt, std::string_view key) {
        std::size_t at = 0;
        // The 18 words take 72 key bytes, so a 64-byte digest starts again for the last two.
        for (auto& p : state.p) p ^= stream_word(key, at);
        std::uint32_t left = 0, right = 0;
        at = 0;
        // Each result is the input of the next encipherment and at once replaces part of the state
        // that enciphers it. The chain and the salt position run on from P into the boxes, so
        // neither the order nor the resets can change without changing the key.
        auto next = [&](std::uint32_t& a, std::uint32_t& b) {
            if (!salt.empty()) {
                left ^= stream_word(salt, at);
                right ^= stream_word(salt, at);
            }
            encipher(left, right);
            a = left;
            b = right;
        };
        for (std::size_t i = 0; i < state.p.size(); i += 2) next(state.p[i], state.p[i + 1]);
        for (auto& box : state.s) {
            for (std::size_t i = 0; i < box.size(); i += 2) next(box[i], box[i + 1]);
        }
    }
};

constexpr std::size_t hash_size = 32;

void bcrypt_hash(std::string_view sha2_pass, std::string_view sha2_salt, unsigned char* out) {
    Blowfish blowfish;
    // The salted expansion comes first, then 64 pairs of salt before passphrase; the derived key
    // depends on this order.
    blowfish.expand(sha2_salt, sha2_pass);
    for (int i = 0; i < 64; ++i) {
        blowfish.expand({}, sha2_salt);
        blowfish.expand({}, sha2_pass);
    }
    constexpr std::string_view magic = "OxychromaticBlowfishSwatDynamite";
    std::array<std::uint32_t, hash_size / 4> data{};
    std::size_t at = 0;
    for (auto& word : data) word = Blowfish::stream_word(magic, at);
    for (int i = 0; i < 64; ++i) {
        for (std::size_t k = 0; k < data.size(); k += 2) blowfish.encipher(data[k], data[k + 1]);
    }
    // Little-endian on the way out, unlike everything before: the format's own quirk.
    for (std::size_t i = 0; i < data.size(); ++i) {
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<unsigned char>(data[i] >> (8 * b));
    }
    base::wipe_memory(data.data(), sizeof data);
}

std::string_view view(const base::SecretText& text) { return text.expose(); }

}  // namespace

bool bcrypt_pbkdf(std::string_view passphrase, std::string_view salt, std::uint32_t rounds, base::SecretText& out,
                  const std::stop_token& stop) {
    const std::size_t key_size = out.size();
    if (rounds == 0 || passphrase.empty() || salt.empty() || key_size == 0 || key_size > hash_size * hash_size)
        return false;
    // `stride` is the number of blocks and `amount` the most bytes taken from each. For 48 bytes
    // they are 2 and 24: the first block fills the even positions, the second the odd ones.
    const std::size_t stride = (key_size + hash_size - 1) / hash_size;
    const std::size_t amount = (key_size + stride - 1) / stride;

    base::SecretText sha2_pass;
    sha2_pass.resize(SHA512_DIGEST_LENGTH);
    SHA512(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), sha2_pass.bytes());
    // The copies of the digest only provide buffers of the right size; their content is
    // overwritten before it is read.
    base::SecretText sha2_salt = sha2_pass, block = sha2_pass, mixed = sha2_pass, salted(salt);
    block.resize(hash_size);
    mixed.resize(hash_size);
    salted.resize(salt.size() + 4);

    std::size_t left = key_size;
    for (std::uint32_t count = 1; left > 0; ++count) {
        if (stop.stop_requested()) return false;
        // The block number, from 1, follows the salt as four big-endian bytes, so each block
        // starts from a different hash.
        for (int b = 0; b < 4; ++b) salted.data()[salt.size() + b] = static_cast<char>(count >> (24 - 8 * b));
        SHA512(salted.bytes(), salted.size(), sha2_salt.bytes());
        bcrypt_hash(view(sha2_pass), view(sha2_salt), block.bytes());
        std::copy(block.bytes(), block.bytes() + hash_size, mixed.bytes());
        for (std::uint32_t round = 1; round < rounds; ++round) {
            // A stop in a later block leaves `out` partly filled, so its content means nothing
            // after false.
            if (stop.stop_requested()) return false;
            // Each further round is salted with the hash of the previous round's result, which
            // forces the rounds to run one after another.
            SHA512(block.bytes(), hash_size, sha2_salt.bytes());
            bcrypt_hash(view(sha2_pass), view(sha2_salt), block.bytes());
            for (std::size_t j = 0; j < hash_size; ++j) mixed.bytes()[j] ^= block.bytes()[j];
        }
        // The output is spread over the key rather than laid end to end.
        std::size_t i = 0;
        for (; i < std::min(amount, left); ++i) {
            std::size_t dest = i * stride + (count - 1);
            // Reached when the blocks do not divide the key evenly: for 97 bytes the stride is 4
            // and the amount 25, and the second block's last position would be 24 * 4 + 1 = 97.
            if (dest >= key_size) break;
            out.bytes()[dest] = mixed.bytes()[i];
        }
        // Subtracts the bytes really written, not `amount`, so the loop ends exactly when the key
        // is full.
        left -= i;
    }
    return true;
}

}  // namespace installer_commons::remote::ssh::detail

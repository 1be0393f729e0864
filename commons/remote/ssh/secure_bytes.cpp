/*
 * Overwrites memory that held key material and converts between bytes and Base64. The header's
 * ZeroingAllocator calls wipe before it frees a block, so decoded SecureBytes are cleared without
 * help from their users.
 */
#include "commons/remote/ssh/secure_bytes.h"

#include <openssl/crypto.h>

#include <string>

namespace installer_commons::remote::ssh::detail {

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void wipe(void* data, std::size_t size) {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

namespace {
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value_of(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

std::string base64_encode(const unsigned char* data, std::size_t size, bool pad) {
    std::string out;
    // Rounds up to whole groups: 4 bytes reserve 8 characters.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        unsigned v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left gives two characters, two give three; `pad` fills up to four.
    if (std::size_t rest = size - i; rest > 0) {
        unsigned v = data[i] << 16;
        if (rest == 2) v |= data[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
        if (pad) out.append(rest == 1 ? "==" : "=");
    }
    return out;
}

// Appends to `out` without clearing it; after a failure the bytes decoded so far remain there.
bool base64_decode(std::string_view text, SecureBytes& out) {
    unsigned buffer = 0;
    int bits = 0;
    bool padding = false;
    for (char c : text) {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = value_of(c);
        // Once a '=' was seen, only white space and further '=' may follow.
        if (v < 0 || padding) return false;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        // For "TWE=", T and W give 12 bits: 8 become 'M', and 4 wait for E to complete 'a'.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    buffer = 0;
    return true;
}

}  // namespace installer_commons::remote::ssh::detail

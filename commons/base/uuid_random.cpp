// The one part of the UUID that needs the cryptographic library, apart from
// the reading and writing in uuid.cpp, so that a program that only reads
// identifiers (the catalog renderer) does not load it.

#include <openssl/rand.h>

#include <new>

#include "commons/base/uuid.h"

namespace installer_commons::base {

Uuid Uuid::new_v4() {
    Bytes bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::bad_alloc();
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 9562 variant
    return Uuid(bytes);
}

}  // namespace installer_commons::base

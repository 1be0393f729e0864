#pragma once
// A UUID held as its 16 bytes. Read from every standard text form, written in
// one: 36 lower-case characters, hyphenated 8-4-4-4-12.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace installer_commons::base {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // The nil UUID (all zeros).
    constexpr Uuid() = default;
    explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

    // A random (version 4) UUID from the cryptographic generator.
    static Uuid new_v4();

    // Accepts 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form (36
    // characters), that form in braces (38) and as a URN "urn:uuid:…" (45);
    // digits and the URN prefix in either case. The error's message is the
    // reason, for callers to put under their own text.
    static Result<Uuid> parse(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    bool is_nil() const;
    // The version nibble (4 for new_v4).
    int version() const { return bytes_[6] >> 4; }

    // 36 lower-case characters, hyphenated.
    std::string to_string() const;

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_{};
};

inline std::string to_string(const Uuid& uuid) { return uuid.to_string(); }

}  // namespace installer_commons::base

template <>
struct std::hash<installer_commons::base::Uuid> {
    std::size_t operator()(const installer_commons::base::Uuid& uuid) const noexcept {
        std::size_t h = 0;
        for (auto b : uuid.bytes()) h = h * 131 + b;
        return h;
    }
};

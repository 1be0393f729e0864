#pragma once
// Step fingerprints: the digest of the configuration values a step's work
// depends on. Stored fingerprints are compared with fresh ones on a later run
// (equal: skip the step; different: stop), so the bytes fed for a value must
// never change between builds, program starts or operating systems.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::engine {

// Collects the canonical byte encoding of a step's inputs. Every width is
// fixed and every integer little-endian, whatever the host.
class FingerprintHasher {
public:
    // 64-bit integers, counts, sizes, list lengths, presence tags and the
    // kind index of a choice.
    void write_u64(std::uint64_t value);
    void write_u16(std::uint16_t value);
    void write_u8(std::uint8_t value);
    // UTF-8 bytes, then 0xFF: a byte no UTF-8 text contains, so "ab","c" and
    // "a","bc" feed different bytes without a length.
    void write_text(std::string_view text);
    // 8-byte length, then the bytes.
    void write_byte_string(std::string_view bytes);
    // The bytes alone, neither length nor terminator.
    void write_raw(std::string_view bytes);
    // 8-byte tag: 1 present, 0 absent.
    void write_presence(bool present) { write_u64(present ? 1 : 0); }
    // A UUID's 16 bytes in their standard (textual) order.
    void write_uuid(std::span<const std::uint8_t, 16> bytes);

    void write_optional_text(const std::optional<std::string>& text);
    void write_optional_u16(const std::optional<std::uint16_t>& value);

    const std::vector<std::uint8_t>& bytes() const { return buffer_; }
    // fingerprint_hex of the collected bytes.
    std::string finish() &&;

private:
    std::vector<std::uint8_t> buffer_;
};

// Lower-case hexadecimal SHA-256 of the buffer: 64 digits.
std::string fingerprint_hex(std::vector<std::uint8_t> buffer);

// Feeds a file path by Windows path rules, whatever the host: separators and
// inner "." components do not change the bytes, nor does the drive letter's
// case; component boundaries still count. Pure text processing, so that a
// fingerprint stored on one system matches on another.
void hash_path(FingerprintHasher& hasher, std::string_view path);

}  // namespace installer_commons::engine

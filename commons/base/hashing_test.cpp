/*
 * Checks digests against published SHA-256 values, then checks that feeding in pieces and reusing
 * a hasher change nothing.
 */
#include "commons/base/hashing.h"

#include <gtest/gtest.h>

namespace installer_commons::base {
namespace {

TEST(Sha256, KnownVectors) {
    struct Case {
        std::string in, hex;
    };
    // The 56-byte text leaves no room in its 64-byte block for padding and length, so it spills
    // into a second one. The last case gives its length explicitly, as a plain "\0" literal would
    // make an empty string.
    for (const auto& c : std::vector<Case>{
             {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
             {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
             {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
             {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
             {std::string("\0", 1), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
         }) {
        EXPECT_EQ(sha256_hex(c.in), c.hex) << c.in.substr(0, 20);
    }
}

TEST(Sha256, PiecesGiveTheSameDigestAndTheHasherStartsOver) {
    Sha256 hasher;
    // Split after 16 of the 56 bytes, in the middle of a block.
    hasher.update("abcdbcdecdefdefg").update("efghfghighijhijkijkljklmklmnlmnomnopnopq");
    EXPECT_EQ(hasher.finish_hex(), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    const std::uint8_t bytes[] = {'a', 'b', 'c'};
    hasher.update(std::span<const std::uint8_t>(bytes));
    EXPECT_EQ(hasher.finish(), sha256("abc"));
}

TEST(Sha256, HexIsLowerCaseTwoDigitsPerByte) {
    // 0x00 and 0x0f show that leading zeros are kept.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(to_hex(bytes), "000fa0ff");
}

}  // namespace
}  // namespace installer_commons::base

/*
 * Pins the byte encoding and the digests built from it. Exact bytes are checked first, for single
 * values and for paths, then groups of spellings that must agree and pairs that must differ. The
 * expected constants stand for fingerprints already stored, so a mismatch means that earlier runs
 * would no longer be recognised.
 */
#include "commons/engine/core/fingerprint.h"

#include "commons/base/hashing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace installer_commons::engine {
namespace {

// Shows the bytes before hashing, so a failure reveals which field is off; a digest could only say
// that something differs.
std::string path_bytes(std::string_view path) {
    FingerprintHasher hasher;
    hash_path(hasher, path);
    return base::to_hex(hasher.bytes());
}

std::string path_fingerprint(std::string_view path) {
    FingerprintHasher hasher;
    hash_path(hasher, path);
    // The move is required, since finish accepts only an expiring hasher.
    return std::move(hasher).finish();
}

TEST(FingerprintHex, IsLowerCaseSha256OfTheBuffer) {
    // Nothing present: one 8-byte absent tag per optional input.
    EXPECT_EQ(fingerprint_hex(std::vector<std::uint8_t>(8, 0)),
              "af5570f5a1810b7af78caf4bc70a660f0df51e42baf91d4de5b2328de0e83dfc");
    EXPECT_EQ(fingerprint_hex(std::vector<std::uint8_t>(16, 0)),
              "374708fff7719dd5979ec875d56cd2286f6d3cf7ec317a3b25632aab28ec37bb");
    // An empty buffer is valid input and gives the SHA-256 of no bytes.
    EXPECT_EQ(fingerprint_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(FingerprintHasher, WritesFixedWidthLittleEndian) {
    FingerprintHasher hasher;
    hasher.write_u64(0x0102030405060708);
    hasher.write_u16(0x0916);
    hasher.write_u8(0xAB);
    hasher.write_presence(true);
    hasher.write_presence(false);
    // A size of 2 as eight bytes, then 78 79 for the text, with no terminator.
    hasher.write_byte_string("xy");
    EXPECT_EQ(base::to_hex(hasher.bytes()),
              "0807060504030201"
              "1609"
              "ab"
              "0100000000000000"
              "0000000000000000"
              "02000000000000007879");
}

TEST(FingerprintHasher, TextsEndInFfSoTheirBoundaryCounts) {
    FingerprintHasher first, second;
    first.write_text("ab");
    first.write_text("c");
    second.write_text("a");
    second.write_text("bc");
    // The same three letters in both, with 0xFF in different places. The bytes are compared before
    // finish takes the buffers away.
    EXPECT_EQ(base::to_hex(first.bytes()), "6162ff63ff");
    EXPECT_EQ(base::to_hex(second.bytes()), "61ff6263ff");
    EXPECT_NE(std::move(first).finish(), std::move(second).finish());
}

TEST(FingerprintHasher, OptionalsWriteATagThenTheValue) {
    FingerprintHasher hasher;
    hasher.write_optional_u16(std::nullopt);
    // 22 is 0x16: the 8-byte tag comes first, then 16 00.
    hasher.write_optional_u16(22);
    hasher.write_optional_text(std::string("u"));
    EXPECT_EQ(base::to_hex(hasher.bytes()),
              "0000000000000000"
              "01000000000000001600"
              "010000000000000075ff");
}

TEST(HashPath, FeedsPrefixComponentsAndTheirLengthAccumulator) {
    // Each expected value lists the prefix kind, its drive or names, the components and finally
    // the accumulator. In the first row 05 is a disk, 43 is "C", then come "keys" and "id". The
    // accumulator ends in c0 because its top byte is written last. Rows whose path has no prefix
    // start directly with a component.
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\keys\id)",
         "0500000000000000"
         "43"
         "6b657973"
         "6964"
         "00000000000000c0"},
        {R"(\\server\share\dir\f)",
         "0400000000000000"
         "0600000000000000736572766572"
         "05000000000000007368617265"
         "646972"
         "66"
         "0000000000000070"},
        {R"(\\?\C:\a)",
         "0200000000000000"
         "43"
         "61"
         "0000000000000040"},
        {R"(\\?\UNC\srv\sh\x)",
         "0100000000000000"
         "0300000000000000737276"
         "02000000000000007368"
         "78"
         "0000000000000040"},
        // Only the backslash separates after a verbatim prefix.
        {R"(\\?\pipe\a/b)",
         "0000000000000000"
         "040000000000000070697065"
         "612f62"
         "00000000000000c0"},
        {R"(\\.\COM1\x)",
         "0300000000000000"
         "0400000000000000434f4d31"
         "78"
         "0000000000000040"},
        // A "." at the start is written; one after a separator is not, ".." is.
        {"./a",
         "2e61"
         "0000000000000050"},
        {"/a/./b/../c",
         "61"
         "62"
         "2e2e"
         "63"
         "0000000000000065"},
        // A verbatim path keeps its "." components.
        {R"(\\?\C:\a\.\b)",
         "0200000000000000"
         "43"
         "61"
         "2e"
         "62"
         "0000000000000054"},
        {"", "0000000000000000"},
    };
    for (const auto& [path, bytes] : cases) {
        SCOPED_TRACE("path: " + path);
        EXPECT_EQ(path_bytes(path), bytes);
    }
}

TEST(HashPath, SpellingsOfOnePathHashEqual) {
    // The first spelling in a group is the reference. The variants change separator style, double
    // separators, add inner or trailing dots, end in a separator or lower the drive letter.
    const std::vector<std::vector<std::string>> groups = {
        {R"(C:\keys\id)", "c:/keys/./id", R"(C:\\keys\id)", R"(c:\keys\id\)", R"(C:/keys//id/.)"},
        {R"(\\server\share\x)", "//server/share/x", R"(\\server\share\.\x)"},
        {"/home/op/.ssh/id_ed25519", "/home/op/./.ssh//id_ed25519", R"(\home\op\.ssh\id_ed25519)"},
    };
    for (const auto& group : groups) {
        for (const auto& spelling : group) {
            SCOPED_TRACE(group.front() + " vs " + spelling);
            EXPECT_EQ(path_fingerprint(spelling), path_fingerprint(group.front()));
        }
    }
    // The groups compare spellings only with each other and would still pass if the encoding
    // changed for all of them alike. This fixed digest catches that.
    EXPECT_EQ(path_fingerprint(R"(C:\keys\id)"), "184cea40fb3da985f5de7c30430c384ac9ae32d291903ef3df0f27438f6bc02f");
}

TEST(HashPath, DifferentPathsHashApart) {
    // "ab/c" and "a/bc" feed the same three letters and differ in the accumulator alone: lengths 2
    // then 1 give 0x6000000000000000, 1 then 2 give 0x9000000000000000. "a/../b" differs from
    // "a/b" because ".." is fed as a component and not resolved.
    const std::pair<std::string, std::string> cases[] = {
        {R"(C:\keys\id)", R"(C:\Keys\id)"},  // case beyond the drive letter counts
        {R"(C:\keys\id)", R"(D:\keys\id)"},
        {R"(C:\keys\id)", R"(\keys\id)"},  // with and without a drive
        {"ab/c", "a/bc"},                  // component boundaries count
        {"a/b", "a/../b"},
        {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)"},  // verbatim paths are taken as written
        {"./a", "a"},
    };
    for (const auto& [first, second] : cases) {
        SCOPED_TRACE(first + " vs " + second);
        EXPECT_NE(path_fingerprint(first), path_fingerprint(second));
    }
}

}  // namespace
}  // namespace installer_commons::engine

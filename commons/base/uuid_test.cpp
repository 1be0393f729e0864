/*
 * Exercises UUID reading, writing and generation through the public interface alone. Accepted
 * spellings must come back from parse() and to_string() as one canonical text, while malformed
 * ones must fail with an exact message. Values from new_v4() are checked for their fixed bits, for
 * a round trip through text and for being distinct. The tests share no state, so their order does
 * not matter.
 */
#include "commons/base/uuid.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace installer_commons::base {
namespace {

// The accepted lengths are 32 bare digits, 36 with hyphens, 38 with braces and 45 with the
// nine-character URN prefix. Letter case is free on input but must come out lower.
TEST(Uuid, ReadsEveryStandardFormAndWritesOne) {
    const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (std::string text : {
             "67e5504410b1426f9247bb680e5fe0c8",
             "67E5504410B1426F9247BB680E5FE0C8",
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10b1-426F-9247-Bb680e5fe0c8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "URN:UUID:67E55044-10B1-426F-9247-BB680E5FE0C8",
         }) {
        auto uuid = Uuid::parse(text);
        ASSERT_TRUE(uuid) << text << ": " << uuid.error().message();
        EXPECT_EQ(uuid->to_string(), expected) << text;
    }
    // The first and last bytes pin the order: the leading digits "67" are byte 0, the trailing
    // "c8" byte 15.
    EXPECT_EQ(Uuid::parse(expected)->bytes()[0], 0x67);
    EXPECT_EQ(Uuid::parse(expected)->bytes()[15], 0xc8);
}

// Positions in the messages count from 1: the `g` that ends 32 characters is "at 32". The
// group-length case has 36 valid characters, but its first hyphen comes after seven digits, not
// eight.
TEST(Uuid, RejectsMalformedTextWithAReason) {
    struct Case {
        std::string text, reason;
    };
    for (
        const auto& c : std::vector<Case>{
            {"", "invalid length: expected length 32, 36, 38 or 45, found 0"},
            {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid length: expected length 32, 36, 38 or 45, found 35"},
            {"67e5504410b1426f9247bb680e5fe0cg",
             "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `g` at 32"},
            {"67e55044-10b1-426f-9247_bb680e5fe0c8",
             "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `_` at 24"},
            {"67e5504-410b1-426f-9247-bb680e5fe0c8",
             "invalid group length: hyphens must separate groups of 8, 4, 4, 4 and 12 digits"},
            {"67e55044110b1-426f-9247-bb680e5fe0c8",
             "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `1` at 9"},
            {"(67e55044-10b1-426f-9247-bb680e5fe0c8)",
             "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `(` at 1"},
            {"uri:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
             "invalid URN: expected the prefix `urn:uuid:` before a hyphenated UUID"},
            {"67e55044-10b1-426f-9247-bb680e5fe0\n8",
             "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `\\x0a` at 35"},
        }) {
        auto uuid = Uuid::parse(c.text);
        ASSERT_FALSE(uuid) << c.text;
        EXPECT_EQ(uuid.error().message(), c.reason) << c.text;
    }
}

TEST(Uuid, NewV4IsRandomWithVersionAndVariantSet) {
    std::unordered_set<Uuid> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid uuid = Uuid::new_v4();
        EXPECT_EQ(uuid.version(), 4);
        EXPECT_EQ(uuid.bytes()[8] & 0xc0, 0x80);
        auto text = uuid.to_string();
        // Index 14 follows 8 digits, a hyphen, 4 digits and a hyphen, so it is the high digit of
        // byte 6, where the version sits.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(Uuid::parse(text), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_TRUE(Uuid().is_nil());
    EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace installer_commons::base

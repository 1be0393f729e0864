/*
 * Pins down which version texts are accepted, the exact wording of each refusal and the order of
 * the versions read. The parsing tests run tables of cases through parse_version and compare
 * either the text printed back or the whole error chain. The order test parses a list written in
 * ascending order and compares neighbours in both directions. Since error texts are compared in
 * full, a change of wording in the parser or in its message helpers shows up here.
 */
#include "commons/engine/updates/semantic_version.h"

#include <gtest/gtest.h>

namespace installer_commons::engine::updates {
namespace {

TEST(ParseVersion, ReadsTrimmedTextWithoutLeadingLowerCaseVs) {
    struct Case {
        std::string text;
        std::string read;
    };
    // Holds the upper limits as well: the largest 64-bit number as major version, and a text of 6
    // + 250 = 256 bytes, exactly the length allowed. "alpha-1" shows that a hyphen may stand
    // inside an identifier, and "007" that build metadata may have leading zeros.
    const std::vector<Case> cases = {
        {"6.45.6", "6.45.6"},
        {" 6.45.6\t\n", "6.45.6"},
        {"v6.45.7", "6.45.7"},
        {"vv1.2.3", "1.2.3"},
        {"1.0.0-rc.1", "1.0.0-rc.1"},
        {"1.0.0-alpha-1.0+build.007", "1.0.0-alpha-1.0+build.007"},
        {"0.0.0+2", "0.0.0+2"},
        {"18446744073709551615.0.0", "18446744073709551615.0.0"},
        {"1.2.3-" + std::string(250, 'a'), "1.2.3-" + std::string(250, 'a')},
    };
    for (const auto& c : cases) {
        auto version = parse_version(c.text);
        // Stops at a failed parse, since the next line reads the value.
        ASSERT_TRUE(version) << c.text << ": " << version.error().chained_text();
        EXPECT_EQ(version->to_string(), c.read) << c.text;
    }
}

TEST(ParseVersion, RefusesWhatIsNoSemanticVersionNamingTheTextAsGiven) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The expected texts quote the input before trimming, which is why the two blanks reappear in
    // the message. The major version one above the 64-bit maximum must be refused, not wrapped. In
    // the two overlong cases the quote ends after 200 characters, 6 + 194 and 5 + 195; the first
    // of them has 257 bytes, one too many.
    const std::vector<Case> cases = {
        {"V1.2.3", "invalid semver version: V1.2.3: unexpected character 'V' while parsing major version number"},
        {"", "invalid semver version: : empty string, expected a semver version"},
        {"  ", "invalid semver version:   : empty string, expected a semver version"},
        {"1.2", "invalid semver version: 1.2: unexpected end of input while parsing minor version number"},
        {"1.2.x", "invalid semver version: 1.2.x: unexpected character 'x' while parsing patch version number"},
        {"01.2.3", "invalid semver version: 01.2.3: invalid leading zero in major version number"},
        {"1.2.3-", "invalid semver version: 1.2.3-: empty identifier segment in pre-release identifier"},
        {"1.2.3-01", "invalid semver version: 1.2.3-01: invalid leading zero in pre-release identifier"},
        {"1.2.3-a..b", "invalid semver version: 1.2.3-a..b: empty identifier segment in pre-release identifier"},
        {"1.2.3+", "invalid semver version: 1.2.3+: empty identifier segment in build metadata"},
        {"1.2.3+a_b", "invalid semver version: 1.2.3+a_b: unexpected character '_' in build metadata"},
        {"1.2.3 4", "invalid semver version: 1.2.3 4: unexpected character ' ' after patch version number"},
        {"18446744073709551616.0.0",
         "invalid semver version: 18446744073709551616.0.0: value of major version number is too large"},
        {"1.2.3\n\x01x",
         "invalid semver version: 1.2.3\\n\\u{1}x: unexpected character '\\n' after patch version number"},
        // Past the length bound, quoted only as far as a message quotes
        // outside text, and refused however little of it is the version.
        {"1.2.3-" + std::string(251, 'a'),
         "invalid semver version: 1.2.3-" + std::string(194, 'a') + "…: the version is longer than 256 bytes"},
        {"1.2.3" + std::string(60'000, ' '),
         "invalid semver version: 1.2.3" + std::string(195, ' ') + "…: the version is longer than 256 bytes"},
    };
    for (const auto& c : cases) {
        auto version = parse_version(c.text);
        ASSERT_FALSE(version) << c.text;
        EXPECT_EQ(version.error().chained_text(), c.error);
        // Two links, the quoted version over the reason: the context must wrap the cause and not
        // be merged with it into one message.
        EXPECT_EQ(version.error().chain().size(), 2u);
    }
}

TEST(VersionOrder, NumbersThenPreReleaseThenBuildMetadata) {
    // Each ranks below the next.
    const std::vector<std::string> ascending = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",       "1.0.0+1",       "1.0.0+2",          "1.0.0+10",   "1.0.0+a",      "1.0.0+a.1",     "2.0.0",
        "2.1.0",       "2.1.1",         "6.45.6-rc.1",      "6.45.6",     "6.45.6+2",     "6.46.0-rc.1",
    };
    // Both directions are checked, so an order that calls two neighbours equal fails as well.
    for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
        auto lower = parse_version(ascending[i]).value();
        auto higher = parse_version(ascending[i + 1]).value();
        EXPECT_LT(lower, higher) << ascending[i] << " < " << ascending[i + 1];
        EXPECT_GT(higher, lower) << ascending[i + 1] << " > " << ascending[i];
    }
    // Equality follows from the ordering of the parsed parts, so the "v" and the blanks make no
    // difference.
    EXPECT_EQ(parse_version("v6.45.6").value(), parse_version(" 6.45.6 ").value());
}

}  // namespace
}  // namespace installer_commons::engine::updates

/*
 * These tests pin how quantity text becomes a number and goes back to text. Each case goes in
 * through parse_quantity, and the result is then looked at as a double, as written text or as a
 * whole number rounded down. Tables pair a text with the outcome expected, and the text is
 * streamed into table checks so that a failing row names itself.
 */
#include "commons/platform/kube/quantity.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

namespace installer_commons::platform::kube {
namespace {

TEST(Quantity, AcceptsTheKubernetesNotation) {
    struct Case {
        const char* text;
        double value;
    };
    // Case matters, and so does what follows an E: "1E" is the suffix for 10^18, while "1E3" is an
    // exponent and gives 1000. The suffix m divides by 1000, so "43000m" is 43.
    const Case cases[] = {
        {"2", 2},
        {"43000m", 43},
        {"500m", 0.5},
        {"116Gi", 116.0 * (1ull << 30)},
        {"1Ki", 1024},
        {"1.5", 1.5},
        {".5", 0.5},
        {"5.", 5},
        {"+3", 3},
        {"-3", -3},
        {"1e3", 1000},
        {"1E3", 1000},
        {"2e-3", 0.002},
        {"1E", 1e18},
        {"1k", 1000},
        {"7n", 7e-9},
        {"3u", 3e-6},
        {"1M", 1e6},
        {"0Gi", 0},
        {"1.25Mi", 1.25 * (1 << 20)},
        {"1e+2", 100},
        {"0.000", 0},
        {"1Ei", 1152921504606846976.0},
        {"2.5Ei", 2.5 * 1152921504606846976.0},
    };
    for (const Case& c : cases) {
        auto parsed = parse_quantity(c.text);
        // An ASSERT, since the next line dereferences the result, which must then hold a value.
        ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
        EXPECT_DOUBLE_EQ(parsed->as_double(), c.value) << c.text;
    }
}

TEST(Quantity, RefusesWhatTheNotationRefuses) {
    // Near misses of the accepted forms: whitespace anywhere, a suffix in the wrong case ("1ki"),
    // an exponent without digits ("1e", though "1E" is a suffix), and a suffix or sign without a
    // number.
    for (const char* text : {"", "abc", "1Kb", "1 Gi", " 1", "1e", "1e+", "Gi", ".", "-", "1..2", "1ki", "1.5.3",
                             "0x10", "1i", "1mi", "1Gi ", "1e3.5"}) {
        auto parsed = parse_quantity(text);
        ASSERT_FALSE(parsed.has_value()) << text;
        EXPECT_EQ(parsed.error(), "quantity parsing failed") << text;
    }
}

TEST(Quantity, RefusesNumbersBeyondTheDecimalRange) {
    // 29 significant digits, one more than a quantity carries.
    EXPECT_EQ(parse_quantity("12345678901234567890123456789").error(), "decimal parsing failed");
    EXPECT_EQ(parse_quantity("1e99999").error(), "decimal parsing failed");
    // Trailing zeros are not significant digits.
    EXPECT_TRUE(parse_quantity("1000000000000000000000000000000").has_value());
}

TEST(Quantity, WritesThePlainDecimalForm) {
    EXPECT_EQ(write_quantity(*parse_quantity("43000m")), "43");
    EXPECT_EQ(write_quantity(*parse_quantity("250m")), "0.25");
    EXPECT_EQ(write_quantity(*parse_quantity("1Ki")), "1024");
    EXPECT_EQ(write_quantity(*parse_quantity("1.5Gi")), "1610612736");
    EXPECT_EQ(write_quantity(*parse_quantity("-2e2")), "-200");
    EXPECT_EQ(write_quantity(*parse_quantity("-0")), "0");
    EXPECT_EQ(write_quantity(*parse_quantity("5n")), "0.000000005");
    // Doubling past 28 significant digits keeps the binary suffix instead.
    EXPECT_EQ(write_quantity(*parse_quantity("9999999999999Pi")), "9999999999999Pi");
    // The sign and the fraction have to survive the fallback to the suffix too.
    EXPECT_EQ(write_quantity(*parse_quantity("-1.5999999999999999999999999Ei")), "-1.5999999999999999999999999Ei");
    // What is written parses back to the same value, and writes the same again.
    for (const char* text : {"43000m", "1.5Gi", "7n", "12e3", "0.1", "1Ei", "9999999999999Pi", "1234567890123456789Ki",
                             "1e1000", "1e-1000", "-0.5Ei"}) {
        auto written = write_quantity(*parse_quantity(text));
        auto reread = parse_quantity(written);
        ASSERT_TRUE(reread.has_value()) << text << " -> " << written << ": " << reread.error();
        // Compared as doubles because equal values can differ in their fields: "1.5Gi" comes back
        // as "1610612736", which has no binary exponent. 1e1000 and 1e-1000 lie outside a double's
        // range, so for them the comparison of texts below is the telling one.
        EXPECT_DOUBLE_EQ(reread->as_double(), parse_quantity(text)->as_double()) << text;
        EXPECT_EQ(write_quantity(*reread), written) << text;
    }
}

// The limits sit on both sides of 2^64: "16Ei" is exactly 2^64 and gives nothing, while
// 18446744073709551615 still fits, a number a double cannot hold exactly. "-0" counts as zero, not
// as negative.
TEST(Quantity, RoundsDownToAWholeNumberFromTheExactValue) {
    const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
        {"1Gi", 1073741824},
        {"1.5Gi", 1610612736},
        {"1.3Gi", 1395864371},  // 1395864371.2
        {"1G", 1000000000},
        {"2.5", 2},
        {"1500m", 1},
        {"999m", 0},
        {"1e-1000", 0},
        {"0", 0},
        {"-0", 0},
        {"15Ei", 17293822569102704640u},
        {"16Ei", std::nullopt},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", std::nullopt},
        {"1e20", std::nullopt},
        {"1e1000", std::nullopt},
        {"-1", std::nullopt},
        {"-1500m", std::nullopt},
    };
    for (const auto& [text, whole] : cases) EXPECT_EQ(whole_floor(*parse_quantity(text)), whole) << text;
}

}  // namespace
}  // namespace installer_commons::platform::kube

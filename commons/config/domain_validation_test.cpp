/*
 * Pins down the domain, hostname and address checks with tables of inputs and expected outcomes.
 * The domain test compares the code, message and echoed value of the single error, so both the
 * order of the rules and the operator's wording are fixed by it. The other tests cover the exact
 * length limits and the bare errors of the two lower-level checks. Long inputs are built by
 * helpers so that they break just the intended limit.
 */
#include "commons/config/domain_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace installer_commons::config {
namespace {

// `domain` serves twice: as the input and as the expected "value" parameter of the error.
struct DomainCase {
    std::string domain;
    std::string code;  // empty: accepted
};

// Spelled as UTF-8 bytes, so the expected texts do not depend on the encoding the compiler assumes
// for the source.
const std::string ellipsis = "\xE2\x80\xA6";
const std::string em_dash = "\xE2\x80\x94";
const std::string no_break_space = "\xC2\xA0";
const std::string ideographic_space = "\xE3\x80\x80";

// The parentheses matter: braces would select the initializer-list constructor instead of a
// repetition.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// 253 bytes in labels of at most 63, ending in a letter-only top-level label.
std::string domain_of_length(std::size_t length) {
    std::string domain;
    while (domain.size() + 64 < length) domain += repeat('a', 63) + ".";
    // The rest is 1 to 64 bytes long for a non-zero length. For 253 the loop adds three blocks of
    // 64, leaving 61; for 254 it leaves 62. Both are legal labels, so the two results differ only
    // in total length. A multiple of 64 would leave a label of 64 bytes, over the label limit.
    domain += repeat('b', length - domain.size());
    return domain;
}

TEST(ValidateDomain, FirstFailingRuleDecidesCodeMessageAndValue) {
    // One row for each code, so cases sharing a code need not repeat its message. A new rule needs
    // a row here as well as cases below.
    const std::string messages[][2] = {
        {"domain_required", "Required"},
        {"domain_scheme", "Remove the protocol prefix (e.g. https://)"},
        {"domain_path", "Enter the domain only, without a path"},
        {"domain_wildcard", "Wildcard domains are not supported"},
        {"domain_port", "Remove the port number"},
        {"domain_whitespace", "Domain cannot contain spaces"},
        {"domain_non_ascii", "Use the punycode form (xn--" + ellipsis + ") for international domains"},
        {"domain_is_ip", "Enter a domain name, not an IP address"},
        {"domain_syntax",
         "Invalid domain " + em_dash + " check for empty parts, stray hyphens, or a part longer than 63 characters"},
        {"domain_not_fqdn", "Enter a fully-qualified domain (e.g. example.com)"},
        {"domain_tld", "The top-level domain must be letters only (e.g. .com)"},
    };
    const DomainCase cases[] = {
        {"", "domain_required"},
        {"https://example.com/path", "domain_scheme"},
        {"://", "domain_scheme"},
        {"example.com/path:8080", "domain_path"},
        {"example.com:8080/", "domain_path"},
        {"*.example.com:443", "domain_wildcard"},
        {"example.com:443", "domain_port"},
        {"::1", "domain_port"},
        {" example.com", "domain_whitespace"},
        {"example.com ", "domain_whitespace"},
        {"exa\tmple.com", "domain_whitespace"},
        {"example" + no_break_space + ".com", "domain_whitespace"},
        {"example" + ideographic_space + ".com", "domain_whitespace"},
        {"caf\xC3\xA9.com", "domain_non_ascii"},
        {"192.168.1.10", "domain_is_ip"},
        {"0.0.0.0", "domain_is_ip"},
        {"192.168.001.10", "domain_tld"},
        {"256.1.1.1", "domain_tld"},
        {"1.2.3", "domain_tld"},
        {"example.com.", "domain_syntax"},
        {".example.com", "domain_syntax"},
        {"example..com", "domain_syntax"},
        {"-example.com", "domain_syntax"},
        {"example-.com", "domain_syntax"},
        {"exa_mple.com", "domain_syntax"},
        {repeat('a', 64) + ".com", "domain_syntax"},
        {domain_of_length(254), "domain_syntax"},
        {"localhost", "domain_not_fqdn"},
        {"example.c", "domain_tld"},
        {"example.c0m", "domain_tld"},
        {"example." + repeat('c', 64), "domain_syntax"},
        {"example.com", ""},
        {"EXAMPLE.COM", ""},
        {"xn--bcher-kva.example", ""},
        {"a-b.example.co", ""},
        {repeat('a', 63) + ".com", ""},
        {"example." + repeat('c', 63), ""},
        {domain_of_length(253), ""},
    };
    for (const auto& c : cases) {
        // Names the input in each failure message, since all cases share the same assertions.
        SCOPED_TRACE("domain: " + c.domain);
        auto result = validate_domain(c.domain);
        if (c.code.empty()) {
            EXPECT_FALSE(result.has_value());
            continue;
        }
        // These are ASSERT checks because the lines after them dereference the result; a failure
        // ends the test and leaves the remaining cases unrun.
        ASSERT_TRUE(result.has_value());
        ASSERT_EQ(result->size(), 1u);
        const auto* errors = result->errors("hostname");
        ASSERT_NE(errors, nullptr);
        ASSERT_EQ(errors->size(), 1u);
        const FieldError& error = errors->front();
        EXPECT_EQ(error.code, c.code);
        // Stays empty when the code has no row in the table.
        std::string expected_message;
        for (const auto& [code, message] : messages) {
            if (code == c.code) expected_message = message;
        }
        EXPECT_EQ(error.message, expected_message);
        ASSERT_EQ(error.params.size(), 1u);
        // The value must equal the input exactly, surrounding spaces included, which shows that
        // nothing was trimmed.
        EXPECT_EQ(error.params.at("value"), FieldErrorParam(c.domain));
    }
}

TEST(ValidateDomain, LengthLimitsSitExactlyAtTheBoundary) {
    // Checks the helper itself first, as the limits below mean nothing if it builds the wrong
    // length.
    ASSERT_EQ(domain_of_length(253).size(), 253u);
    EXPECT_TRUE(validate_hostname_syntax(domain_of_length(253)));
    EXPECT_FALSE(validate_hostname_syntax(domain_of_length(254)));
    EXPECT_TRUE(validate_hostname_syntax(repeat('a', 63)));
    EXPECT_FALSE(validate_hostname_syntax(repeat('a', 64)));
}

TEST(ValidateHostnameSyntax, FailsWithBareCode) {
    // The underscore is the only offence here: it is neither a letter, a digit, "-" nor ".".
    auto result = validate_hostname_syntax("bad_host");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "Invalid hostname");
    EXPECT_FALSE(result.error().message.has_value());
    EXPECT_TRUE(result.error().params.empty());
    EXPECT_FALSE(validate_hostname_syntax(""));
    EXPECT_TRUE(validate_hostname_syntax("localhost"));
    // Digits and dots are enough for hostname syntax, so this check cannot tell a name from an
    // IPv4 address.
    EXPECT_TRUE(validate_hostname_syntax("10.0.0.1"));
}

TEST(ValidateIpAddress, AcceptsOnlyWholeAddresses) {
    const std::pair<std::string, bool> cases[] = {
        {"192.168.1.10", true},
        {"255.255.255.255", true},
        {"0.0.0.0", true},
        {"256.0.0.1", false},
        {"01.2.3.4", false},
        {"1.2.3", false},
        {"1.2.3.4.5", false},
        {"1.2.3.4 ", false},
        {"1..3.4", false},
        {"1.2.3.1000", false},
        {"::", true},
        {"::1", true},
        {"fe80::1", true},
        {"2001:db8:0:0:0:0:2:1", true},
        {"2001:DB8::ff00:42:8329", true},
        {"::ffff:192.0.2.128", true},
        {"64:ff9b::192.0.2.33", true},
        {"1:2:3:4:5:6:192.0.2.1", true},
        {"1:2:3:4:5:6:7:8", true},
        {"1:2:3:4:5:6:7::", true},
        {"1:2:3:4:5:6:7:8:9", false},
        {"1:2:3:4:5:6:7", false},
        {"1:2:3:4:5:6:7::8", false},
        {"1::2::3", false},
        {":1::2", false},
        {"12345::1", false},
        {"g::1", false},
        {"1.2.3.4::", false},
        {"::ffff:192.0.2.01", false},
        {"", false},
    };
    for (const auto& [text, valid] : cases) {
        SCOPED_TRACE("address: " + text);
        auto result = validate_ip_address(text);
        EXPECT_EQ(result.has_value(), valid);
        // error() may only be read when the result holds no value.
        if (!result) {
            EXPECT_EQ(result.error().code, "Invalid IP address");
            EXPECT_FALSE(result.error().message.has_value());
        }
    }
}

}  // namespace
}  // namespace installer_commons::config

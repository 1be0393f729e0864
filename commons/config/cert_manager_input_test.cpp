/*
 * Tests the cert_manager section through whole configs: small YAML snippets are read, and the
 * resulting values, error messages or written text are compared. The failure cases pin the exact
 * wording of messages, while the other tests pin defaults, key order and quoting in the output.
 * Several tests also read the written document again and expect an equal Config, which guards the
 * reader and writer against drifting apart.
 */
#include "commons/config/cert_manager_input.h"

#include <gtest/gtest.h>

#include "commons/config/config_test_support.h"

namespace installer_commons::config {
namespace {

using namespace test_support;

// Returns a reference into `config`, so the argument must be a named object that outlives it. A
// section that is absent or of another kind throws and fails the test.
const Dns01& dns01(const Config& config) { return std::get<Dns01>(config.cert_manager.value().issuer); }

// The messages show which check wins. `{email: e}` lacks a type, so nothing else is looked at, and
// a type given twice is refused before its value matters. Unquoted 12345, 1.5 and true are refused
// as strings because the section is read strictly. In the last case both route53 entries are null,
// yet the repeated key is still an error.
TEST(CertManagerInput, ReadFailures) {
    struct Case {
        std::string section;
        std::string message;
    };
    const Case cases[] = {
        {"cert_manager: x\n", "invalid type: string \"x\", expected struct CertManagerInput"},
        {"cert_manager: [x]\n", "invalid type: sequence, expected struct CertManagerInput"},
        {"cert_manager: {}\n", "missing field `type`"},
        {"cert_manager: {email: e}\n", "missing field `type`"},
        {"cert_manager: {type: http01, type: http01, email: e}\n", "duplicate field `type`"},
        {"cert_manager: {type: DNS01}\n", "unknown variant `DNS01`, expected one of `manual`, `http01`, `dns01`"},
        {"cert_manager: {type: letsencrypt}\n",
         "unknown variant `letsencrypt`, expected one of `manual`, `http01`, `dns01`"},
        {"cert_manager: {type: 5}\n", "invalid type: integer `5`, expected variant identifier"},
        {"cert_manager: {type: manual, key_path: k}\n", "missing field `cert_path`"},
        {"cert_manager: {type: manual, cert_path: c}\n", "missing field `key_path`"},
        {"cert_manager: {type: manual, cert_path: c, cert_path: d, key_path: k}\n", "duplicate field `cert_path`"},
        {"cert_manager: {type: http01}\n", "missing field `email`"},
        {"cert_manager:\n  type: http01\n  email:\n", "invalid type: unit value, expected a string"},
        {"cert_manager: {type: http01, email: true}\n", "invalid type: boolean `true`, expected a string"},
        {"cert_manager:\n  type: dns01\n  secret_name: s\n  email: e\n  credentials: {api-token: t}\n",
         "missing field `provider`"},
        {"cert_manager: {type: dns01, provider: gcp}\n",
         "unknown variant `gcp`, expected one of `cloudflare`, `route53`, `digitalocean`, `hetzner`, `rfc2136`"},
        {"cert_manager: {type: dns01, provider: cloudflare, secret_name: 12345}\n",
         "invalid type: integer `12345`, expected a string"},
        {"cert_manager: {type: dns01, provider: cloudflare, email: 1.5}\n",
         "invalid type: floating point `1.5`, expected a string"},
        {"cert_manager: {type: dns01, provider: cloudflare, credentials: {api-token: 123456}}\n",
         "invalid type: integer `123456`, expected a string"},
        {"cert_manager:\n  type: dns01\n  provider: cloudflare\n  credentials:\n",
         "invalid type: unit value, expected a map"},
        {"cert_manager: {type: dns01, provider: cloudflare, credentials: [a]}\n",
         "invalid type: sequence, expected a map"},
        {"cert_manager:\n  type: dns01\n  provider: cloudflare\n  resolver:\n",
         "invalid type: unit value, expected struct Dns01Resolver"},
        {"cert_manager: {type: dns01, provider: route53, resolver: {route53: {hostedZoneID: z}}}\n",
         "missing field `region`"},
        {"cert_manager: {type: dns01, provider: route53, resolver: {route53: []}}\n",
         "invalid type: sequence, expected struct Route53Resolver"},
        {"cert_manager: {type: dns01, provider: rfc2136, resolver: {rfc2136: {nameserver: n, tsigKeyName: k}}}\n",
         "missing field `tsigAlgorithm`"},
        {"cert_manager: {type: dns01, provider: rfc2136, resolver: {rfc2136: x}}\n",
         "invalid type: string \"x\", expected struct Rfc2136Resolver"},
        {"cert_manager: {type: dns01, provider: rfc2136, resolver: {route53: ~, route53: ~}}\n",
         "duplicate field `route53`"},
    };
    // EXPECT lets the loop go on after a mismatch, and the section is printed to tell which case
    // failed.
    for (const Case& c : cases) EXPECT_EQ(read_message(c.section), c.message) << c.section;
}

// A key without a value and an explicit null both leave the optional empty, and writing turns
// either into an explicit null.
TEST(CertManagerInput, AbsentOrNullIsNoInput) {
    for (const char* section : {"", "cert_manager:\n", "cert_manager: null\n"}) {
        Config config = read_section(section);
        EXPECT_FALSE(config.cert_manager) << section;
        // The leading newline ties the match to the start of a line, so a nested key of the same
        // name would not satisfy it.
        EXPECT_NE(write_document(config).find("\ncert_manager: null\n"), std::string::npos);
    }
}

// The input puts `provider` before `type`, showing that the tag may stand anywhere in the mapping.
// The output still begins with `type`.
TEST(CertManagerInput, Dns01DefaultsAreWrittenWithAllFiveKeys) {
    Config config = read_section("cert_manager: {provider: cloudflare, type: dns01}\n");
    EXPECT_EQ(dns01(config), (Dns01{"cluster-issuer-dns01", Dns01Provider::cloudflare, "", {}, {}}));
    const std::string text = write_document(config);
    // The expected text runs on to `platform_core`, the next section, so an extra key at the end
    // of this one would be noticed.
    EXPECT_EQ(written_from(text, "cert_manager"),
              "cert_manager:\n"
              "  type: dns01\n"
              "  secret_name: cluster-issuer-dns01\n"
              "  provider: cloudflare\n"
              "  email: ''\n"
              "  credentials: {}\n"
              "  resolver: {}\n"
              "platform_core: null\n");
    // Reading back works only because the empty credentials and resolver are written as `{}`; null
    // would be refused for both.
    EXPECT_EQ(read_document(text), config);
}

// Both resolvers are given beside a cloudflare provider, which neither of them matches, and both
// are kept.
TEST(CertManagerInput, Dns01CredentialsAndResolvers) {
    Config config = read_section(
        "cert_manager:\n"
        "  type: dns01\n"
        "  provider: cloudflare\n"
        "  email: ops@example.com\n"
        "  credentials:\n"
        "    zeta: '123456'\n"
        "    alpha: first\n"
        "    alpha: second\n"
        "  resolver:\n"
        "    route53: {region: eu-west-1}\n"
        "    rfc2136: {nameserver: 'ns:53', tsigKeyName: key, tsigAlgorithm: hmac-sha256}\n");
    const Dns01& input = dns01(config);
    // The second `alpha` replaces the first, whereas a repeated field of a record is an error.
    // `zeta` is quoted in the input, so its digits are read as text.
    EXPECT_EQ(input.credentials, (std::map<std::string, base::SecretText>{{"alpha", base::SecretText("second")},
                                                                          {"zeta", base::SecretText("123456")}}));
    EXPECT_EQ(input.resolver.route53, (Route53Resolver{"eu-west-1", ""}));
    EXPECT_EQ(input.resolver.rfc2136, (Rfc2136Resolver{"ns:53", "key", "hmac-sha256"}));
    const std::string text = write_document(config);
    // `alpha` now precedes `zeta`, the reverse of the input. '123456' stays quoted, since without
    // quotes the strict reader would see an integer, but ns:53 needs none. The absent zone id
    // appears as an empty text.
    EXPECT_EQ(written_from(text, "cert_manager"),
              "cert_manager:\n"
              "  type: dns01\n"
              "  secret_name: cluster-issuer-dns01\n"
              "  provider: cloudflare\n"
              "  email: ops@example.com\n"
              "  credentials:\n"
              "    alpha: second\n"
              "    zeta: '123456'\n"
              "  resolver:\n"
              "    route53:\n"
              "      region: eu-west-1\n"
              "      hostedZoneID: ''\n"
              "    rfc2136:\n"
              "      nameserver: ns:53\n"
              "      tsigKeyName: key\n"
              "      tsigAlgorithm: hmac-sha256\n"
              "platform_core: null\n");
    // Holds for the zone id too, because absent and empty both read as an empty string.
    EXPECT_EQ(read_document(text), config);
}

TEST(CertManagerInput, OtherKindsIgnoreKeysThatAreNotTheirs) {
    // The foreign keys are dropped on reading, so the written section below has only `type` and
    // `email` left.
    Config http01 = read_section(
        "cert_manager: {email: a@example.com, provider: cloudflare, credentials: {k: v}, secret_name: s, type: http01}\n");
    EXPECT_EQ(http01.cert_manager->issuer, CertManagerIssuer(Http01{"a@example.com"}));
    EXPECT_EQ(written_from(write_document(http01), "cert_manager"),
              "cert_manager:\n  type: http01\n  email: a@example.com\nplatform_core: null\n");

    // The YAML text holds single backslashes, as the doubled ones are C++ escapes, and single
    // quotes keep YAML from interpreting them.
    Config manual =
        read_section("cert_manager: {type: manual, cert_path: 'C:\\certs\\tls.crt', key_path: ~/tls.key}\n");
    // The tilde is still there: reading stores the path as given, and expansion happens only in
    // cert_file and key_file.
    EXPECT_EQ(manual.cert_manager->issuer, CertManagerIssuer(Manual{"C:\\certs\\tls.crt", "~/tls.key"}));
    EXPECT_EQ(
        written_from(write_document(manual), "cert_manager"),
        "cert_manager:\n  type: manual\n  cert_path: C:\\certs\\tls.crt\n  key_path: ~/tls.key\nplatform_core: null\n");
    EXPECT_EQ(read_document(write_document(manual)), manual);
}

}  // namespace
}  // namespace installer_commons::config

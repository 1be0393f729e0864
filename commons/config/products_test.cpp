/*
 * Checks the products section by reading small documents and comparing both the values and the
 * exact text written back. It covers the error messages, the accepted spellings of identifiers,
 * and the free-form value that passes through JSON. The last test reads one document with many
 * sections filled and checks the round trip together with which passwords reach the written text.
 */
#include "commons/config/products.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/config/config_test_support.h"

namespace installer_commons::config {
namespace {

using namespace test_support;

// The single form that the different spellings in the identifier test must come out as.
constexpr const char* id = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(Products, ReadFailures) {
    struct Case {
        std::string section;
        std::string message;
    };
    // The first bad identifier has 11 digits in its last group instead of 12, and the second ends
    // in `g`, which is no hexadecimal digit. The number 99999999999999999999 exceeds the largest
    // unsigned 64-bit integer, about 1.8e19, and is refused instead of being rounded to a floating
    // point number. A custom tag has no JSON counterpart, so it fails too.
    const Case cases[] = {
        {"products: 5\n", "invalid type: integer `5`, expected struct BundleInput"},
        {"products: {bundles_to_install: [], bundles_to_install: []}\n", "duplicate field `bundles_to_install`"},
        {"products: {values: 1, values: 2}\n", "duplicate field `values`"},
        {"products: {bundles_to_install: x}\n", "invalid type: string \"x\", expected a sequence"},
        {"products: {bundles_to_install: [{id: x}]}\n", "invalid type: map, expected a formatted UUID string"},
        {"products: {bundles_to_install: [67e55044-10b1-426f-9247-bb680e5fe0c]}\n", "UUID parsing failed: "},
        {"products: {bundles_to_install: [67e55044-10b1-426f-9247-bb680e5fe0cg]}\n", "UUID parsing failed: "},
        {"products: {values: {a: 99999999999999999999}}\n", "JSON number out of range"},
        {"products: {values: !custom x}\n", "invalid type: enum, expected any valid JSON value"},
    };
    for (const Case& c : cases) {
        const std::string message = read_message(c.section);
        // An expected message ending in a colon and a space is only a prefix, leaving the UUID
        // parser's own detail unchecked; the others must match in full.
        if (c.message.ends_with(": ")) EXPECT_TRUE(message.starts_with(c.message)) << c.section << message;
        else EXPECT_EQ(message, c.message) << c.section;
    }
}

// As with the other optional sections, a missing key, a bare key and a null leave the section
// unset and are written as null.
TEST(Products, AbsentNullAndEmpty) {
    for (const char* section : {"", "products:\n", "products: ~\n"}) {
        Config config = read_section(section);
        EXPECT_FALSE(config.products) << section;
        EXPECT_NE(write_document(config).find("\nproducts: null\n"), std::string::npos);
    }
    // The only key here, `bundles`, is not a field of the section. It is ignored without an error,
    // so the section is present but its members keep their defaults.
    Config empty = read_section("products: {bundles: [67e55044-10b1-426f-9247-bb680e5fe0c8]}\n");
    ASSERT_TRUE(empty.products);
    EXPECT_TRUE(empty.products->bundles_to_install.empty());
    EXPECT_TRUE(empty.products->values.get().is_null());
    // The text compared runs from the section to the end of the document, which is why the
    // sections after it appear in the expected string.
    EXPECT_EQ(written_from(write_document(empty), "products"),
              "products:\n  bundles_to_install: []\n  values: null\ncert_manager: null\nplatform_core: null\n");
}

// Upper case, braces, no hyphens and the URN prefix are four spellings of one identifier. All four
// entries must remain, since the list keeps repeats.
TEST(Products, IdentifiersInEveryFormAreWrittenHyphenatedInLowerCase) {
    Config config = read_section(
        "products:\n"
        "  bundles_to_install:\n"
        "  - 67E55044-10B1-426F-9247-BB680E5FE0C8\n"
        "  - '{67e55044-10b1-426f-9247-bb680e5fe0c8}'\n"
        "  - 67e5504410b1426f9247bb680e5fe0c8\n"
        "  - urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8\n");
    // Must stop the test on failure: with an empty list the loop below would pass without checking
    // anything.
    ASSERT_EQ(config.products->bundles_to_install.size(), 4u);
    for (const auto& bundle : config.products->bundles_to_install) EXPECT_EQ(bundle.to_string(), id);
    const std::string text = write_document(config);
    EXPECT_EQ(written_from(text, "products"),
              "products:\n"
              "  bundles_to_install:\n"
              "  - 67e55044-10b1-426f-9247-bb680e5fe0c8\n"
              "  - 67e55044-10b1-426f-9247-bb680e5fe0c8\n"
              "  - 67e55044-10b1-426f-9247-bb680e5fe0c8\n"
              "  - 67e55044-10b1-426f-9247-bb680e5fe0c8\n"
              "  values: null\n"
              "cert_manager: null\n"
              "platform_core: null\n");
    EXPECT_EQ(read_document(text), config);
}

// Inside the free-form value a repeated key is no error: the later one replaces the earlier, so
// `alpha` becomes `again`. This differs from the section's own fields, where a repeat fails.
TEST(Products, ValuesAreAJsonValueWithSortedKeys) {
    Config config = read_section(
        "products:\n"
        "  values:\n"
        "    zeta: {b: 1, a: [true, ~, 1.5, '1.5', -3, .inf]}\n"
        "    alpha: text\n"
        "    alpha: again\n");
    // The keys come out sorted, `alpha` before `zeta` and `a` before `b`, while the array keeps
    // its order. The quoted '1.5' stays a string beside the number 1.5, and `.inf` becomes null
    // because JSON has no infinity.
    EXPECT_EQ(config.products->values.get().dump(),
              R"({"alpha":"again","zeta":{"a":[true,null,1.5,"1.5",-3,null],"b":1}})");
    const std::string text = write_document(config);
    // The string '1.5' is quoted again on writing, otherwise it would be read back as a number.
    EXPECT_EQ(written_from(text, "products"),
              "products:\n"
              "  bundles_to_install: []\n"
              "  values:\n"
              "    alpha: again\n"
              "    zeta:\n"
              "      a:\n"
              "      - true\n"
              "      - null\n"
              "      - 1.5\n"
              "      - '1.5'\n"
              "      - -3\n"
              "      - null\n"
              "      b: 1\n"
              "cert_manager: null\n"
              "platform_core: null\n");
    EXPECT_EQ(read_document(text), config);

    // The value need not be a mapping: a plain string, a list and a string of digits must survive
    // the round trip as well.
    for (const char* values : {"plain text", "[1, two]", "'0123'"}) {
        Config other = read_section(std::string("products: {values: ") + values + "}\n");
        EXPECT_EQ(read_document(write_document(other)), other) << values;
    }
}

// Passwords that come from the environment must stay out of the written document, while those
// given in the document itself are written back in clear.
TEST(ConfigDocument, EverySectionRoundTripsAndNoPasswordIsWritten) {
    // Distinct, recognisable values, so that a plain text search of the output can tell where a
    // password came from.
    const base::Environment environment{{"VIRTUOZZO_PASSWORD", "cloud-pw-1"},
                                        {"INSTALLER_HARBOR_PASSWORD", "registry-pw-2"}};
    // Both flow and block style, custom tags and nested values are mixed here on purpose of
    // coverage; neither environment password occurs in this text.
    const std::string text =
        "settings:\n"
        "  name: prod\n"
        "  env: eu\n"
        "  custom_values: {a: [1, {b: !t c}]}\n"
        "  harbor: {url: r.example, username: robot}\n"
        "  ssh: {user: u, public_key: {path: ''}, private_key: {path: ~/.ssh/id}, private_key_password: pp}\n"
        "  kube_config: {name: c, server_url: s, auth_method: !ServiceAccountToken {server_url: s, token: t}}\n"
        "  global: {hostname: example.com}\n"
        "install_steps: [bundle]\n"
        "infrastructure:\n"
        "  type: full_install\n"
        "  vm_config: {master_count: 1, worker_count: 0}\n"
        "  provider_credentials:\n"
        "    provider: openstack\n"
        "    auth_url: https://id\n"
        "    username: op\n"
        "    domain_name: Default\n"
        "    tenant_name: t\n"
        "    network_name: n\n"
        "    network_uuid: 6ba7b810-9dad-11d1-80b4-00c04fd430c8\n"
        "    image_uuid: 6ba7b811-9dad-11d1-80b4-00c04fd430c8\n"
        "products: {bundles_to_install: [67e55044-10b1-426f-9247-bb680e5fe0c8], values: {k: v}}\n"
        "cert_manager: {type: dns01, provider: route53, credentials: {access-key-id: a, secret-access-key: s},"
        " resolver: {route53: {region: r, hostedZoneID: z}}}\n"
        "platform_core:\n"
        "  smtpClient: {host: smtp.example.com, port: 25, password: smtp-pw}\n"
        "  admin_user: {username: admin, first_name: A, last_name: B, email: a@example.com}\n";
    Config config = read_document(text, environment);
    // Shows that the password did reach the configuration from the environment; without this the
    // searches below could pass for the wrong reason.
    ASSERT_EQ(std::get<FullInstall>(*config.infrastructure).provider_credentials.virtuozzo.password.expose(),
              "cloud-pw-1");
    const std::string written = write_document(config);
    EXPECT_EQ(written.find("cloud-pw-1"), std::string::npos);
    EXPECT_EQ(written.find("registry-pw-2"), std::string::npos);
    EXPECT_NE(written.find("smtp-pw"), std::string::npos);
    EXPECT_NE(written.find("private_key_password: pp"), std::string::npos);
    // The same environment is needed again, because the written text lacks the provider password
    // and the comparison includes it.
    EXPECT_EQ(read_document(written, environment), config);
    // Writing must settle after one pass: reading the output and writing it again gives the same
    // text, byte for byte.
    EXPECT_EQ(write_document(read_document(written, environment)), written);
}

}  // namespace
}  // namespace installer_commons::config

/*
 * Checks the platform core section through whole documents: text is read into a Config, the
 * section is compared as a struct, and the written text is compared literally. Failing input is
 * covered by a table of sections with their exact error messages. The other tests cover the
 * difference between an absent and an empty section, the defaults of the mail server, and strings
 * that look like other YAML types. Reading the written text back must give an equal Config
 * wherever a test makes the round trip.
 */
#include "commons/config/platform_core.h"

#include <gtest/gtest.h>

#include "commons/config/config_test_support.h"

namespace installer_commons::config {
namespace {

using namespace test_support;

// The messages are compared in full, so a change of wording in the reader, or of a type name it
// quotes, shows up here.
TEST(PlatformCore, ReadFailures) {
    struct Case {
        std::string section;
        std::string message;
    };
    // Both spellings of the mail server key fill one field, so giving the two together, or one of
    // them twice, is reported under `smtpClient`. A null still counts as given: `admin_user: ~`
    // twice is a duplicate. Port 70000 is an integer above 65535 and fails as a value, while -1
    // fails as a type. An empty `admin_user` reports `username`, the first of its missing fields.
    const Case cases[] = {
        {"platform_core: 5\n", "invalid type: integer `5`, expected struct PlatformCoreApplicationValues"},
        {"platform_core: {smtpClient: {}, smtp_client: {}}\n", "duplicate field `smtpClient`"},
        {"platform_core: {smtp_client: {}, smtp_client: {}}\n", "duplicate field `smtpClient`"},
        {"platform_core: {admin_user: ~, admin_user: ~}\n", "duplicate field `admin_user`"},
        {"platform_core: {smtpClient: [x]}\n", "invalid type: sequence, expected struct SmtpClientValues"},
        {"platform_core: {admin_user: x}\n", "invalid type: string \"x\", expected struct AdminUserValues"},
        {"platform_core: {smtpClient: {port: 70000}}\n", "invalid value: integer `70000`, expected u16"},
        {"platform_core: {smtpClient: {port: -1}}\n", "invalid type: integer `-1`, expected u16"},
        {"platform_core: {smtpClient: {port: '25'}}\n", "invalid type: string \"25\", expected u16"},
        {"platform_core: {smtpClient: {port: 2.5}}\n", "invalid type: floating point `2.5`, expected u16"},
        {"platform_core: {smtpClient: {useSsl: 'true'}}\n", "invalid type: string \"true\", expected a boolean"},
        {"platform_core: {smtpClient: {useSsl: yes}}\n", "invalid type: string \"yes\", expected a boolean"},
        {"platform_core: {smtpClient: {host: a, host: b}}\n", "duplicate field `host`"},
        {"platform_core: {smtpClient: {host: [a]}}\n", "invalid type: sequence, expected a string"},
        {"platform_core: {admin_user: {username: u, first_name: f, email: e}}\n", "missing field `last_name`"},
        {"platform_core: {admin_user: {}}\n", "missing field `username`"},
        {"platform_core:\n  admin_user:\n    username: u\n    first_name: f\n    last_name: l\n",
         "missing field `email`"},
    };
    for (const Case& c : cases) EXPECT_EQ(read_message(c.section), c.message) << c.section;
}

// An absent section and an empty one must stay distinct: the first leaves the optional unset, the
// second sets it with both members unset.
TEST(PlatformCore, AbsentNullAndEmpty) {
    // No key, a key without a value and an explicit null must all read the same.
    for (const char* section : {"", "platform_core:\n", "platform_core: ~\n"}) {
        Config config = read_section(section);
        EXPECT_FALSE(config.platform_core) << section;
        // The leading newline ties the match to a whole line, and matching at the end also
        // requires the section to be the document's last.
        EXPECT_TRUE(write_document(config).ends_with("\nplatform_core: null\n"));
    }
    Config empty = read_section("platform_core: {}\n");
    EXPECT_EQ(empty.platform_core, PlatformCoreApplicationValues{});
    // Unset members are written as explicit nulls instead of being left out.
    EXPECT_EQ(written_from(write_document(empty), "platform_core"),
              "platform_core:\n  smtpClient: null\n  admin_user: null\n");
}

// The older key `smtp_client` is accepted on reading, but the section is written back under
// `smtpClient`, with each default spelled out.
TEST(PlatformCore, MailServerDefaultsAndTheOlderKey) {
    Config config = read_section("platform_core:\n  smtp_client:\n    host: smtp.example.com\n");
    SmtpClientValues expected;
    expected.host = "smtp.example.com";
    EXPECT_EQ(config.platform_core->smtp_client, expected);
    EXPECT_EQ(expected.port, 587);
    EXPECT_FALSE(expected.use_ssl);
    const std::string text = write_document(config);
    EXPECT_EQ(written_from(text, "platform_core"),
              "platform_core:\n"
              "  smtpClient:\n"
              "    existingSecret: ''\n"
              "    host: smtp.example.com\n"
              "    port: 587\n"
              "    from: ''\n"
              "    username: ''\n"
              "    password: ''\n"
              "    useSsl: false\n"
              "  admin_user: null\n");
    // The second read goes through the newer key, so equality shows that both spellings lead to
    // the same value.
    EXPECT_EQ(read_document(text), config);
}

TEST(PlatformCore, ValuesAsGiven) {
    // Plain scalars that YAML could take for null or a number are given to string fields here:
    // `~`, `Null` and `0123`. They must arrive as the characters typed, so the user name keeps its
    // leading zero.
    Config config = read_section(
        "platform_core:\n"
        "  smtpClient: {port: 465, useSsl: true, password: ~, username: 0123, existingSecret: s}\n"
        "  admin_user: {username: admin, first_name: Ada, last_name: Null, email: ada@example.com}\n");
    const SmtpClientValues& smtp = *config.platform_core->smtp_client;
    EXPECT_EQ(smtp.port, 465);
    EXPECT_TRUE(smtp.use_ssl);
    EXPECT_EQ(smtp.password.expose(), "~");
    EXPECT_EQ(smtp.username, "0123");
    EXPECT_EQ(config.platform_core->admin_user, (AdminUserValues{"admin", "Ada", "Null", "ada@example.com"}));
    const std::string text = write_document(config);
    // The quotes matter: without them other YAML readers would take `~` and `Null` for nulls.
    EXPECT_NE(text.find("    password: '~'\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    last_name: 'Null'\n"), std::string::npos) << text;
    EXPECT_EQ(read_document(text), config);

    // Port 0 is accepted, as the reader checks only that the number fits 16 bits.
    EXPECT_EQ(read_section("platform_core: {smtpClient: {port: 0}}\n").platform_core->smtp_client->port, 0);
}

}  // namespace
}  // namespace installer_commons::config

// The two validation commands that read a document: what reaches the rule,
// when no rule runs, and the exact report; the SMTP rule's live check against
// a real server on loopback.

#include "commons/engine/commands/validation_commands.h"

#include <gtest/gtest.h>

#include "commons/base/files.h"
#include "commons/config/config_test_support.h"
#include "tests/support/smtp_server_fixture.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::commands {
namespace {

using config::test_support::ScopedEnv;
using installer_tests::SmtpServerFixture;
using installer_tests::SmtpServerMode;
using nlohmann::json;

// The answer as the page sees it: null, or the rejection's JSON.
json answer_of(const ValidationAnswer& answer) { return answer ? json(nullptr) : answer.error(); }

// The report for one field with one issue. The message is JSON rather than text so that null can
// be expected too, and the params default to an empty object because a report never leaves them
// out.
json one_issue(std::string field, std::string code, json message, json params = json::object()) {
    return {{std::move(field), json::array({{{"code", code}, {"message", message}, {"params", params}}})}};
}

// Every case must be settled before a connection is tried, so the default probe options are enough
// and no server is started.
TEST(ValidateSmtpClientValues, FieldChecksAndUnreadableSettingsWithoutTheNetwork) {
    struct Case {
        json smtp_client;
        json answer;
    };
    // The first case breaks three fields at once and expects all three in one report, so the form
    // check does not stop at the first problem. The last three do not read at all: the wrong type
    // for the whole value, null, and a port given as text, which is refused rather than converted.
    const std::vector<Case> cases = {
        {{{"host", "bad host"}, {"port", 0}, {"from", "nobody"}},
         {{"from",
           json::array(
               {{{"code", "email"}, {"message", "Must be a valid email address"}, {"params", {{"value", "nobody"}}}}})},
          {"host", json::array({{{"code", "Invalid hostname"},
                                 {"message", "Must be a valid hostname"},
                                 {"params", {{"value", "bad host"}}}}})},
          {"port", json::array({{{"code", "range"},
                                 {"message", "Port must be between 1 and 65535"},
                                 {"params", {{"max", 65535}, {"min", 1}, {"value", 0}}}}})}}},
        // Settings held by an existing secret are not tried: this host has no
        // server and the name does not resolve.
        {{{"existingSecret", "mail"}, {"host", "mail.invalid"}, {"port", 25}, {"from", "a@example.test"}}, nullptr},
        {42, one_issue("schema", "invalid", "invalid type: integer `42`, expected struct SmtpClientValues")},
        {nullptr, one_issue("schema", "invalid", "invalid type: null, expected struct SmtpClientValues")},
        {{{"port", "25"}}, one_issue("schema", "invalid", "invalid type: string \"25\", expected u16")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(answer_of(validate_smtp_client_values(c.smtp_client)), c.answer) << c.smtp_client.dump();
    }
}

// Runs the SMTP rule against a fixture server. Each test starts its own, so the credentials and
// the port of one test do not reach another.
class SmtpLiveCheck : public ::testing::Test {
protected:
    // Throws instead of asserting because a fatal gtest assertion needs a function that returns
    // void; gtest reports the exception as a failure of the test. The fixture's password is the
    // same for all servers, and a server started without a user expects no login.
    static SmtpServerFixture start(SmtpServerMode mode, std::optional<std::string> user = std::nullopt) {
        auto server = SmtpServerFixture::start({mode, std::move(user), "s3cret-Pass"});
        if (!server) throw std::runtime_error(server.error().report_text());
        return std::move(*server);
    }
    // Takes the port from the running server. The username and password are sent as empty strings,
    // not left out, when the caller gives none.
    static json settings(const SmtpServerFixture& server, std::string_view user = {}, std::string_view password = {}) {
        return {{"host", "localhost"},           {"port", server.port()}, {"from", "noreply@localhost"},
                {"username", std::string(user)}, {"password", password},  {"useSsl", false}};
    }
    // Adds the fixture's own CA to the trusted ones, which the STARTTLS tests need for the
    // server's certificate to verify.
    static checks::SmtpProbeOptions trusting(const SmtpServerFixture& server) {
        checks::SmtpProbeOptions options;
        options.extra_trusted_ca_pem = server.ca_pem();
        return options;
    }
};

// Covers both ways to pass: a plain server with empty credentials and default options, then a
// STARTTLS server with the right login and its CA trusted.
TEST_F(SmtpLiveCheck, AServerThatAnswersAndTakesTheCredentialsPasses) {
    auto open_server = start(SmtpServerMode::plain);
    EXPECT_EQ(answer_of(validate_smtp_client_values(settings(open_server))), nullptr);

    auto server = start(SmtpServerMode::starttls, "mailer");
    EXPECT_EQ(answer_of(validate_smtp_client_values(settings(server, "mailer", "s3cret-Pass"), trusting(server))),
              nullptr);
    // A null answer alone would not show that a login took place. The server's own record does:
    // exactly one attempt, accepted, and made after the switch to TLS.
    ASSERT_EQ(server.auth_events().size(), 1u);
    EXPECT_TRUE(server.auth_events()[0].ok);
    EXPECT_TRUE(server.auth_events()[0].tls);
}

// Neither failure belongs to a single field, so both are filed under "__all__" with the same code,
// and only the message tells them apart.
TEST_F(SmtpLiveCheck, RefusedCredentialsAndAClosedPortGoUnderAllFields) {
    auto server = start(SmtpServerMode::starttls, "mailer");
    auto refused = answer_of(validate_smtp_client_values(settings(server, "mailer", "wrong"), trusting(server)));
    ASSERT_TRUE(refused.contains("__all__")) << refused.dump();
    // No field may be blamed alongside the general entry.
    EXPECT_EQ(refused.size(), 1u);
    const json& issue = refused["__all__"].at(0);
    EXPECT_EQ(issue["code"], "smtp_credentials");
    EXPECT_TRUE(issue["message"].get<std::string>().starts_with("SMTP credential check failed: ")) << issue.dump();
    EXPECT_EQ(issue["params"], json::object());

    // The port is noted while the server still runs and used after it stops, which gives a
    // loopback port where nothing is expected to listen.
    const std::uint16_t closed = server.port();
    server.stop();
    auto unreachable = answer_of(validate_smtp_client_values(
        {{"host", "127.0.0.1"}, {"port", closed}, {"from", "noreply@localhost"}}, trusting(server)));
    ASSERT_TRUE(unreachable.contains("__all__")) << unreachable.dump();
    EXPECT_EQ(unreachable["__all__"].at(0)["code"], "smtp_credentials") << unreachable.dump();
}

// Builds small configuration documents and runs the certificate command on them with an empty
// environment record, so no variable of the test process is passed in through it.
class ValidateCertManagerData : public ::testing::Test {
protected:
    // A null section is left out of the document altogether, so document(nullptr) tests an absent
    // cert_manager key rather than a key holding null.
    json document(json cert_manager) const {
        json config = {{"settings", {{"name", "n"}, {"env", "e"}, {"global", {{"hostname", "apps.example.test"}}}}}};
        if (!cert_manager.is_null()) config["cert_manager"] = std::move(cert_manager);
        return config;
    }
    json answer(const json& config) const {
        // The host key policy is placed in the test's temporary folder, which keeps it apart from
        // the state of the user running the tests.
        checks::Http01Environment environment;
        environment.host_key_policy = remote::ssh::HostKeyPolicy::in_state_dir(home_.path());
        return answer_of(validate_cert_manager_data(config, environment, base::Environment{}));
    }

    // Calling value() on a failed creation throws, so a test cannot go on without its folder.
    base::TempDir home_ = base::TempDir::create("cert-manager-home-").value();
};

// With "settings": 5 the document would not read, so a null answer proves that the flag is looked
// at first. The text "true", false, null and the number 1 all fall through to the reader, which
// then misses the settings.
TEST_F(ValidateCertManagerData, TheMockFlagOnlyAsTheBooleanTrueSkipsEverything) {
    EXPECT_EQ(answer({{"autoFilledWithMockData", true}, {"settings", 5}}), nullptr);
    EXPECT_EQ(answer({{"autoFilledWithMockData", true}}), nullptr);
    const json missing_settings = one_issue("schema", "invalid", "missing field `settings`");
    for (const json& flag : {json("true"), json(false), json(nullptr), json(1)}) {
        EXPECT_EQ(answer({{"autoFilledWithMockData", flag}}), missing_settings) << flag.dump();
    }
    // An array is no object, so it cannot carry the flag and goes to the reader, which takes it as
    // a list of the struct's elements and finds 0 of 6.
    EXPECT_EQ(answer(json::array()),
              one_issue("schema", "invalid", "invalid length 0, expected struct Config with 6 elements"));
}

// Goes through the manual, HTTP-01 and DNS-01 methods in turn, with the exact report or null for
// each.
TEST_F(ValidateCertManagerData, EachMethodsReportAndNoSectionNoReport) {
    // With HOME pointing at the temporary folder, "~/missing.pem" expands to a path the test
    // knows, and the report is expected to show that full path.
    ScopedEnv home("HOME", home_.path().c_str());
    // The key file exists so that the certificate file is the only thing left to complain about.
    installer_tests::write_file(home_.path() / "tls.key", "key");
    const std::string missing_cert = (home_.path() / "missing.pem").string();

    EXPECT_EQ(answer(document(nullptr)), nullptr);
    EXPECT_EQ(answer(document({{"type", "manual"}, {"cert_path", "~/missing.pem"}, {"key_path", "~/tls.key"}})),
              one_issue("cert_path", "cert_file_missing", "Certificate file not found: " + missing_cert));
    EXPECT_EQ(answer(document({{"type", "http01"}, {"email", "ops@example.test"}})),
              one_issue("http01", "http01_validation_failed",
                        "HTTP01 validation is only supported  when VMs are only provisioned"));
    // Existing machines without SSH settings: nothing to log in with, nothing checked.
    json on_machines = document({{"type", "http01"}, {"email", "ops@example.test"}});
    on_machines["infrastructure"] = {{"type", "k8s_installation"},
                                     {"kuberenetes_cluster", {{"control_plane_nodes", {{{"hostname", "10.0.0.1"}}}}}}};
    EXPECT_EQ(answer(on_machines), nullptr);
    // An empty credentials object is refused, while the next case passes with a token of one
    // letter: null here means the form is accepted.
    EXPECT_EQ(answer(document({{"type", "dns01"}, {"provider", "cloudflare"}, {"credentials", json::object()}})),
              one_issue("credentials", "dns01_missing_credentials", "DNS01 resolver credentials are required"));
    EXPECT_EQ(answer(document({{"type", "dns01"}, {"provider", "cloudflare"}, {"credentials", {{"token", "t"}}}})),
              nullptr);
}

}  // namespace
}  // namespace installer_commons::engine::commands

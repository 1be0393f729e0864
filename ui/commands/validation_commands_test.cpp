// The four validation commands through the dispatcher: what each reads from
// the call, when it answers without a rule, and the exact answer the page
// receives.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "commons/base/files.h"
#include "commons/config/config_test_support.h"
#include "tests/support/smtp_server_fixture.h"
#include "ui/commands/command_test_fixture.h"

namespace installer_ui_lib {
namespace {

using installer_commons::config::test_support::ScopedEnv;
using nlohmann::json;
using testing::Answer;
using testing::rejected;
using testing::resolved;

// Builds the whole expected report, an object that maps one field to a one-element array: for
// "port" and "range" it is {"port": [{"code": "range", "message": ..., "params": ...}]}. Answers
// are compared exactly, so an issue without parameters still needs the empty params object that
// the default supplies.
json one_issue(std::string field, std::string code, json message, json params = json::object()) {
    return {{std::move(field), json::array({{{"code", code}, {"message", message}, {"params", params}}})}};
}

// An argument that cannot be read is rejected with this plain string, while a failed rule is
// rejected with a report object, so the table can tell the two kinds of refusal apart.
std::string argument_error(std::string_view key, std::string_view command, std::string_view reason) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

class ValidationCommands : public testing::CommandTest {
protected:
    // Serves as both the HOME in the application's environment record and the process's HOME, so
    // neither lookup reaches the real home of whoever runs the tests.
    installer_commons::base::TempDir home_ = installer_commons::base::TempDir::create("validation-home-").value();
};

TEST_F(ValidationCommands, EachCommandsAnswerForItsArguments) {
    // The program's record names the state directory; the key paths' "~" is
    // the process's home.
    test_app.app.manage(installer_commons::base::Environment{{"HOME", home_.path().string()}});
    // Has to be set before the loop below runs: the expected message for "~/missing_key" spells
    // out the path under home_, while its "value" parameter keeps the "~" as it was sent.
    ScopedEnv home("HOME", home_.path().c_str());
    const std::string key_command = "validate_ssh_private_key_path";
    const std::string domain_command = "validate_deployment_domain";
    const std::string smtp_command = "validate_smtp_client_values";
    const std::string cert_command = "validate_cert_manager_data";
    // The number 5 is readable JSON, so it gets past the argument check and is refused by the
    // validator itself. Three rows share this answer, since a mock flag that is absent, null or
    // false leads to the same check.
    const json smtp_schema =
        one_issue("schema", "invalid", "invalid type: integer `5`, expected struct SmtpClientValues");
    struct Case {
        std::string command;
        json payload;
        Answer answer;
    };
    // An empty path is accepted but an empty domain is not. The SMTP mock flag is a separate
    // argument that skips the rules, which is why a smtpClient of 5 resolves with it. The
    // certificate command finds its flag inside the config document, and there the string "true"
    // does not count as set, so that row goes on to fail for the missing settings.
    const std::vector<Case> cases = {
        {key_command, {{"path", ""}}, resolved(nullptr)},
        {key_command,
         {{"path", "~/missing_key"}},
         rejected(one_issue("path", "path_does_not_exist",
                            "Key file not found: " + (home_.path() / "missing_key").string(),
                            {{"value", "~/missing_key"}}))},
        {key_command,
         {{"path", 5}},
         rejected(argument_error("path", key_command, "invalid type: number, expected a string"))},
        {key_command, json::object(),
         rejected(
             argument_error("path", key_command, "command validate_ssh_private_key_path missing required key path"))},

        {domain_command,
         {{"domain", ""}},
         rejected(one_issue("hostname", "domain_required", "Required", {{"value", ""}}))},
        {domain_command, {{"domain", "apps.example.com"}}, resolved(nullptr)},
        // Taken as sent: no trimming.
        {domain_command,
         {{"domain", " apps.example.com"}},
         rejected(one_issue("hostname", "domain_whitespace", "Domain cannot contain spaces",
                            {{"value", " apps.example.com"}}))},
        {domain_command,
         {{"domain", nullptr}},
         rejected(argument_error("domain", domain_command, "invalid type: null, expected a string"))},

        {smtp_command, {{"smtpClient", 5}, {"autoFilledWithMockData", true}}, resolved(nullptr)},
        {smtp_command, {{"smtpClient", 5}}, rejected(smtp_schema)},
        {smtp_command, {{"smtpClient", 5}, {"autoFilledWithMockData", nullptr}}, rejected(smtp_schema)},
        {smtp_command, {{"smtpClient", 5}, {"autoFilledWithMockData", false}}, rejected(smtp_schema)},
        {smtp_command,
         {{"smtpClient", 5}, {"autoFilledWithMockData", "true"}},
         rejected(argument_error("autoFilledWithMockData", smtp_command, "invalid type: string, expected a boolean"))},
        {smtp_command,
         {{"autoFilledWithMockData", true}},
         rejected(argument_error("smtpClient", smtp_command,
                                 "command validate_smtp_client_values missing required key smtpClient"))},
        {smtp_command,
         {{"smtpClient", {{"host", "smtp.example.com"}, {"port", 0}, {"from", "ops@example.com"}}}},
         rejected(one_issue("port", "range", "Port must be between 1 and 65535",
                            {{"max", 65535}, {"min", 1}, {"value", 0}}))},

        {cert_command, {{"config", {{"autoFilledWithMockData", true}, {"cert_manager", 1}}}}, resolved(nullptr)},
        {cert_command,
         {{"config", {{"autoFilledWithMockData", "true"}}}},
         rejected(one_issue("schema", "invalid", "missing field `settings`"))},
        {cert_command, {{"config", {{"settings", {{"name", ""}, {"env", ""}}}}}}, resolved(nullptr)},
        {cert_command,
         {{"config",
           {{"settings", {{"name", ""}, {"env", ""}}},
            {"cert_manager", {{"type", "dns01"}, {"provider", "hetzner"}}}}}},
         rejected(one_issue("credentials", "dns01_missing_credentials", "DNS01 resolver credentials are required"))},
        {cert_command, json::object(),
         rejected(
             argument_error("config", cert_command, "command validate_cert_manager_data missing required key config"))},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the printed command and payload
    // show which row failed.
    for (const auto& c : cases)
        EXPECT_EQ(invoke(c.command, c.payload), c.answer) << c.command << " " << c.payload.dump();
}

// The live check runs inside the command: a real server on loopback that
// answers is a valid setting, a port where none listens is reported.
TEST_F(ValidationCommands, TheSmtpSettingsAreTriedOnTheServer) {
    auto server = installer_tests::SmtpServerFixture::start({});
    // Stops the test here on failure, because the next lines dereference server.
    ASSERT_TRUE(server) << server.error().report_text();
    json settings = {{"host", "127.0.0.1"}, {"port", server->port()}, {"from", "installer@example.com"}};
    EXPECT_EQ(invoke("validate_smtp_client_values", {{"smtpClient", settings}}), resolved(nullptr));

    // The settings stay the same for the second call, so the stopped server is the only difference
    // between the two answers.
    server->stop();
    Answer refused = invoke("validate_smtp_client_values", {{"smtpClient", settings}});
    EXPECT_FALSE(refused.ok);
    // Asserted before indexing: on a missing key, operator[] would insert null and at(0) would
    // then throw instead of reporting the answer.
    ASSERT_TRUE(refused.value.contains("__all__")) << refused.value.dump();
    // A failed connection belongs to no single field, so it is filed under "__all__", and it
    // carries the code smtp_credentials even though no login was reached.
    EXPECT_EQ(refused.value["__all__"].at(0)["code"], "smtp_credentials") << refused.value.dump();
}

}  // namespace
}  // namespace installer_ui_lib

// The work of the status, configuration and progress commands, on real
// state directories.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commons/base/files.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/commands/config_read.h"
#include "commons/engine/commands/installation_status.h"
#include "commons/engine/commands/secret_redaction.h"
#include "commons/engine/store/file_store.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::commands {
namespace {

using nlohmann::json;

// Answers `exists` as scripted and everything else as an empty store.
class ExistsStore final : public store::StateStore {
public:
    // The scripted answer may be a value or an error, so a failing lookup can be tested without
    // damaging a real store.
    explicit ExistsStore(base::Result<bool> answer) : answer_(std::move(answer)) {}
    std::string debug() const override { return "ExistsStore"; }
    base::Status save(const store::RunView&) override { return {}; }
    base::Result<std::optional<store::Meta>> load() override { return std::nullopt; }
    base::Result<bool> exists() override { return answer_; }
    base::Status clear() override { return {}; }
    base::Status mark_completed(const store::RunView&) override { return {}; }
    base::Status mark_failed(const store::RunView&) override { return {}; }
    base::Result<std::string> deployment_id() override { return std::string("id"); }

private:
    base::Result<bool> answer_;
};

TEST(InstallationStatus, AFirstInstallationUntilARunIsStoredOrWhenTheStoreCannotTell) {
    auto dir = base::TempDir::create("installation-status-").value();
    store::FileStore store(dir.path().string());
    EXPECT_TRUE(first_time_installation(store));
    EXPECT_TRUE(installed_module_ids(store::State{}).empty());

    store::State state;
    // The ids are listed in descending order and the first in upper case, yet they must come out
    // ascending and in lower case.
    state.installed_modules = {*base::Uuid::parse("6F1C2D3E-4B5A-4C6D-8E7F-901A2B3C4D5E"),
                               *base::Uuid::parse("00000000-0000-0000-0000-0000000000a1")};
    // This save is what turns the answer: until then the fresh folder holds no run.
    ASSERT_TRUE(store.save({config::Config{}, state, {}}));
    EXPECT_FALSE(first_time_installation(store));
    EXPECT_EQ(installed_module_ids(state), (std::vector<std::string>{"00000000-0000-0000-0000-0000000000a1",
                                                                     "6f1c2d3e-4b5a-4c6d-8e7f-901a2b3c4d5e"}));

    // An error carries no value to read, so it must end up like a plain no and not like a stored
    // run.
    ExistsStore failing(base::fail("permission denied"));
    EXPECT_TRUE(first_time_installation(failing));
    ExistsStore stored(true);
    EXPECT_FALSE(first_time_installation(stored));
}

TEST(ConfigRead, WritesTheDocumentOrSaysWhyItCannot) {
    config::Config config;
    config.settings.name = "demo";
    config.settings.ssh = config::SshConfig{"root", {"/k.pub"}, {"/k"}, base::SecretText("pass phrase")};
    config.settings.harbor = config::HarborConfig{"registry.test", "robot", base::SecretText("registry secret")};
    auto text = config_json_text(config);
    ASSERT_TRUE(text.has_value()) << text.error();
    EXPECT_EQ(*text, config.serialize_json().value());
    EXPECT_TRUE(text->starts_with(R"({"settings":{"name":"demo")")) << *text;
    // The key passphrase stays readable in the text while the registry password is left out, so
    // the text still holds a secret.
    EXPECT_NE(text->find("pass phrase"), std::string::npos);
    EXPECT_EQ(text->find("registry secret"), std::string::npos);
    EXPECT_EQ(config_json_text(config), text) << "two reads give the same text";

    // The byte 0xff never occurs in UTF-8, so this path cannot be written as JSON and the writer's
    // reason follows the prefix.
    config.settings.ssh->private_key.path = "/keys/\xff";
    EXPECT_EQ(config_json_text(config).error(), "JSON error: path contains invalid UTF-8 characters");
}

// Keeps each payload and drops the event name, so a test sees what passed the redacting emitter
// and, by the count, that a refused event did not.
class Recorder final : public EventEmitter {
public:
    base::Status emit(std::string_view, std::string_view payload) override {
        payloads.emplace_back(payload);
        return {};
    }
    std::vector<std::string> payloads;
};

TEST(SecretRedaction, EverySecretOfTheConfigurationLeavesTheEventsAndAnswers) {
    // The registry password comes from the environment alone: the JSON below gives harbor only a
    // url and a user name.
    const base::Environment environment{{"INSTALLER_HARBOR_PASSWORD", "env-registry-pw"}};
    auto config = config::Config::deserialize_json(json::parse(R"({
        "settings": {"name": "n", "env": "e", "harbor": {"url": "registry.test", "username": "robot"},
                     "ssh": {"user": "root", "public_key": {"path": "/k.pub"}, "private_key": {"path": "/k"},
                             "private_key_password": "ssh-pass\"phrase"}},
        "platform_core": {"smtpClient": {"host": "mail.test", "password": "smtp-pw-123"}},
        "cert_manager": {"type": "dns01", "provider": "cloudflare", "email": "a@b.test",
                         "credentials": {"api-token": "dns-token-xyz", "short": "abc"}}})"),
                                                   environment);
    ASSERT_TRUE(config.has_value()) << config.error().text();
    auto secrets = configuration_secrets(*config, environment);
    std::vector<std::string> texts;
    for (const auto& secret : secrets) texts.emplace_back(secret.expose());
    // The secrets arrive longest first, so sorting by text keeps the comparison free of that
    // order. The credential "abc" is absent because its three characters are below the minimum of
    // four.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{"dns-token-xyz", "env-registry-pw", "smtp-pw-123", "ssh-pass\"phrase"}));

    auto recorder = std::make_shared<Recorder>();
    SecretRedactingEmitter emitter(recorder, secrets);
    // The passphrase holds a quote, which JSON writes with a backslash, so a search of the raw
    // payload would miss it; the emitter has to match the decoded string. Two tokens side by side
    // give two markers, and "abc" stays as it is.
    ASSERT_TRUE(emitter.emit("install-progress",
                             R"({"id":"k8s","name":"Step","status":"failed","error":"login with env-registry-pw )"
                             R"(and ssh-pass\"phrase failed","detail":"token=dns-token-xyzdns-token-xyz; abc"})"));
    ASSERT_EQ(recorder->payloads.size(), 1u);
    EXPECT_EQ(recorder->payloads[0],
              R"({"id":"k8s","name":"Step","status":"failed","error":"login with [redacted] and [redacted] failed",)"
              R"("detail":"token=[redacted][redacted]; abc"})");
    // A payload that does not parse cannot be searched string by string, so it is refused and the
    // recorder still holds one entry.
    EXPECT_FALSE(emitter.emit("install-progress", "not json"));
    EXPECT_EQ(recorder->payloads.size(), 1u);

    // A plain message goes through redact directly, with no JSON around it.
    EXPECT_EQ(redact("Failed to install: smtp-pw-123 refused", secrets), "Failed to install: [redacted] refused");
}

}  // namespace
}  // namespace installer_commons::engine::commands

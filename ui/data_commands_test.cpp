// The start-up data commands and the install command through the dispatcher,
// on real state directories and catalogs, without a window.

#include <gtest/gtest.h>

#include "commons/base/files.h"
#include "commons/config/config_test_support.h"
#include "commons/engine/store/file_store.h"
#include "tests/support/test_files.h"
#include "ui/app_setup.h"
#include "ui/command_dispatcher.h"
#include "ui/shell/invoker.h"
#include "ui/test_app.h"

namespace installer_ui_lib {
namespace {

namespace base = installer_commons::base;
namespace config = installer_commons::config;
namespace engine = installer_commons::engine;
using nlohmann::json;
using testing::Answer;
using testing::AnswerBox;
using testing::rejected;
using testing::resolved;

// Base writes its quantities in three notations and Apps leaves out system and resources, so one
// listing shows both the conversions and the defaults.
constexpr std::string_view catalog_text =
    "bundles:\n"
    "  - {id: 00000000-0000-0000-0000-0000000000a1, name: Base, version: '1', namespace: base, description: b,\n"
    "     system: true, resources: {cpu: 1500m, memory: 1.5Gi, storage: 2G}}\n"
    "  - {id: 00000000-0000-0000-0000-0000000000a2, name: Apps, version: '2', namespace: apps, description: a,\n"
    "     dependencies: [00000000-0000-0000-0000-0000000000a1]}\n";

// A test first prepares stored state or environment variables, then calls start(), and only then
// sends commands, because start() is what hands the environment to the application.
class DataCommands : public ::testing::Test {
protected:
    // Only the catalog is written here; the state directory is left uncreated, which is what makes
    // an untouched fixture a first installation.
    void SetUp() override { installer_tests::write_file(catalog(), catalog_text); }

    std::filesystem::path state() const { return work.path() / "state"; }
    std::filesystem::path catalog() const { return work.path() / "catalog.yaml"; }

    // Sets the application up as the program does, on the state directory.
    void start() { ASSERT_TRUE(app_setup(test_app.app, environment)); }
    // Gives the installer the commands themselves use, so a test that locks it holds them up. It
    // needs start() to have run.
    std::shared_ptr<engine::SharedInstaller> installer() { return test_app.app.state<ManagedInstaller>()->installer; }

    // Returns without waiting for the reply. The box lives on the heap so that its address stays
    // the same while the pointer is moved into a vector and the reply is still due.
    std::unique_ptr<AnswerBox> send(const std::string& name, const json& payload = json::object()) {
        auto box = std::make_unique<AnswerBox>();
        invoker.invoke(name, payload.dump(), box->sink());
        return box;
    }
    // When no reply comes, the caller gets a failed Answer saying "no answer", so the test reports
    // a mismatch instead of reading an empty optional.
    Answer answer(const std::string& name, const json& payload = json::object()) {
        auto box = send(name, payload);
        return box->wait().value_or(Answer{false, "no answer"});
    }

    // Must stay the first member: members are initialised in order of declaration, and environment
    // calls state() and catalog(), which read work.path().
    base::TempDir work = base::TempDir::create("data-commands-").value();
    base::Environment environment{{"INSTALLER_STATE_DIR", state().string()}, {"INSTALLER_BUNDLE", catalog().string()}};
    testing::TestApp test_app;
    shell::Invoker invoker{test_app.app, shell::Plugins{}, command_dispatcher};
};

TEST_F(DataCommands, AnEmptyStateDirectoryIsAFirstInstallationWithTheDefaultConfiguration) {
    start();
    EXPECT_EQ(answer("first_time_installation"), resolved(true));
    EXPECT_EQ(answer("get_installed_modules"), resolved(json::array()));
    auto config = answer("get_config");
    ASSERT_TRUE(config.ok) << config.value;
    // Compared as parsed JSON, so key order plays no part here; the stored-run test checks the raw
    // text.
    EXPECT_EQ(config.value, json::parse(config::Config{}.serialize_json().value()));
}

TEST_F(DataCommands, AStoredRunIsAnsweredFromTheInstaller) {
    config::Config stored;
    stored.settings.name = "earlier";
    stored.settings.ssh = config::SshConfig{"root", {"/k.pub"}, {"/k"}, base::SecretText("phrase")};
    engine::store::State run;
    // Stored with a capital "A2" and expected back as "a2", so the answer is written from the
    // parsed id and not from the original spelling.
    run.installed_modules = {*base::Uuid::parse("00000000-0000-0000-0000-0000000000A2")};
    ASSERT_TRUE(engine::store::FileStore(state().string()).save({stored, run, {}}));
    start();

    EXPECT_EQ(answer("first_time_installation"), resolved(false));
    // Braces around a single string make a one-element JSON array, not a string.
    EXPECT_EQ(answer("get_installed_modules"), resolved(json{"00000000-0000-0000-0000-0000000000a2"}));
    // The text keeps the document's key order, which a JSON value of ours
    // would sort.
    AnswerBox box;
    // The sink is wrapped to see the raw reply before it is parsed. Reading that text into a
    // Config and serialising it again must give the same bytes; the reply is then passed on to box
    // so the test can wait for it.
    invoker.invoke("get_config", "{}", [&box](bool ok, std::string text) {
        EXPECT_TRUE(ok);
        EXPECT_EQ(text, *config::Config::deserialize_json(json::parse(text), base::Environment{})->serialize_json());
        EXPECT_TRUE(text.starts_with(R"({"settings":{"name":"earlier")")) << text;
        box.sink()(ok, std::move(text));
    });
    auto config = box.wait();
    ASSERT_TRUE(config && config->ok);
    // Held as SecretText in the configuration, yet the page receives the readable phrase.
    EXPECT_EQ(config->value["settings"]["ssh"]["private_key_password"], "phrase");
}

TEST_F(DataCommands, AvailableModulesComeFromTheCatalogOnEveryCall) {
    start();
    AnswerBox box;
    std::string text;
    invoker.invoke("get_available_modules", "{}", [&](bool ok, std::string json_text) {
        // Copied before json_text is moved on and before the box is signalled, so text is complete
        // once wait() returns.
        text = json_text;
        box.sink()(ok, std::move(json_text));
    });
    ASSERT_TRUE(box.wait() && box.wait()->ok) << text;
    // 1500m becomes 1.5 CPUs, 1.5Gi becomes 1.5 * 1024 = 1536, and 2G becomes 2000000000 / 1048576
    // = 1907.3, cut to 1907. Base has no "dependencies" key at all, whereas an empty "children" is
    // still written.
    EXPECT_EQ(
        text,
        R"([{"id":"00000000-0000-0000-0000-0000000000a1","namespace":"base","name":"Base","description":"b",)"
        R"("version":"1","system":true,"children":[],"resources":{"cpu":1.5,"memory_mb":1536,"storage_mb":1907}},)"
        R"({"id":"00000000-0000-0000-0000-0000000000a2","namespace":"apps","name":"Apps","description":"a",)"
        R"("version":"2","system":false,"dependencies":["00000000-0000-0000-0000-0000000000a1"],"children":[],)"
        R"("resources":{"cpu":0.0,"memory_mb":0,"storage_mb":0}}])");

    // The file changes after start() and the next call already fails on it, so the listing is not
    // served from a copy read at start-up.
    installer_tests::write_file(catalog(), "values: {}\n");
    EXPECT_EQ(answer("get_available_modules"), rejected("missing field `bundles` at line 1 column 1"));
    EXPECT_EQ(answer("first_time_installation"), resolved(true)) << "the other commands are unaffected";
}

// A run holds the lock: the lock-taking commands wait for its end, in the
// order asked, however many there are, and the module listing, which takes
// no lock, still answers.
TEST_F(DataCommands, LockTakingCommandsWaitForARunAndTheModuleListingDoesNot) {
    start();
    // The optional lets the test release the lock midway with reset() instead of at the end of the
    // scope.
    auto held = std::make_optional(installer()->lock());
    std::vector<std::unique_ptr<AnswerBox>> waiting;
    // 100 rounds of three commands leave 300 calls waiting.
    for (int i = 0; i < 100; ++i)
        for (const char* name : {"get_config", "first_time_installation", "get_installed_modules"})
            waiting.push_back(send(name));
    // Commands reach the lock in their own time, so the test polls until they are queued; the
    // deadline turns a missing one into a failed count instead of a hang.
    const auto deadline = base::Deadline::after(std::chrono::seconds(30));
    while (installer()->waiting() < waiting.size() && !deadline.expired())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(installer()->waiting(), waiting.size());

    auto listed = answer("get_available_modules");
    EXPECT_TRUE(listed.ok) << listed.value;
    EXPECT_EQ(listed.value.size(), 2u);
    // A configuration that does not read is answered without waiting.
    auto unreadable = answer("install", {{"config", {{"settings", 5}}}});
    EXPECT_FALSE(unreadable.ok);
    EXPECT_TRUE(unreadable.value.get<std::string>().starts_with("Failed to parse config: ")) << unreadable.value;
    // No early reply may have slipped through while the lock was still held.
    for (const auto& box : waiting) EXPECT_EQ(box->count(), 0);

    held.reset();
    for (const auto& box : waiting) {
        auto done = box->wait();
        ASSERT_TRUE(done.has_value());
        EXPECT_TRUE(done->ok) << done->value;
    }
}

TEST_F(DataCommands, InstallReadsItsArgumentBeforeTakingTheLock) {
    start();
    // With the lock held throughout, an install that tried to take it would show up in waiting()
    // and give no answer.
    auto held = std::make_optional(installer()->lock());
    EXPECT_EQ(answer("install"),
              rejected("invalid args `config` for command `install`: command install missing required key config"));
    // Null counts as a present argument, unlike a missing key, so it fails one step later, in
    // parsing. The prefix is 24 characters long.
    EXPECT_EQ(answer("install", {{"config", nullptr}}).value.get<std::string>().substr(0, 24),
              "Failed to parse config: ");
    EXPECT_EQ(installer()->waiting(), 0u);
    EXPECT_TRUE(test_app.events.delivered().empty());
}

// A mock run told to fail at its first step: the events reach the page in
// the engine's order as "install-progress", and the answer is the failure.
TEST_F(DataCommands, InstallSendsTheRunsProgressToThePageAndAnswersItsOutcome) {
    // Set before start(), which passes the environment on to the application.
    environment.set_variable("INSTALLER_MOCK_FAIL", "0");
    start();
    json config = {{"settings", {{"name", "mock"}, {"env", ""}}},
                   {"install_steps", {"kubeconfig", "bundle"}},
                   {"products", {{"bundles_to_install", {"00000000-0000-0000-0000-0000000000a1"}}}},
                   {"autoFilledWithMockData", true}};
    auto done = answer("install", {{"config", config}});
    ASSERT_FALSE(done.ok) << done.value;
    EXPECT_TRUE(done.value.get<std::string>().starts_with("Mock install failed at step ")) << done.value;

    auto events = test_app.events.delivered();
    // Three is the least that can show pending, started and failed, and it keeps the size() - 2
    // index below in range.
    ASSERT_GE(events.size(), 3u);
    std::vector<std::string> statuses;
    for (const auto& [name, payload] : events) {
        EXPECT_EQ(name, "install-progress");
        statuses.push_back(json::parse(payload)["status"].get<std::string>());
    }
    EXPECT_EQ(statuses.back(), "failed");
    EXPECT_EQ(statuses[statuses.size() - 2], "started");
    // Written as i + 2 < size() to avoid subtracting from an unsigned size; with three statuses
    // only index 0 is checked.
    for (std::size_t i = 0; i + 2 < statuses.size(); ++i) EXPECT_EQ(statuses[i], "pending");
    // Both searches must land on the same position. If error and detail did not directly follow
    // status, the longer search would give npos and differ.
    EXPECT_EQ(events.back().second.find(R"("status":"failed","error":"Mock failure for UI testing","detail":)"),
              events.back().second.find(R"("status")"))
        << "keys in the payload's own order: " << events.back().second;

    // The configuration the run read stays, whatever the outcome.
    auto after = answer("get_config");
    EXPECT_EQ(after.value["settings"]["name"], "mock");
}

// Only the document's own flag plays a run. The same flag beside the
// document, where the SMTP check takes it, is no flag for the install: the
// run is real, and fails here for want of a cluster.
TEST_F(DataCommands, InstallPlaysAMockRunOnlyForTheDocumentsOwnFlag) {
    // Set here as well, so that a run wrongly taken for a mock would fail with the mock's message
    // and be told apart from the real failure.
    environment.set_variable("INSTALLER_MOCK_FAIL", "0");
    start();
    json config = {{"settings", {{"name", "real"}, {"env", ""}}}, {"install_steps", {"kubeconfig"}}};
    auto done = answer("install", {{"config", config}, {"autoFilledWithMockData", true}});
    ASSERT_FALSE(done.ok) << done.value;
    const auto text = done.value.get<std::string>();
    EXPECT_TRUE(text.starts_with("Failed to install: ")) << text;
    EXPECT_TRUE(text.ends_with("No `infrastructure` section configured and no `settings.kube_config` provided"))
        << text;
    // Searches the raw payload, so the mock's message would be found under whatever key it
    // appeared.
    for (const auto& [name, payload] : test_app.events.delivered())
        EXPECT_EQ(payload.find("Mock failure for UI testing"), std::string::npos) << payload;
}

}  // namespace
}  // namespace installer_ui_lib

// A whole installation started through the dispatcher, as the window starts
// it, onto the loopback machines, cluster and tools of an install world: the
// page is sent the same events as the engine's own run, and never a secret.

#include <gtest/gtest.h>

#include <algorithm>

#include "commons/config/config_test_support.h"
#include "tests/support/install_world.h"
#include "ui/app_setup.h"
#include "ui/command_dispatcher.h"
#include "ui/shell/invoker.h"
#include "ui/test_app.h"
#include "ui/testing/engine_install_run.h"

namespace installer_ui_lib {
namespace {

namespace base = installer_commons::base;
using installer_commons::config::test_support::ScopedEnv;
using installer_tests::InstallFault;
using nlohmann::json;
using testing::Answer;

// One call's answer with the payloads of its events in delivery order. The event names are checked
// while collecting and not kept.
struct DispatchedRun {
    Answer answer;
    std::vector<std::string> payloads;
};

// One `install` call through the dispatcher of a set-up application.
DispatchedRun dispatched_run(testing::TestApp& app, const json& request) {
    shell::Invoker invoker(app.app, shell::Plugins{}, command_dispatcher);
    // One application can serve several runs, as in the secrets test below, so this count marks
    // where the events of this call begin.
    const std::size_t before = app.events.delivered().size();
    testing::AnswerBox box;
    invoker.invoke("install", json{{"config", request}}.dump(), box.sink());
    // A call that has not answered after 240 seconds counts as a failed answer, so the caller's
    // expectations report it instead of the test hanging.
    DispatchedRun run{box.wait(std::chrono::seconds(240)).value_or(Answer{false, "no answer"}), {}};
    const auto delivered = app.events.delivered();
    for (std::size_t i = before; i < delivered.size(); ++i) {
        EXPECT_EQ(delivered[i].first, "install-progress");
        run.payloads.push_back(delivered[i].second);
    }
    return run;
}

// Compares the dispatcher's run with a reference run of the engine in an equal world, payload by
// payload.
TEST(InstallThroughTheDispatcher, ThePageGetsTheEnginesEventsInItsOrderAndTheAnswer) {
    std::vector<std::string> expected;
    {
        // The reference run has a world of its own, which ends with this block before the next one
        // is entered, so the two never overlap in the process environment.
        auto world = testing::entered_install_world();
        ASSERT_TRUE(world);
        expected = testing::engine_install_payloads(*world);
    }
    // Fixes the number of events too: two empty lists would otherwise compare equal, and the next
    // line needs a first element.
    ASSERT_EQ(expected.size(), 12u);
    EXPECT_EQ(expected[0], R"({"id":"k8s","name":"Kubernetes Cluster Provisioning","status":"pending","weight":2760})");

    auto world = testing::entered_install_world();
    ASSERT_TRUE(world);
    testing::TestApp app;
    // The world's variables are the process's.
    base::Environment environment = base::Environment::read_process();
    ASSERT_TRUE(app_setup(app.app, environment));
    auto run = dispatched_run(app, world->request());
    EXPECT_EQ(run.answer, testing::resolved(nullptr));
    // The payloads are compared as text, so a changed key order inside one event fails here just
    // as a missing or reordered event does.
    EXPECT_EQ(run.payloads, expected);
}

// Gives the run five recognisable secrets, then searches every event and answer of two failing
// runs and one successful run for them.
TEST(InstallThroughTheDispatcher, NoSecretOfTheRunReachesThePage) {
    const std::vector<std::string> secrets = {"Registry-Password-c0d4", "Key-Passphrase-7f3a", "Smtp-Password-91c2",
                                              "Dns01-Token-55e1", "Dns01-Secret-Key-ab90"};
    auto world = testing::entered_install_world();
    ASSERT_TRUE(world);
    // This password comes from the environment while the request carries only the user name, so it
    // has to be set before the environment is read below.
    ScopedEnv registry_password("INSTALLER_HARBOR_PASSWORD", secrets[0].c_str());
    json request = world->request();
    request["settings"]["harbor"]["username"] = "robot";
    request["settings"]["ssh"]["private_key_password"] = secrets[1];
    request["platform_core"] = {{"smtpClient",
                                 {{"host", "mail.example"},
                                  {"port", 587},
                                  {"from", "installer@example.com"},
                                  {"username", "mailer"},
                                  {"password", secrets[2]},
                                  {"useSsl", false}}}};
    request["cert_manager"] = {{"type", "dns01"},
                               {"provider", "cloudflare"},
                               {"email", "admin@example.com"},
                               {"credentials", {{"api-token", secrets[3]}, {"api-key", secrets[4]}}}};

    testing::TestApp app;
    // The world's variables are the process's.
    base::Environment environment = base::Environment::read_process();
    ASSERT_TRUE(app_setup(app.app, environment));
    std::vector<DispatchedRun> runs;
    // Each fault is switched on for a single run and off again, so the second run meets only its
    // own fault and the run after the loop can succeed.
    for (InstallFault fault : {InstallFault::playbook, InstallFault::helm_deploy}) {
        world->set_fault(fault, true);
        runs.push_back(dispatched_run(app, request));
        world->set_fault(fault, false);
        EXPECT_FALSE(runs.back().answer.ok) << runs.back().answer.value;
    }
    runs.push_back(dispatched_run(app, request));
    EXPECT_EQ(runs.back().answer, testing::resolved(nullptr));

    std::size_t failed_events = 0;
    for (const auto& run : runs) {
        EXPECT_FALSE(run.payloads.empty());
        std::vector<std::string> texts = run.payloads;
        // The answer is searched like the events, since the text of a failed call also goes to the
        // page.
        texts.push_back(run.answer.value.dump());
        for (const auto& text : texts) {
            if (text.find(R"("status":"failed")") != std::string::npos) ++failed_events;
            for (const auto& secret : secrets)
                EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
    }
    // Without this count the search could succeed without having looked at a single failure event;
    // the two faulted runs must yield at least two between them.
    EXPECT_GE(failed_events, 2u);
}

}  // namespace
}  // namespace installer_ui_lib

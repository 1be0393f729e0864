// check_updates through the dispatcher: the command-line flag, the managed
// update source and the answer's form.

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "commons/engine/updates/update_check.h"
#include "tests/support/https_stand_in.h"
#include "ui/app_setup.h"
#include "ui/commands/raw_answer_test_support.h"

namespace installer_ui_lib {
namespace {

namespace updates = installer_commons::engine::updates;
using installer_tests::HttpsStandIn;
using installer_tests::SilentListener;
using installer_tests::StandInReply;
using installer_tests::StandInRequest;

// The command takes no arguments, so the payload is an empty object.
testing::RawAnswer invoke(shell::AppHandle& app) {
    return testing::invoke_raw(app, "check_updates", nlohmann::json::object());
}

TEST(CheckUpdatesCommand, AnswersTheNewerVersionWithItsDownloadInThatOrder) {
    auto store = HttpsStandIn::start([](const StandInRequest& request) {
        // The check appends /latest/manifest.json to the source's location. Any other target gets
        // a 404, so a wrongly joined address fails the test.
        if (request.target == "/dev-zyr-installer-ui/latest/manifest.json")
            return StandInReply{.body = R"({"version":"v6.45.7"})"};
        return StandInReply{.status = 404};
    });
    ASSERT_TRUE(store);
    const std::string location = (*store)->url() + "/dev-zyr-installer-ui";
    testing::TestApp test_app;
    test_app.app.manage(UpdateCheckSettings{.ignore_update = false});
    test_app.app.manage(updates::UpdateSource{
        .location = location, .own_version = "6.45.6", .certificate_authority_pem = (*store)->ca_pem()});
    auto answer = invoke(test_app.app);
    EXPECT_TRUE(answer.ok);
    // Compared as text on purpose: a parsed nlohmann::json object sorts its keys and would hide a
    // swap of version and download_url. The version keeps the manifest's "v".
    EXPECT_EQ(answer.json, R"({"version":"v6.45.7","download_url":")" + location +
                               R"(/latest/windows-x86_64/vantorel-installer.exe"})");
}

TEST(CheckUpdatesCommand, TheIgnoreFlagAnswersNullWithoutConnecting) {
    auto listener = SilentListener::start();
    ASSERT_TRUE(listener);
    testing::TestApp test_app;
    test_app.app.manage(UpdateCheckSettings{.ignore_update = true});
    // The source is managed and points at a live listener, so a check that ignored the flag would
    // show up as a connection.
    test_app.app.manage(updates::UpdateSource{.location = listener->url(), .own_version = "6.45.6"});
    auto answer = invoke(test_app.app);
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.json, "null");
    // The null answer alone could also mean that no update was found; the count of zero proves
    // that the network was never tried.
    EXPECT_EQ(listener->take_connections(), 0u);
}

TEST(CheckUpdatesCommand, AFailedCheckRejectsWithItsChainAndNoSettingIsAFault) {
    auto store = HttpsStandIn::start([](const StandInRequest&) { return StandInReply{.status = 404}; });
    ASSERT_TRUE(store);
    testing::TestApp test_app;
    // Default settings leave the check switched on, which the GET in the expected error confirms.
    test_app.app.manage(UpdateCheckSettings{});
    test_app.app.manage(updates::UpdateSource{
        .location = (*store)->url(), .own_version = "6.45.6", .certificate_authority_pem = (*store)->ca_pem()});
    auto answer = invoke(test_app.app);
    EXPECT_FALSE(answer.ok);
    // The rejection is a JSON string, hence the parse. Its text runs from the outer context
    // through the request to the HTTP status.
    EXPECT_EQ(nlohmann::json::parse(answer.json),
              "update check failed: GET " + (*store)->url() + "/latest/manifest.json: HTTP status 404 Not Found");

    // Nothing is managed in this second application, so the command throws before it looks for a
    // source, and the exception's text arrives as the rejection.
    testing::TestApp without_setup;
    auto refused = invoke(without_setup.app);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(nlohmann::json::parse(refused.json), "state() called before manage() for UpdateCheckSettings");
}

// A call the page can no longer take the answer of is stopped, and its check
// ends then, not at the check's limit while the manifest trickles in.
TEST(CheckUpdatesCommand, AStoppedCallEndsTheCheckMidTransfer) {
    using namespace std::chrono_literals;
    // Thirty bytes at a byte every half second: past the check's 10 s.
    auto store = HttpsStandIn::start([](const StandInRequest&) {
        // The padding is legal JSON whitespace: the body would still parse, and the spaces do no
        // more than stretch the transfer to about 15 s.
        return StandInReply{.body = R"({"version":"v6.45.7"}        )", .trickle = 500ms};
    });
    ASSERT_TRUE(store);
    testing::TestApp test_app;
    test_app.app.manage(UpdateCheckSettings{.ignore_update = false});
    test_app.app.manage(updates::UpdateSource{
        .location = (*store)->url(), .own_version = "6.45.6", .certificate_authority_pem = (*store)->ca_pem()});
    // Declared before the thread that uses it by reference. Locals are destroyed in reverse order,
    // so the jthread joins while the stop source still exists.
    std::stop_source stop;
    std::jthread stopper([&stop] {
        // One second is enough for the transfer to begin, and far from both the end of the body
        // and the 10 s limit.
        std::this_thread::sleep_for(1s);
        stop.request_stop();
    });
    auto answer = testing::invoke_raw(test_app.app, "check_updates", nlohmann::json::object(), stop.get_token());
    EXPECT_FALSE(answer.ok);
    // The wording tells a stop from a timeout, so the test can't pass by simply reaching the
    // limit.
    EXPECT_EQ(nlohmann::json::parse(answer.json),
              "update check failed: GET " + (*store)->url() + "/latest/manifest.json: the request was stopped");
}

}  // namespace
}  // namespace installer_ui_lib

// fetch_openstack_metadata through the dispatcher: its argument, the managed
// connection and the answer's form.

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

#include "commons/engine/openstack/openstack_metadata.h"
#include "tests/support/https_stand_in.h"
#include "ui/commands/raw_answer_test_support.h"

namespace installer_ui_lib {
namespace {

namespace openstack = installer_commons::engine::openstack;
using installer_tests::HttpsStandIn;
using installer_tests::StandInReply;
using installer_tests::StandInRequest;

// Returns the answer as raw text, which lets a test check the order of keys.
testing::RawAnswer invoke(shell::AppHandle& app, const nlohmann::json& payload) {
    return testing::invoke_raw(app, "fetch_openstack_metadata", payload);
}

TEST(FetchOpenStackMetadataCommand, AnswersTheThreeListsInTheirOrderOrTheArgumentError) {
    auto cloud = HttpsStandIn::start([](const StandInRequest& request) {
        const std::string base = "https://" + request.header("host");
        // The token itself travels in the X-Subject-Token header; the body supplies the catalog
        // with the addresses of the later listings.
        if (request.target == "/v3/auth/tokens")
            return StandInReply{.status = 201,
                                .body = R"({"token":{"catalog":[)"
                                        R"({"type":"network","endpoints":[{"interface":"public","url":")" +
                                        base +
                                        R"(/n"}]},)"
                                        R"({"type":"compute","endpoints":[{"interface":"public","url":")" +
                                        base + R"(/c"}]}]}})",
                                .headers = {{"X-Subject-Token", "t"}}};
        // The /n and /c prefixes exist nowhere but in the catalog, so these targets are hit only
        // if its endpoints are used.
        if (request.target == "/n/v2.0/networks")
            return StandInReply{.body = R"({"networks":[{"id":"1","name":"n"}]})"};
        // Projects are listed under the identity address from the credentials, not a catalog
        // endpoint, and come back under the key "tenants".
        if (request.target == "/v3/projects") return StandInReply{.body = R"({"projects":[{"id":"2","name":"p"}]})"};
        if (request.target == "/c/flavors") return StandInReply{.body = R"({"flavors":[{"id":"3","name":"f"}]})"};
        return StandInReply{.status = 404};
    });
    ASSERT_TRUE(cloud);
    testing::TestApp test_app;
    test_app.app.manage(openstack::CloudConnection{.certificate_authority_pem = (*cloud)->ca_pem()});
    // Four plain strings in braces make a JSON array, not an object, so the credentials are read
    // by position.
    const nlohmann::json credentials = {(*cloud)->url() + "/v3", "demo", "secret", "Default"};
    auto answer = invoke(test_app.app, {{"credentials", credentials}});
    EXPECT_TRUE(answer.ok);
    // Compared as text because the order is part of the answer: a parsed object would sort flavors
    // ahead of networks.
    EXPECT_EQ(answer.json, R"({"networks":[{"id":"1","name":"n"}],"tenants":[{"id":"2","name":"p"}],)"
                           R"("flavors":[{"id":"3","name":"f"}]})");

    // A bare string is neither form of the struct, and the message quotes the value it found.
    auto wrong = invoke(test_app.app, {{"credentials", "https://keystone.example.test"}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(nlohmann::json::parse(wrong.json),
              "invalid args `credentials` for command `fetch_openstack_metadata`: invalid type: string "
              "\"https://keystone.example.test\", expected struct OpenStackCredentials");
    // One token request and three listings from the first call. The refused call adds none, which
    // shows that its argument was checked before any connection.
    EXPECT_EQ((*cloud)->requests().size(), 4u);
}

// A stopped call ends the listing in flight, long before its minute's limit
// while the cloud trickles it, and sends none of the listings after it.
TEST(FetchOpenStackMetadataCommand, AStoppedCallEndsTheFetchMidTransfer) {
    using namespace std::chrono_literals;
    // The token request is answered at once, while any other target trickles: 15 bytes of JSON and
    // 185 spaces make 200 bytes, or about 100 s. The stop therefore falls in the first listing.
    auto cloud = HttpsStandIn::start([](const StandInRequest& request) {
        const std::string base = "https://" + request.header("host");
        // These endpoints carry no interface key, unlike those in the test above, and the network
        // one is still used.
        if (request.target == "/v3/auth/tokens")
            return StandInReply{.status = 201,
                                .body = R"({"token":{"catalog":[)"
                                        R"({"type":"network","endpoints":[{"url":")" +
                                        base +
                                        R"(/n"}]},)"
                                        R"({"type":"compute","endpoints":[{"url":")" +
                                        base + R"(/c"}]}]}})",
                                .headers = {{"X-Subject-Token", "t"}}};
        // 200 bytes at a byte every half second: past the minute's limit.
        return StandInReply{.body = R"({"networks":[]})" + std::string(185, ' '), .trickle = 500ms};
    });
    ASSERT_TRUE(cloud);
    testing::TestApp test_app;
    test_app.app.manage(openstack::CloudConnection{.certificate_authority_pem = (*cloud)->ca_pem()});
    const nlohmann::json credentials = {(*cloud)->url() + "/v3", "demo", "secret", "Default"};
    std::stop_source stop;
    std::jthread stopper([&stop] {
        // Leaves time for the token exchange and the start of the networks transfer, so the stop
        // meets a request already in flight.
        std::this_thread::sleep_for(1500ms);
        stop.request_stop();
    });
    auto answer =
        testing::invoke_raw(test_app.app, "fetch_openstack_metadata", {{"credentials", credentials}}, stop.get_token());
    EXPECT_FALSE(answer.ok);
    // Names the listing that was interrupted and gives the stop as the reason, which rules out a
    // timeout.
    EXPECT_EQ(nlohmann::json::parse(answer.json), "Networks request failed: the request was stopped");
    // The token and the networks listing; projects and flavors were never asked for.
    EXPECT_EQ((*cloud)->requests().size(), 2u);
}

}  // namespace
}  // namespace installer_ui_lib

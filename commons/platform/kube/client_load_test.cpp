// Many requests of one client in flight at once against a stand-in API
// server, and what becomes of them when the client goes.

#include "commons/platform/kube/client.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "tests/support/kube_api_fixture.h"

namespace installer_commons::platform::kube {
namespace {

using installer_tests::KubeApiFixture;
using installer_tests::start_api;

ClientConfig token_config(const KubeApiFixture& api) {
    ClientConfig config;
    config.cluster_url = api.url();
    config.certificate_authority_pem = api.ca_pem();
    config.bearer_token = base::SecretText("good-token");
    return config;
}

TEST(KubeClient, KeepsManyRequestsInFlightAndEndsThemWhenReleased) {
    // The delay holds each answer back long enough for the requests to overlap, and in the second
    // block for the client to go before its answer comes.
    auto api = start_api({.latency = std::chrono::milliseconds(100)});
    ASSERT_TRUE(api);
    {
        auto client = Client::create(token_config(*api));
        std::vector<std::future<bool>> answers;
        for (int i = 0; i < 40; ++i) {
            // The callback shares the promise because it runs on the transfer thread, after this
            // loop pass has dropped its own pointer.
            auto done = std::make_shared<std::promise<bool>>();
            answers.push_back(done->get_future());
            client->start({"GET", "/version", "", ""}, [done](base::Result<HttpResponse> answer) {
                done->set_value(answer && answer->status == 200);
            });
        }
        for (auto& answer : answers) EXPECT_TRUE(answer.get());
        // A pool of 8 connections taking turns over HTTP/1.1 would peak at 8, so a peak above 10
        // shows requests multiplexed over HTTP/2.
        EXPECT_GT(api->peak_concurrency(), 10u);
    }
    // Declared outside the block because the callback holds it by reference and runs as late as
    // the client's destruction.
    std::promise<std::string> released;
    {
        auto client = Client::create(token_config(*api));
        client->start({"GET", "/version", "", ""}, [&](base::Result<HttpResponse> answer) {
            released.set_value(answer ? "answered" : answer.error().message());
        });
    }
    EXPECT_NE(released.get_future().get().find("released"), std::string::npos);
}

}  // namespace
}  // namespace installer_commons::platform::kube

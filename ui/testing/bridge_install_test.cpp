// An installation started through the test bridge, as the page starts it,
// with a listener on the bridge's event stream as the page listens: the
// stream carries the engine's events in the engine's order.

#include <gtest/gtest.h>

#include "tests/support/install_world.h"
#include "ui/testing/bridge_process.h"
#include "ui/testing/engine_install_run.h"

namespace installer_ui_lib::testing {
namespace {

using nlohmann::json;

TEST(BridgeInstall, AListeningPageGetsTheEnginesEventsInItsOrder) {
    std::vector<std::string> expected;
    {
        auto world = entered_install_world();
        ASSERT_TRUE(world);
        expected = engine_install_payloads(*world);
    }
    ASSERT_EQ(expected.size(), 12u);

    auto world = entered_install_world();
    ASSERT_TRUE(world);
    BridgeProcess bridge({}, {}, world->work_folder() / "bridge.log");
    ASSERT_TRUE(bridge.wait_listening()) << bridge.output();
    auto stream = bridge.listen();
    ASSERT_TRUE(stream->wait_connected()) << bridge.output();

    auto answer = bridge.invoke("install", {{"config", world->request()}});
    ASSERT_TRUE(answer) << bridge.output();
    EXPECT_TRUE(answer->ok) << answer->value;
    EXPECT_EQ(answer->value, json());

    auto events = stream->wait_for(expected.size());
    std::vector<std::string> payloads;
    for (const auto& [event, payload] : events) {
        EXPECT_EQ(event, "install-progress");
        payloads.push_back(payload);
    }
    EXPECT_EQ(payloads, expected) << bridge.output();
}

}  // namespace
}  // namespace installer_ui_lib::testing

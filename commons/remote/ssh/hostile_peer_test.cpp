// Machines that misbehave on purpose: every wait ends within its limit, and
// their text reaches messages escaped. What they do to the client's memory is
// in hostile_peer_load_test.cpp.

#include "commons/remote/ssh/hostile_peer_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

namespace installer_commons::remote::ssh {
namespace {

using installer_tests::HostileBehaviour;
using testing::HasSubstr;
using testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Ignore messages now and then keep the session from ever being idle, so the
// inactivity limit never ends such a login; the login limit does.
TEST_F(HostilePeerTest, OccasionalIgnoresDoNotHoldALoginPastItsLimit) {
    auto peer = start_peer({.behaviour = HostileBehaviour::ignores_instead_of_login, .interval = 300ms});
    auto client = manager(key_, {.connect_timeout = 1s, .inactivity_timeout = 1s, .login_timeout = 1s});
    auto started = Clock::now();
    auto output = client.execute(peer->address(), peer->port(), "true");
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), SshError::timed_out(2s));
    EXPECT_EQ(to_string(output.error()), "SSH operation timed out after 2s");
    EXPECT_LT(Clock::now() - started, 5s);
}

TEST_F(HostilePeerTest, ADisconnectMessageReachesTheErrorEscaped) {
    auto peer = start_peer({.behaviour = HostileBehaviour::disconnect_before_key_exchange,
                            .text = "going away\n2026-12-14 INFO forged record\x1b[2J\r"});
    auto client = manager(key_, {});
    // On a loaded machine the library now and then reports the closed socket
    // instead of the message it has just read; what matters is that no
    // attempt lets the server's control characters through.
    bool delivered = false;
    for (int attempt = 0; attempt < 8 && !delivered; ++attempt) {
        auto output = client.execute(peer->address(), peer->port(), "true");
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().kind, SshErrorKind::connect);
        auto shown = to_string(output.error());
        delivered = shown.find("going away\\n2026-12-14 INFO forged record") != std::string::npos;
        for (char control : {'\n', '\r', '\x1b'}) EXPECT_THAT(shown, Not(HasSubstr(std::string(1, control)))) << shown;
    }
    EXPECT_TRUE(delivered) << "the server's disconnect message never reached the error";
}

}  // namespace
}  // namespace installer_commons::remote::ssh

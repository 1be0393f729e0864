// Machines that flood the client on purpose: whatever they send, its memory
// stays flat and every wait ends within its limit.

#include "commons/remote/ssh/hostile_peer_test.h"

#include "tests/support/sanitizers.h"
#include "tests/support/sshd_fixture.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>

namespace installer_commons::remote::ssh {
namespace {

using installer_tests::HostileBehaviour;
using installer_tests::PeakMemoryGrowth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: with the bounds these peers cost a few hundred kilobytes; without
// them, tens of megabytes within the few seconds each case runs.
// AddressSanitizer holds freed memory in quarantine and adds its own shadow,
// so a bounded peer costs a few megabytes there: still far from the fault.
constexpr std::int64_t flat_memory_bytes = installer_tests::address_sanitized ? 24ll * 1024 * 1024 : 8ll * 1024 * 1024;

// The client watches the server's messages for one line when it holds an RSA
// key; lines before the version, and ignore messages during the login, must
// not pile up however many come. An Ed25519 key is the baseline.
TEST_F(HostilePeerTest, FloodsBeforeAndDuringTheLoginLeaveMemoryFlatAndEndInTime) {
    struct Case {
        std::string name;
        HostileBehaviour behaviour;
        bool rsa;
        SshLimits limits;
        SshError expected;
    };
    const SshLimits short_limits{.connect_timeout = 1s, .inactivity_timeout = 30s, .login_timeout = 2s};
    const std::vector<Case> cases = {
        {"lines before the version, RSA", HostileBehaviour::endless_lines_before_version, true, short_limits,
         SshError::timed_out(1s)},
        {"lines before the version, Ed25519", HostileBehaviour::endless_lines_before_version, false, short_limits,
         SshError::timed_out(1s)},
        {"ignores during the login, RSA", HostileBehaviour::ignores_instead_of_login, true, short_limits,
         SshError::timed_out(3s)},
        {"ignores during the login, Ed25519", HostileBehaviour::ignores_instead_of_login, false, short_limits,
         SshError::timed_out(3s)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = start_peer({.behaviour = c.behaviour});
        auto client = manager(c.rsa ? rsa_key_ : key_, c.limits);
        ASSERT_TRUE(client.private_key());
        PeakMemoryGrowth growth;
        auto started = Clock::now();
        auto output = client.execute(peer->address(), peer->port(), "true");
        auto elapsed = Clock::now() - started;
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), c.expected) << to_string(output.error());
        EXPECT_LT(elapsed, c.expected.timeout + 3s);
        EXPECT_LT(growth.bytes(), flat_memory_bytes);
    }
}

// A node that floods its output is cut off at the limit with an error that
// says so, on either stream, without the output being held.
TEST_F(HostilePeerTest, OutputPastTheLimitEndsTheCommand) {
    auto server = start_server();
    auto client = SshManager(SshIdentity{server.user(), key_.private_key, std::nullopt},
                             HostKeyPolicy{dir_->path() / "state" / "known_hosts"}, {.output_limit = 1024 * 1024});
    const std::string label = fmt::format("{}@{}:{}", server.user(), server.address(), server.port());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"cat /dev/zero", label + ": the command's standard output passed the limit of 1048576 bytes"},
        {"cat /dev/zero >&2", label + ": the command's standard error passed the limit of 1048576 bytes"},
    };
    for (const auto& [command, message] : cases) {
        PeakMemoryGrowth growth;
        auto started = Clock::now();
        auto output = client.execute(server.address(), server.port(), command);
        ASSERT_FALSE(output) << command;
        EXPECT_EQ(output.error(), SshError::channel(message));
        EXPECT_LT(Clock::now() - started, 10s);
        EXPECT_LT(growth.bytes(), flat_memory_bytes);
    }
    // Output up to the limit is a result as before.
    auto within = client.execute(server.address(), server.port(), "head -c 1048576 /dev/zero");
    ASSERT_TRUE(within) << to_string(within.error());
    EXPECT_EQ(within->stdout_bytes.size(), 1048576u);
}

}  // namespace
}  // namespace installer_commons::remote::ssh

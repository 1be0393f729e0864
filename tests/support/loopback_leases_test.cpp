#include "tests/support/loopback_leases.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <regex>
#include <string>

namespace installer_tests {
namespace {

namespace base = installer_commons::base;

int bind_tcp(const std::string& address, std::uint16_t port, bool reuse) {
    base::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    if (reuse) {
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    }
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return ::bind(socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
}

int connect_tcp(const std::string& address, std::uint16_t port) {
    base::OwnedFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 ? 0 : errno;
}

// A seed of this process's own: runs of these tests side by side do not meet
// at a block, and what happens to one is this test's doing.
std::string seed_of_this_process() { return "loopback leases test " + std::to_string(::getpid()); }

// The same seed starts the search at the same block: only the hold keeps a
// second taker off the first one's block.
TEST(LoopbackNetwork, ABlockHasOneHolderAtATime) {
    auto first = LoopbackNetwork::take(seed_of_this_process());
    ASSERT_TRUE(first) << first.error().message();
    const std::string first_node = first->address(2);
    EXPECT_TRUE(std::regex_match(first_node, std::regex(R"(127\.(21\d|2[2-4]\d|25[0-4])\.\d{1,3}\.2)"))) << first_node;

    auto second = LoopbackNetwork::take(seed_of_this_process());
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_NE(second->address(2), first_node);

    // A server of the block's takes the fixed port on its address.
    EXPECT_EQ(bind_tcp(first_node, 6443, true), 0);
}

// Another process (another test run) holds the block until it ends, however
// it ends.
TEST(LoopbackNetwork, ABlockAnotherProcessHoldsIsPassedOverUntilItEnds) {
    const std::string seed = seed_of_this_process();
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(ends[0]);
        auto network = LoopbackNetwork::take(seed);
        const std::string node = network ? network->address(2) : "none";
        (void)!::write(ends[1], node.data(), node.size());
        ::close(ends[1]);
        for (;;) ::pause();
    }
    ::close(ends[1]);
    char buffer[64] = {};
    const ssize_t got = ::read(ends[0], buffer, sizeof buffer - 1);
    ::close(ends[0]);
    const std::string held(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);

    auto beside = LoopbackNetwork::take(seed);
    std::optional<std::string> beside_node;
    if (beside) beside_node = beside->address(2);
    beside = std::unexpected(base::Error("let go"));
    ::kill(holder, SIGKILL);
    int status = 0;
    ::waitpid(holder, &status, 0);
    auto after = LoopbackNetwork::take(seed);

    ASSERT_NE(held, "none");
    ASSERT_TRUE(beside_node);
    EXPECT_NE(*beside_node, held);
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_EQ(after->address(2), held) << "the killed holder's block stayed taken";
}

TEST(ClosedPort, RefusesConnectionsAndNoOtherSocketTakesIt) {
    auto closed = ClosedPort::take();
    ASSERT_TRUE(closed) << closed.error().message();
    ASSERT_NE(closed->port(), 0);
    for (const std::string address : {"127.0.0.1", "127.0.0.3", "127.44.0.9"}) {
        EXPECT_EQ(connect_tcp(address, closed->port()), ECONNREFUSED) << address;
        EXPECT_EQ(bind_tcp(address, closed->port(), true), EADDRINUSE) << address;
    }
}

}  // namespace
}  // namespace installer_tests

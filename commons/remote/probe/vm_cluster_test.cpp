// Probing machines served by throwaway sshd instances (and listeners that
// never speak): every outcome with its exact text, side by side.

#include "commons/remote/probe/vm_cluster.h"

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/loopback_leases.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <sstream>
#include <thread>

namespace installer_commons::remote::probe {
namespace {

using installer_tests::make_test_key;
using installer_tests::MuteSshHost;
using installer_tests::read_file;
using installer_tests::ScriptedReply;
using installer_tests::SshdFixture;
using installer_tests::SshdOptions;
using installer_tests::TestKey;
using installer_tests::TestKeyForm;
using testing::HasSubstr;
using testing::StartsWith;
using namespace std::chrono_literals;

// Dereferences the parse result without a check, so pass only a numeric address literal that is
// known to parse.
SocketAddress at(const std::string& ip, std::uint16_t port) { return *SocketAddress::from_ip(ip, port); }

// Each test gets its own servers, held in `servers_` until the test ends, and a policy that keeps
// known hosts in the test's own folder. `key_` is the client key that `target` hands to the
// probes; a server accepts it only if `serve` authorised it.
class VmClusterTest : public installer_tests::KeyFolderTest {
protected:
    VmClusterTest() : KeyFolderTest("vm-probe-test-") {}

    // Starts one sshd and keeps it. Without a forced command the server runs what the probe sends;
    // with one, that command decides the output. A server that does not start throws, which ends
    // the test before a probe can mistake the setup problem for an outcome.
    SshdFixture& serve(std::string address, std::optional<std::string> forced_command = std::nullopt,
                       bool knows_key = true) {
        SshdOptions options;
        options.address = std::move(address);
        options.forced_command = std::move(forced_command);
        // Left out, the server runs normally but turns the key away, which gives the
        // authentication failure expected of `stranger`.
        if (knows_key) options.authorized_keys.push_back(key_.public_line);
        auto server = SshdFixture::start(std::move(options));
        if (!server) throw std::runtime_error(server.error().chained_text());
        // Held through pointers because the tests keep the returned references while more servers
        // are added. A vector of plain fixtures would move them as it grows and leave those
        // references dangling.
        servers_.push_back(std::make_unique<SshdFixture>(std::move(*server)));
        return *servers_.back();
    }

    // Goes through `serve` with a forced command scripted for `resource_command` itself, so a
    // change to that constant carries over to these servers. The default exit code 0 takes the
    // probe on to parsing; another one makes it a failed command.
    SshdFixture& replying(std::string address, std::string stdout_text, int exit_code = 0,
                          std::string stderr_text = {}) {
        return serve(std::move(address),
                     installer_tests::scripted_forced_command({ScriptedReply{
                         std::string(resource_command), std::move(stdout_text), std::move(stderr_text), exit_code}}));
    }

    // Reads the key file here, since a target carries the key's text and not its path. Without a
    // passphrase the field stays absent, which is different from an empty one.
    VmProbeTarget target(const std::string& user, SocketAddress address, const TestKey& key,
                         std::optional<std::string> passphrase = std::nullopt) const {
        VmProbeTarget t{user, base::SecretText(read_file(key.private_key)), std::nullopt, std::move(address)};
        if (passphrase) t.passphrase = base::SecretText(*passphrase);
        return t;
    }
    // Offers `key_` whether or not the server authorised it, so a server started with `knows_key`
    // false can be listed like the others.
    VmProbeTarget target(const SshdFixture& server) const {
        return target(server.user(), at(server.address(), server.port()), key_);
    }

    // The two limits decide which timeout a silent machine reports. With 8s and 3s the connect
    // limit ends it first, as "SSH operation timed out after 3s"; with 2s and the default 10s the
    // limit of the whole probe comes first.
    ProbeSettings settings(std::chrono::nanoseconds limit, std::chrono::nanoseconds connect = 10s) const {
        ProbeSettings s{ssh::HostKeyPolicy::in_state_dir(dir_->path())};
        s.time_limit = limit;
        s.ssh_limits.connect_timeout = connect;
        return s;
    }

    std::vector<std::unique_ptr<SshdFixture>> servers_;
};

// Answers a placeholder for a missing address or a successful probe, so a wrong outcome shows up
// as a readable text difference instead of an access to an absent entry or error.
std::string message_for(const ProbeResults& results, const SocketAddress& address) {
    auto found = results.find(address);
    if (found == results.end()) return "<no entry>";
    if (found->second) return "<resources>";
    return found->second.error().message();
}

// All cases go through one call, so this also shows that a failure on one machine leaves the
// outcomes of the others alone. Every target needs an address of its own, because two with the
// same one would share a map entry.
TEST_F(VmClusterTest, EveryOutcomeSideBySideWithItsExactText) {
    auto& real = serve("127.0.0.2");
    auto& crlf = replying("127.0.0.3", "4\r\n2048\r\n1048576\r\n");
    auto& failing = replying("127.0.0.4", "", 1, "df: boom\n");
    // With the shell killed by a signal there is no exit status to report, hence "exit None"
    // below.
    auto& killed = serve("127.0.0.5", "kill -KILL $PPID; sleep 1");  // the login shell itself is killed
    auto& short_output = replying("127.0.0.6", "4\n2048\n");
    auto& bad_cpu = replying("127.0.0.7", "lots\n2048\n0\n");
    auto& bad_memory = replying("127.0.0.8", "4\n-1\n0\n");
    auto& bad_disk = replying("127.0.0.9", "4\n2048\nfree\n");
    auto& stranger = serve("127.0.0.10", std::nullopt, /*knows_key=*/false);
    // Waits for input that the probe does not send, so login succeeds and the command is still
    // running when the 8 second limit ends it.
    auto& hanging = serve("127.0.0.11", "read line");
    auto silent = MuteSshHost::start("127.0.0.12");
    ASSERT_TRUE(silent) << silent.error().chained_text();
    auto closed_port = installer_tests::ClosedPort::take();
    ASSERT_TRUE(closed_port) << closed_port.error().message();
    const auto closed = at("127.0.0.13", closed_port->port());
    auto locked = make_test_key(dir_->path(), "locked", "ed25519", TestKeyForm::openssh, "right horse");
    ASSERT_TRUE(locked) << locked.error().chained_text();

    std::vector<VmProbeTarget> targets;
    for (auto* server :
         {&real, &crlf, &failing, &killed, &short_output, &bad_cpu, &bad_memory, &bad_disk, &stranger, &hanging}) {
        targets.push_back(target(*server));
    }
    const auto silent_address = at("127.0.0.12", silent->port());
    targets.push_back(target(real.user(), silent_address, key_));
    targets.push_back(target(real.user(), closed, key_));
    // No server is started for this address. The wrong passphrase fails the decoding of the key,
    // which comes before any connection.
    const auto locked_address = at("127.0.0.14", 22);
    targets.push_back(target(real.user(), locked_address, *locked, "wrong horse"));

    // Created before the probes start, so that their first records are caught too.
    base::log::CaptureSink capture;
    auto results = fetch_all_vm_resources(std::move(targets), settings(8s, 3s));
    ASSERT_TRUE(results) << results.error().message();
    // Ten servers, the silent host, the closed port and the locked key: 10 + 3 = 13 entries,
    // failed probes included.
    ASSERT_EQ(results->size(), 13u);

    auto a = [](const SshdFixture& s) { return at(s.address(), s.port()); };
    auto label = [](const SshdFixture& s) { return fmt::format("{}@{}:{}", s.user(), s.address(), s.port()); };

    // The host's real figures are unknown, so only lower bounds are checked. Free storage is left
    // out: the command prints 0 on a host without /dev/ file systems.
    const auto& measured = results->at(a(real));
    ASSERT_TRUE(measured) << measured.error().message();
    EXPECT_GE(measured->cpu, 1u);
    EXPECT_GT(measured->memory_mb, 0u);
    // 2048 kB / 1024 = 2 MiB and 1048576 bytes / 1048576 = 1 MiB; the carriage returns must not
    // reach the number parser.
    EXPECT_EQ(results->at(a(crlf)).value(), (VmResources{4, 2, 1}));

    EXPECT_EQ(message_for(*results, a(failing)),
              fmt::format("SSH command failed on {} (exit Some(1)): df: boom\\n", a(failing).to_string()));
    EXPECT_EQ(message_for(*results, a(killed)),
              fmt::format("SSH command failed on {} (exit None): ", a(killed).to_string()));
    EXPECT_EQ(message_for(*results, a(short_output)),
              fmt::format("Unexpected resource output from {}: expected 3 lines, got 2", a(short_output).to_string()));
    EXPECT_EQ(message_for(*results, a(bad_cpu)), "Failed to parse CPU core count");
    EXPECT_EQ(message_for(*results, a(bad_memory)), "Failed to parse available memory");
    EXPECT_EQ(message_for(*results, a(bad_disk)), "Failed to parse available disk space");
    EXPECT_EQ(message_for(*results, a(stranger)), fmt::format("SSH error on {}: SSH authentication failed for {}",
                                                              a(stranger).to_string(), label(stranger)));
    EXPECT_EQ(message_for(*results, a(hanging)),
              fmt::format("SSH connection to {} timed out after 8 seconds", a(hanging).to_string()));
    EXPECT_EQ(message_for(*results, silent_address),
              fmt::format("SSH error on {}: SSH operation timed out after 3s", silent_address.to_string()));
    // Only the start is compared, since the rest is the reason given by lower layers and may
    // differ between systems.
    EXPECT_THAT(message_for(*results, closed),
                StartsWith(fmt::format("SSH error on {}: failed to connect: {}@{}: ", closed.to_string(), real.user(),
                                       closed.to_string())));
    EXPECT_THAT(message_for(*results, locked_address),
                StartsWith("Failed to load SSH key: could not decrypt private key (wrong passphrase?): "));

    // The records the operator's log shows.
    EXPECT_EQ(
        capture.matching(fmt::format("Checking SSH connectivity to {} (user: {})", a(real).to_string(), real.user()))
            .size(),
        1u);
    EXPECT_EQ(capture
                  .matching(fmt::format("\u2713 SSH connectivity to {} OK ({} CPU, {} MB RAM)", a(real).to_string(),
                                        measured->cpu, measured->memory_mb))
                  .size(),
              1u);
    EXPECT_EQ(
        capture.matching(fmt::format("Failed to load SSH key for {}: could not decrypt", locked_address.to_string()))
            .size(),
        1u);
    EXPECT_EQ(capture
                  .matching(fmt::format("SSH to {} failed: SSH authentication failed for {}", a(stranger).to_string(),
                                        label(stranger)))
                  .size(),
              1u);
    EXPECT_EQ(capture.matching(fmt::format("SSH command on {} failed (exit Some(1)): df: boom", a(failing).to_string()))
                  .size(),
              1u);
    // No record for output that does not parse.
    EXPECT_TRUE(capture.matching(a(bad_cpu).to_string() + " ").size() == 1u);  // only "Checking …"
}

// Probes run side by side: every probe has started before the first one
// reaches its limit, so ten silent machines cost one limit, not ten.
TEST_F(VmClusterTest, SilentMachinesAreWaitedForTogether) {
    // The listeners must outlive the call. Were one closed early, its probe would see a broken
    // connection instead of silence.
    std::vector<MuteSshHost> listeners;
    std::vector<VmProbeTarget> targets;
    for (int i = 0; i < 10; ++i) {
        auto address = fmt::format("127.0.1.{}", i + 1);
        auto listener = MuteSshHost::start(address);
        ASSERT_TRUE(listener) << listener.error().chained_text();
        targets.push_back(target("nobody", at(address, listener->port()), key_));
        listeners.push_back(std::move(*listener));
    }
    base::log::CaptureSink capture;
    // The 2s limit is below the default connect timeout of 10s, so each probe ends with the
    // message of the whole probe's limit.
    auto results = fetch_all_vm_resources(std::move(targets), settings(2s));
    ASSERT_TRUE(results) << results.error().message();
    ASSERT_EQ(results->size(), 10u);
    for (const auto& [address, outcome] : *results) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(),
                  fmt::format("SSH connection to {} timed out after 2 seconds", address.to_string()));
    }
    auto records = capture.records();
    // Judges by the order of the records and not by elapsed time, so a slow host does not upset
    // it. Probes run one after another would give 1 here, and four at a time would give 4.
    std::size_t started_before_first_timeout = 0;
    for (const auto& record : records) {
        if (record.text.find("timed out after") != std::string::npos) break;
        if (record.text.starts_with("Checking SSH connectivity to ")) ++started_before_first_timeout;
    }
    EXPECT_EQ(started_before_first_timeout, 10u);
}

// The user name tells the scripted probes which part to play. The key text need not be a real key,
// because `fetch_all_with` passes targets on without decoding anything.
VmProbeTarget labelled(std::string user, const std::string& address) {
    return VmProbeTarget{std::move(user), base::SecretText("key"), std::nullopt, *SocketAddress::parse(address)};
}

// The probe throws if it is ever called, and that would turn the answer into an error. A
// successful empty map therefore shows that no probe ran and that the call did not wait for one.
TEST(FetchAll, AnEmptyListAnswersAnEmptyMap) {
    auto results =
        fetch_all_with({}, [](VmProbeTarget, std::stop_token) -> ProbeOutcome { throw std::logic_error("no probe"); });
    ASSERT_TRUE(results);
    EXPECT_TRUE(results->empty());
}

// Two targets with one address give one entry: the probe finishing later wins.
TEST(FetchAll, TheLaterFinishedProbeDecidesASharedAddress) {
    // Holds "late" back until "early" is about to return. It also needs the two to run at once:
    // "late" is started first, so probes run in turn would block here for good.
    std::latch first_done(1);
    auto results = fetch_all_with({labelled("late", "127.0.0.1:22"), labelled("early", "127.0.0.1:22")},
                                  [&](VmProbeTarget target, std::stop_token) {
                                      if (target.user == "late") {
                                          first_done.wait();
                                          // The latch opens just before "early" returns, not once
                                          // its outcome is queued. The pause gives that outcome
                                          // time to be queued first.
                                          std::this_thread::sleep_for(50ms);
                                      }
                                      ProbeOutcome outcome{target.address, base::fail("probed by " + target.user)};
                                      if (target.user == "early") first_done.count_down();
                                      return outcome;
                                  });
    ASSERT_TRUE(results);
    ASSERT_EQ(results->size(), 1u);
    // The outcome taken second replaces the first. "late" stands first in the list, so this result
    // cannot come from list order.
    EXPECT_EQ(results->begin()->second.error().message(), "probed by late");
}

// A probe task that breaks fails the whole call and cancels the others.
TEST(FetchAll, ABrokenProbeTaskFailsTheCallAndCancelsTheRest) {
    // Atomic because the probe's thread adds to it while the test's thread reads it.
    std::atomic<int> cancelled{0};
    // "waits" ends only on a stop request. If the failing call did not cancel it, the call would
    // wait for it forever and the test would hang rather than fail.
    auto results = fetch_all_with({labelled("waits", "127.0.0.1:22"), labelled("breaks", "127.0.0.2:22")},
                                  [&](VmProbeTarget target, std::stop_token stop) -> ProbeOutcome {
                                      if (target.user == "breaks") throw std::runtime_error("probe fault");
                                      while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
                                      ++cancelled;
                                      return {target.address, base::fail("cancelled")};
                                  });
    ASSERT_FALSE(results);
    EXPECT_EQ(results.error().message(), "resource probe task failed: probe fault");
    // Reliable without further waiting: the call returns only after its running probes have ended.
    // "breaks" throws before reaching the counter, so just "waits" is counted.
    EXPECT_EQ(cancelled.load(), 1);
}

}  // namespace
}  // namespace installer_commons::remote::probe

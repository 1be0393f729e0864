// Against a throwaway sshd on loopback: every key form logs in, commands
// report what they did, and each failure comes back as its own kind.

#include "commons/remote/ssh/ssh_manager.h"

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/remote/ssh/known_hosts.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/loopback_leases.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace installer_commons::remote::ssh {
namespace {

using installer_tests::make_test_key;
using installer_tests::read_file;
using installer_tests::ScriptedReply;
using installer_tests::SshdFixture;
using installer_tests::SshdOptions;
using installer_tests::TestKey;
using installer_tests::TestKeyForm;
using testing::HasSubstr;
using namespace std::chrono_literals;

// The client's log records are compared against this exact target in the refused-key,
// authentication and changed-host-key tests, so renaming the target on the client side has to
// change this string as well.
constexpr std::string_view client_target = "installer_commons::installer::utils::ssh::client";

// Hands over the path of the key file, not its contents, so reading and decoding are left to the
// manager. The user is independent of the key, which lets a test pair a good key with a login the
// server refuses.
SshIdentity identity(const std::string& user, const TestKey& key,
                     std::optional<std::string> passphrase = std::nullopt) {
    // Wrapping the SecretText in an optional gives both arms of the conditional a common type. An
    // absent passphrase stays absent rather than turning into an empty one.
    return SshIdentity{user, key.private_key, passphrase ? std::optional(base::SecretText(*passphrase)) : std::nullopt};
}

// A folder for keys and the known-hosts file, and one key the server accepts.
class SshManagerTest : public installer_tests::KeyFolderTest {
protected:
    SshManagerTest() : KeyFolderTest("ssh-manager-test-") {}

    // Every manager built with policy() in one test uses this same path, so a host key recorded by
    // one connection is what the next is verified against. A test that writes the file itself
    // creates the folder first.
    std::filesystem::path known_hosts() const { return dir_->path() / "state" / "known_hosts"; }
    HostKeyPolicy policy() const { return {known_hosts()}; }

    // A loopback sshd on a loaded two-core machine can take longer than the
    // shipped ten seconds to finish its key exchange; tests that are about a
    // limit pass their own.
    static SshLimits roomy_limits() {
        // The inactivity limit keeps its 30-second default; only the two login bounds grow, so a
        // whole login may take up to 120 seconds before it fails.
        SshLimits limits;
        limits.connect_timeout = 60s;
        limits.login_timeout = 60s;
        return limits;
    }

    // The inactivity limit also bounds each step before the command runs
    // (the channel, the exec request): a loaded machine's sshd can take a
    // second over one, so the limit is a few seconds and the tests' silence
    // longer still.
    static SshLimits inactivity_limits() {
        // Four seconds sits between the timings of the two tests that use it: shorter than the
        // silent command's 8-second sleep, far longer than the half-second gaps of the chatty one.
        auto limits = roomy_limits();
        limits.inactivity_timeout = 4s;
        return limits;
    }

    // Only the user name is taken from the server; host and port are passed with each command, so
    // one manager can serve several servers. The manager has to be returned as a temporary: its
    // copy constructor is deleted and it has no move, so returning a named local would not
    // compile.
    SshManager manager_for(const SshdFixture& server, SshLimits limits = roomy_limits()) const {
        return SshManager(identity(server.user(), key_), policy(), limits);
    }
};

TEST_F(SshManagerTest, EveryKeyTypeAndFormLogsIn) {
    struct Case {
        std::string type;
        TestKeyForm form;
        std::optional<std::string> passphrase;
    };
    // Two passphrase settings times three types times five forms make 30 combinations; leaving out
    // ed25519 as PEM, once per passphrase setting, gives 28 logins.
    std::vector<Case> cases;
    for (std::optional<std::string> passphrase :
         {std::optional<std::string>(), std::optional<std::string>("s3cret phrase")}) {
        for (std::string type : {"ed25519", "ecdsa", "rsa"}) {
            for (auto form : {TestKeyForm::openssh, TestKeyForm::pem, TestKeyForm::pkcs8, TestKeyForm::putty_v2,
                              TestKeyForm::putty_v3}) {
                if (type == "ed25519" && form == TestKeyForm::pem) continue;  // no such form
                cases.push_back({type, form, passphrase});
            }
        }
    }
    // One key pair of each type, written in every form: what differs from
    // login to login is how the key is read.
    installer_tests::TestKeyPairs pairs(dir_->path());
    SshdOptions options;
    std::vector<TestKey> keys;
    // The keys are all made before the server starts, because their public lines are part of the
    // options it is started with. The index keeps the file names apart and ties keys[i] to
    // cases[i] in the second loop.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto key = pairs.make("key" + std::to_string(i), cases[i].type, cases[i].form, cases[i].passphrase);
        ASSERT_TRUE(key) << key.error().chained_text();
        options.authorized_keys.push_back(key->public_line);
        keys.push_back(*key);
    }
    auto server = start_server(options);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(keys[i].private_key.string() + " " + cases[i].type + " form " +
                     std::to_string(static_cast<int>(cases[i].form)) + (cases[i].passphrase ? " with passphrase" : ""));
        // A manager keeps its decoded key for life, so each case needs its own to have its key
        // file read at all. The known-hosts file is shared: the first case records the host key
        // and the later ones are checked against it.
        SshManager manager(identity(server.user(), keys[i], cases[i].passphrase), policy());
        auto output = manager.execute(server.address(), server.port(), "echo ok");
        ASSERT_TRUE(output) << to_string(output.error());
        EXPECT_EQ(output->exit_status, std::optional<std::uint32_t>(0));
        EXPECT_EQ(output->stdout_bytes, "ok\n");
        EXPECT_EQ(output->stderr_bytes, "");
    }
}

// The descriptors this process holds but process descriptors, which come
// and go beside the tests: the process runner holds one for each process
// it took in from a child (a daemon an earlier test's server left), until
// that process ends and is reaped.
std::size_t open_descriptors() {
    std::size_t count = 0;
    std::error_code error;
    // Listing the folder takes a descriptor of its own, which is in the count too. It is there on
    // every call, so it cancels out when two counts are compared; the number means nothing by
    // itself. If the folder can't be opened, the loop is empty and the result is 0.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        // A link that can't be read gives an empty path, which differs from the pidfd text and is
        // therefore counted.
        if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:[pidfd]") ++count;
    }
    return count;
}

TEST_F(SshManagerTest, CommandsReportExitStatusOutputAndSignal) {
    auto server = start_server();
    auto manager = manager_for(server);
    // One command runs before the baseline is taken, so the key is already decoded and the host
    // key recorded. Whatever that first use leaves open is then part of the baseline and not
    // mistaken for a leak.
    ASSERT_TRUE(manager.execute(server.address(), server.port(), "true"));
    auto descriptors = open_descriptors();

    auto failed = manager.execute(server.address(), server.port(), "echo partial; exit 3");
    // This checks only that a result came back. Exit status 3 is carried inside the result, since
    // a failing command is not an SshError.
    ASSERT_TRUE(failed) << to_string(failed.error());
    EXPECT_EQ(failed->exit_status, std::optional<std::uint32_t>(3));
    EXPECT_EQ(failed->stdout_bytes, "partial\n");

    // Standard error kept apart, bytes that are not UTF-8 unchanged.
    auto errors = manager.execute(server.address(), server.port(), "printf 'bad \\377\\376' >&2");
    ASSERT_TRUE(errors) << to_string(errors.error());
    EXPECT_EQ(errors->exit_status, std::optional<std::uint32_t>(0));
    EXPECT_EQ(errors->stdout_bytes, "");
    // The doubled backslashes leave \377 and \376 for the remote printf, which reads them as
    // octal: 0xff and 0xfe. Neither byte can occur in UTF-8, so decoding the output as text on the
    // way would alter it and fail the comparison.
    EXPECT_EQ(errors->stderr_bytes, "bad \xff\xfe");

    // The remote shell replaces $$ with its own process id and so kills itself. A process ended by
    // a signal has no exit status, hence nullopt rather than a number, while output written before
    // the signal is still delivered.
    auto killed = manager.execute(server.address(), server.port(), "echo before; kill -KILL $$");
    ASSERT_TRUE(killed) << to_string(killed.error());
    EXPECT_EQ(killed->exit_status, std::nullopt);
    EXPECT_EQ(killed->stdout_bytes, "before\n");

    EXPECT_EQ(open_descriptors(), descriptors) << "every connection is closed once its command is done";
}

TEST_F(SshManagerTest, ForcedCommandAnswersScriptedReplies) {
    SshdOptions options;
    // Each entry gives the command, its standard output, its standard error and its exit status.
    // ExecOutput puts the status first, so {"nproc", "8\n", "", 0} is expected back as {0, "8\n",
    // ""}.
    options.forced_command = installer_tests::scripted_forced_command({
        {"nproc", "8\n", "", 0},
        {"sudo cat /etc/rancher/rke2/rke2.yaml", "", "cat: no such file\n", 1},
    });
    auto server = start_server(options);
    auto manager = manager_for(server);

    auto cpus = manager.execute(server.address(), server.port(), "nproc");
    ASSERT_TRUE(cpus) << to_string(cpus.error());
    EXPECT_EQ(*cpus, (ExecOutput{0, "8\n", ""}));

    auto missing = manager.execute(server.address(), server.port(), "sudo cat /etc/rancher/rke2/rke2.yaml");
    ASSERT_TRUE(missing) << to_string(missing.error());
    EXPECT_EQ(*missing, (ExecOutput{1, "", "cat: no such file\n"}));
    EXPECT_EQ(server.accepted_logins(), 2) << "every command logs in on a connection of its own";
}

TEST_F(SshManagerTest, ManagerWithoutIdentityOpensNoConnection) {
    SshManager manager(std::nullopt, policy());
    // The error text is the evidence here: an attempt to reach the address would have reported a
    // network failure instead of the absent identity.
    auto output = manager.execute("127.0.0.2", 1, "true");
    ASSERT_FALSE(output);
    EXPECT_EQ(to_string(output.error()), "failed to connect: SshManager has no SSH identity configured");
    // Both entry points must report the same error, so a caller that loads the key up front learns
    // what execute would have told it.
    EXPECT_EQ(manager.private_key().error(), output.error());
}

// The way the node check logs in: the run's key, as the node's own user.
TEST_F(SshManagerTest, ACommandNamingAUserLogsInAsItWithTheIdentitysKey) {
    auto server = start_server();
    // The key is one the server accepts and only the user name is wrong, so the first failure can
    // be blamed on the login name alone.
    SshManager manager(identity("not-" + server.user(), key_), policy());
    RemoteCommand command{.host = server.address(), .port = server.port(), .command = "echo ok"};
    auto as_identity = manager.run(command);
    ASSERT_FALSE(as_identity);
    EXPECT_EQ(as_identity.error().kind, SshErrorKind::auth_failed);

    // Same manager, same key, same command: naming the user is the only change, and it must be
    // enough to turn the refusal into a login.
    command.user = server.user();
    auto as_named_user = manager.run(command);
    ASSERT_TRUE(as_named_user) << to_string(as_named_user.error());
    EXPECT_EQ(*as_named_user, (ExecOutput{0, "ok\n", ""}));

    // A user in the command replaces only the identity's user. The key still comes from the
    // identity, so without one the command is refused even though its user is valid.
    SshManager without_identity(std::nullopt, policy());
    auto refused = without_identity.run(command);
    ASSERT_FALSE(refused);
    EXPECT_EQ(to_string(refused.error()), "failed to connect: SshManager has no SSH identity configured");
    // Of the three runs only the middle one logged in: the first was refused by the server and the
    // last never got as far as a login.
    EXPECT_EQ(server.accepted_logins(), 1);
}

TEST_F(SshManagerTest, ListenerThatNeverSpeaksTimesOut) {
    auto listener = installer_tests::MuteSshHost::start("127.0.0.2");
    ASSERT_TRUE(listener) << listener.error().chained_text();
    // The two values are the connect and inactivity limits, in member order; the login limit stays
    // at 10 seconds. A server that never identifies itself is still within the connect phase, so
    // 1.5 seconds is the limit that must fire and be named in the error.
    SshManager manager(identity("nobody", key_), policy(), SshLimits{1500ms, 30s});
    // Loading the key before counting descriptors leaves the connection attempt as the only thing
    // measured.
    ASSERT_TRUE(manager.private_key());
    auto descriptors = open_descriptors();
    auto output = manager.execute("127.0.0.2", listener->port(), "true");
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(), SshError::timed_out(1500ms));
    EXPECT_EQ(to_string(output.error()), "SSH operation timed out after 1.5s");
    // No host key was ever presented, so there was nothing to record and the file must not have
    // been created.
    EXPECT_FALSE(std::filesystem::exists(known_hosts()));
    // Other descriptors of the process may close meanwhile (a stand-in of an
    // earlier test ending); a leak can only add one.
    EXPECT_LE(open_descriptors(), descriptors) << "the abandoned attempt leaves no socket behind";
}

TEST_F(SshManagerTest, ClosedPortFailsToConnect) {
    auto closed = installer_tests::ClosedPort::take();
    ASSERT_TRUE(closed) << closed.error().message();
    const std::uint16_t port = closed->port();
    SshManager manager(identity("nobody", key_), policy());
    auto output = manager.execute("127.0.0.2", port, "true");
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, SshErrorKind::connect);
    // The text starts with the user@host:port label and ends with the system's own reason, so the
    // whole string can be compared.
    EXPECT_EQ(output.error().text, fmt::format("nobody@127.0.0.2:{}: Connection refused", port));

    // A name goes through the resolver first (localhost comes from /etc/hosts,
    // IPv4, IPv6 or both: the port is closed on all of them).
    auto by_name = manager.execute("localhost", port, "true");
    ASSERT_FALSE(by_name);
    EXPECT_EQ(by_name.error().kind, SshErrorKind::connect);
    // Only the reason is checked, because the name may resolve to different addresses from one
    // machine to another.
    EXPECT_THAT(by_name.error().text, HasSubstr(": Connection refused"));
}

TEST_F(SshManagerTest, RefusedKeyFailsAuthenticationWithWarning) {
    auto server = start_server();
    // This key pair is valid but is not given to the server, so the key loads normally and fails
    // only at authentication.
    auto stranger = make_test_key(dir_->path(), "stranger", "ed25519", TestKeyForm::openssh, std::nullopt);
    ASSERT_TRUE(stranger);
    SshManager manager(identity(server.user(), *stranger), policy());
    // The returned pointer belongs to the manager, which must outlive its use for the fingerprint
    // below.
    auto key = manager.private_key();
    ASSERT_TRUE(key);

    base::log::CaptureSink capture;
    auto output = manager.execute(server.address(), server.port(), "true");
    ASSERT_FALSE(output);
    std::string label = fmt::format("{}@{}:{}", server.user(), server.address(), server.port());
    EXPECT_EQ(output.error(), SshError::auth_failed(label));
    EXPECT_EQ(to_string(output.error()), "SSH authentication failed for " + label);
    auto warnings = capture.matching("server rejected the public key");
    // Exactly one warning means the refused key was reported once, not repeated for further
    // attempts.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], (base::log::Record{base::log::Level::warn, std::string(client_target),
                                              fmt::format("{}: server rejected the public key (fingerprint {})", label,
                                                          (*key)->fingerprint())}));
}

TEST_F(SshManagerTest, AuthenticationRecordNamesKeyAndRsaHash) {
    auto rsa = make_test_key(dir_->path(), "id_rsa", "rsa", TestKeyForm::openssh, std::nullopt);
    ASSERT_TRUE(rsa);
    struct Case {
        std::vector<std::string> config;
        const TestKey* key;
        std::string algorithm;
        std::string hash;
    };
    // The hash applies to RSA alone, because an RSA key can sign with more than one hash and the
    // client has to pick; an Ed25519 key leaves no such choice and is logged as None.
    std::vector<Case> cases = {
        {{}, &*rsa, "Rsa", "Some(Sha512)"},
        {{}, &key_, "Ed25519", "None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.algorithm + " " + c.hash);
        SshdOptions options;
        options.authorized_keys.push_back(rsa->public_line);
        options.extra_config = c.config;
        auto server = start_server(options);
        SshManager manager(identity(server.user(), *c.key), policy());
        auto key = manager.private_key();
        ASSERT_TRUE(key);
        // The sink is made anew in each round, so the single-record check below is not upset by
        // the login of the round before.
        base::log::CaptureSink capture;
        auto output = manager.execute(server.address(), server.port(), "true");
        ASSERT_TRUE(output) << to_string(output.error()) << "\n" << server.log();
        auto records = capture.matching("authenticating with");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].level, base::log::Level::info);
        EXPECT_EQ(records[0].target, client_target);
        EXPECT_EQ(records[0].text,
                  fmt::format("{}@{}:{}: authenticating with {} key (fingerprint {}, rsa_hash={})", server.user(),
                              server.address(), server.port(), c.algorithm, (*key)->fingerprint(), c.hash));
    }
}

TEST_F(SshManagerTest, SilentCommandEndsAtTheInactivityLimit) {
    auto server = start_server();
    auto manager = manager_for(server, inactivity_limits());
    auto output = manager.execute(server.address(), server.port(), "sleep 8");
    ASSERT_FALSE(output);
    // The limit passes about halfway through the 8-second sleep. Since the command had already
    // started, the end of the session is reported as a channel error about the absent exit status,
    // not as a timeout.
    EXPECT_EQ(output.error(),
              SshError::channel(fmt::format("{}@{}:{}: connection closed before the command reported an exit status",
                                            server.user(), server.address(), server.port())));
}

// The limit applies to each silence, not to the total: the run outlasts the 4 seconds, but every
// line starts the wait afresh after half a second.
TEST_F(SshManagerTest, OutputKeepsAConnectionAlivePastTheInactivityLimit) {
    auto server = start_server();
    auto manager = manager_for(server, inactivity_limits());
    // Six seconds of output in all, a line every half second.
    auto output = manager.execute(server.address(), server.port(), "for i in $(seq 12); do echo $i; sleep 0.5; done");
    ASSERT_TRUE(output) << to_string(output.error());
    EXPECT_EQ(output->stdout_bytes, "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n12\n");
}

TEST_F(SshManagerTest, ChannelCollectedAfterItsConnectionWasReleased) {
    auto server = start_server();
    auto manager = manager_for(server);
    auto key = manager.private_key();
    ASSERT_TRUE(key);
    // Declared outside the block and filled inside it, so that the channel outlives the connection
    // it came from. The label is kept the same way, for use in error messages once the connection
    // is gone.
    std::optional<SessionChannel> channel;
    std::string label;
    {
        // The first star unwraps the expected, the second follows the pointer to the key held by
        // the manager.
        auto connection = manager.connect(server.user(), server.address(), server.port(), **key);
        ASSERT_TRUE(connection) << to_string(connection.error());
        label = connection->label();
        auto started = connection->start_command("echo still here");
        ASSERT_TRUE(started) << to_string(started.error());
        channel.emplace(std::move(*started));
    }
    // The connection object has been destroyed by now, so the output arrives only if the channel
    // itself keeps alive what it needs of the session.
    auto output = collect_exec_output(std::move(*channel), label);
    ASSERT_TRUE(output) << to_string(output.error());
    EXPECT_EQ(output->stdout_bytes, "still here\n");
}

TEST_F(SshManagerTest, FirstContactRecordsTheHostKeyOwnerOnly) {
    auto server = start_server();
    auto manager = manager_for(server);
    auto first = manager.execute(server.address(), server.port(), "true");
    ASSERT_TRUE(first) << to_string(first.error()) << "\n" << server.log();

    struct stat info {};
    ASSERT_EQ(::stat(known_hosts().c_str(), &info), 0);
    // The mask drops the file-type bits of st_mode; what remains must be exactly read and write
    // for the owner, whatever the process umask.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::string content = read_file(known_hosts());
    // A port other than 22 is written as [host]:port. The encoded key starts with AAAA because its
    // first field is a 32-bit length, 11 for ssh-ed25519, whose three leading zero bytes become
    // four A's in base64.
    EXPECT_THAT(content, testing::StartsWith(fmt::format("[{}]:{} ssh-ed25519 AAAA", server.address(), server.port())));
    // One newline means one entry, with its line properly ended so that a later entry can't run
    // into it.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 1);

    // Known from now on: the file stays as it is.
    ASSERT_TRUE(manager.execute(server.address(), server.port(), "true"));
    EXPECT_EQ(read_file(known_hosts()), content);
}

TEST_F(SshManagerTest, ChangedHostKeyIsRefusedAndTheFileLeftAlone) {
    auto server = start_server();
    auto manager = manager_for(server);
    ASSERT_TRUE(manager.execute(server.address(), server.port(), "true"));
    std::string before = read_file(known_hosts());
    // The entry is read before the server changes its key, as the warning must later show the
    // fingerprint of this old key as the expected one.
    auto recorded = KnownHosts(known_hosts()).lookup(server.address(), server.port());
    ASSERT_TRUE(recorded);
    ASSERT_EQ(recorded->size(), 1u);

    ASSERT_TRUE(server.restart_with_new_host_keys());
    // Counted after the restart, so descriptors opened or closed by restarting the server don't
    // blur the comparison.
    auto descriptors = open_descriptors();
    base::log::CaptureSink capture;
    auto output = manager.execute(server.address(), server.port(), "true");
    ASSERT_FALSE(output);
    std::string label = fmt::format("{}@{}:{}", server.user(), server.address(), server.port());
    EXPECT_EQ(output.error(), SshError::host_key_rejected(label));
    EXPECT_EQ(to_string(output.error()), "host key rejected for " + label);
    EXPECT_EQ(read_file(known_hosts()), before);
    // The one accepted login is the command run before the key changed. Verification comes before
    // authentication, so the refused attempt must not add to it.
    EXPECT_EQ(server.accepted_logins(), 1) << "no credentials reach the changed server";
    EXPECT_EQ(open_descriptors(), descriptors);

    auto warnings = capture.matching("has changed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, base::log::Level::warn);
    EXPECT_EQ(warnings[0].target, client_target);
    std::string host = fmt::format("[{}]:{}", server.address(), server.port());
    EXPECT_THAT(warnings[0].text, HasSubstr(host));
    EXPECT_THAT(warnings[0].text, HasSubstr("expected ssh-ed25519 " + sha256_fingerprint((*recorded)[0].key_blob)));
    EXPECT_THAT(warnings[0].text, HasSubstr("presented SHA256:"));
    EXPECT_THAT(warnings[0].text, HasSubstr("(line 1) from " + known_hosts().string()));
}

TEST_F(SshManagerTest, ServerOffersTheKindOfHostKeyAlreadyRecorded) {
    // A server with several host keys, of which another client (ssh, Ansible)
    // recorded the ECDSA one: the connection must negotiate that kind rather
    // than present its Ed25519 key and be refused as changed.
    SshdOptions options;
    options.host_key_types = {"ed25519", "ecdsa"};
    auto server = start_server(options);
    std::filesystem::create_directories(known_hosts().parent_path());
    // The stream is a temporary, destroyed at the end of this statement, so the line is flushed
    // and the file closed before it is read back below.
    std::ofstream(known_hosts()) << fmt::format("[{}]:{} {}\n", server.address(), server.port(),
                                                server.host_public_key("ecdsa"));
    std::string before = read_file(known_hosts());

    auto manager = manager_for(server);
    auto output = manager.execute(server.address(), server.port(), "true");
    ASSERT_TRUE(output) << to_string(output.error());
    // Unchanged content also shows that the server's Ed25519 key was not added beside the recorded
    // ECDSA one.
    EXPECT_EQ(read_file(known_hosts()), before);
}

TEST_F(SshManagerTest, StopRequestAbandonsARunningCommand) {
    auto server = start_server();
    auto manager = manager_for(server);
    ASSERT_TRUE(manager.private_key());
    auto descriptors = open_descriptors();
    std::stop_source stop;
    // execute blocks the test's own thread, so the stop has to come from another. If the log line
    // never appears, the wait gives up after 60 seconds and requests the stop anyway, so the test
    // can't hang here. The stop source is declared first because this thread uses it until it is
    // joined.
    std::jthread stopper([&] {
        // Once the server has started the command, the stop abandons a
        // running one (a login the server accepted may still be finishing on
        // this side on a loaded machine).
        for (auto until = std::chrono::steady_clock::now() + 60s;
             server.log().find("Starting session: command") == std::string::npos &&
             std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    // The stop comes roughly 300 ms after the command starts, well inside its 5 seconds, so a
    // normal finish can't be taken for a cancellation.
    auto output = manager.execute(server.address(), server.port(), "sleep 5", stop.get_token());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error(),
              SshError::channel(fmt::format("{}@{}:{}: cancelled", server.user(), server.address(), server.port())));
    EXPECT_EQ(open_descriptors(), descriptors);
}

TEST_F(SshManagerTest, ManyFirstContactsAtOnceAllLand) {
    std::vector<SshdFixture> servers;
    for (std::string address : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) {
        SshdOptions options;
        options.address = address;
        servers.push_back(start_server(options));
    }
    // One manager serves all three servers and all threads, so the first key load is contended as
    // well as the known-hosts file: one thread decodes while the others wait for its result.
    auto manager = manager_for(servers[0]);
    // Three servers times four gives 12 slots, each preset to an error, so a slot that no thread
    // filled fails the check instead of passing unnoticed.
    std::vector<std::expected<ExecOutput, SshError>> results(servers.size() * 4,
                                                             std::unexpected(SshError::connect("not run")));
    {
        // The jthreads join when this block ends, so every result is written before it is read
        // below.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i) {
            // The index is captured by value because the loop goes on changing it. Each thread
            // writes only its own element and the vector is never resized, so no lock is needed.
            threads.emplace_back([&, i] {
                const auto& server = servers[i % servers.size()];
                results[i] = manager.execute(server.address(), server.port(), "echo hi");
            });
        }
    }
    for (const auto& result : results) EXPECT_TRUE(result) << to_string(result.error());
    std::string content = read_file(known_hosts());
    // Twelve connections but three lines: the four that meet the same server at once must record
    // its key only once, and no server's entry may be lost to another's write.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3) << content;
    for (const auto& server : servers) {
        auto entries = KnownHosts(known_hosts()).lookup(server.address(), server.port());
        ASSERT_TRUE(entries);
        EXPECT_EQ(entries->size(), 1u) << server.address();
    }
}

}  // namespace
}  // namespace installer_commons::remote::ssh

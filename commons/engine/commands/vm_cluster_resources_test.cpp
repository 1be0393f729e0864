// The probe command's own work: the port rule, the key file read once, the
// addresses, and the answer's exact text, with scripted machines. Probing
// real machines through the dispatcher is ui/commands' test.

#include "commons/engine/commands/vm_cluster_resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commons/config/config_test_support.h"
#include "tests/support/fake_remote_command_runner.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::commands {
namespace {

using config::test_support::ScopedEnv;
using installer_tests::FakeRemoteCommandRunner;
using remote::ssh::ExecOutput;

// Covers both ends of the range and each way to be refused. "0022" shows that leading zeros are
// read as decimal, and "22\n" that a trailing line break is not trimmed but quoted in escaped
// form.
TEST(SshPortFromText, OneRuleForEveryPortText) {
    const std::string refused = "Port must be between 1 and 65535";
    struct Case {
        std::optional<std::string_view> text;
        std::expected<std::uint16_t, std::string> port;
    };
    // "65536" is refused by the range check after the last digit, "99999999999999999999" by the
    // check that stops the loop early, and "++22" because only one sign is removed.
    const std::vector<Case> cases = {
        {std::nullopt, 22},
        {"", 22},
        {"2222", 2222},
        {"+2222", 2222},
        {"1", 1},
        {"65535", 65535},
        {"0022", 22},
        {"0", std::unexpected("invalid SSH port \"0\": " + refused)},
        {"65536", std::unexpected("invalid SSH port \"65536\": " + refused)},
        {"70000", std::unexpected("invalid SSH port \"70000\": " + refused)},
        {"99999999999999999999", std::unexpected("invalid SSH port \"99999999999999999999\": " + refused)},
        {"-1", std::unexpected("invalid SSH port \"-1\": " + refused)},
        {"+", std::unexpected("invalid SSH port \"+\": " + refused)},
        {"++22", std::unexpected("invalid SSH port \"++22\": " + refused)},
        {"22.0", std::unexpected("invalid SSH port \"22.0\": " + refused)},
        {"ssh", std::unexpected("invalid SSH port \"ssh\": " + refused)},
        {" 22", std::unexpected("invalid SSH port \" 22\": " + refused)},
        {"22\n", std::unexpected("invalid SSH port \"22\\n\": " + refused)},
    };
    for (const auto& c : cases) EXPECT_EQ(ssh_port_from_text(c.text), c.port) << c.text.value_or("<absent>");
}

// Runs the command with a real key file from the base fixture and scripted machines in place of
// SSH connections.
class FetchVmClusterResources : public installer_tests::KeyFolderTest {
protected:
    FetchVmClusterResources() : KeyFolderTest("vm-resources-command-") {}

    // A key without a passphrase and a fixed user; tests change single members of the result when
    // they need something else.
    FetchVmClusterResourcesParams params(std::vector<std::string> hostnames, std::uint16_t port = 22) const {
        return {std::move(hostnames), "operator", key_.private_key.string(), std::nullopt, port};
    }
    base::Result<std::string> fetch(const FetchVmClusterResourcesParams& p) {
        remote::probe::ProbeSettings settings{remote::ssh::HostKeyPolicy::in_state_dir(dir_->path())};
        // The scripted runner takes the place of real connections and records each call, which
        // lets a test check that none was made.
        settings.runner = &machines_;
        return fetch_vm_cluster_resources(p, settings);
    }
    // An unexpected success is turned into a marked text, so the comparison fails and shows the
    // answer instead of asking a success for its error.
    static std::string failure(const base::Result<std::string>& result) {
        return result ? "<answered " + *result + ">" : result.error().chained_text();
    }

    FakeRemoteCommandRunner machines_;
};

TEST_F(FetchVmClusterResources, OneMemberPerAddressInItsStandardForm) {
    // The three lines are the processors, the memory and the storage. The answer's memory is the
    // second number divided by 1024 (2097152 gives 2048), and its storage is the third divided by
    // 1048576 (10737418240 gives 10240).
    machines_.answer("10.0.0.1", ExecOutput{0, "4\n2097152\n10737418240\n", ""});
    // A leading plus sign and carriage returns must not stop the output from being read.
    machines_.answer("fd00::5", ExecOutput{0, "+300\r\n1024\r\n1048576\r\n", ""});
    machines_.answer("10.0.0.2", ExecOutput{1, "", "df: boom\n"});

    // The IPv6 address is written in capitals with spare zeros and comes back as "[fd00::5]". The
    // address given twice must give a single member.
    auto answer = fetch(params({"10.0.0.1", "[FD00:0:0::5]", "10.0.0.2", "10.0.0.1"}, 2222));
    ASSERT_TRUE(answer) << answer.error().chained_text();
    // The members are ordered by address and not by request, so the IPv6 machine moves from second
    // to last. In the error, the doubled backslash is JSON's escape for one, because the message
    // already holds the line break as a visible backslash and n. That machine's failure leaves the
    // others' results in place.
    EXPECT_EQ(
        *answer,
        R"({"10.0.0.1:2222":{"status":"success","resources":{"cpu":4,"memory_mb":2048,"storage_mb":10240}},)"
        R"("10.0.0.2:2222":{"status":"error","message":"SSH command failed on 10.0.0.2:2222 (exit Some(1)): df: boom\\n"},)"
        R"("[fd00::5]:2222":{"status":"success","resources":{"cpu":300,"memory_mb":1,"storage_mb":1}}})");

    // Every entry is probed, a repeated one too, with the operator's user on the one port.
    auto calls = machines_.calls();
    // Four calls for three members: the repeated address is probed twice and merged only in the
    // answer.
    ASSERT_EQ(calls.size(), 4u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.port, 2222);
        ASSERT_TRUE(call.login.has_value());
        EXPECT_EQ(call.login->user, "operator");
        EXPECT_EQ(call.command, remote::probe::resource_command);
    }
}

// The bad hostname stands between two good ones, so a command that probed while still parsing
// would be caught contacting the first.
TEST_F(FetchVmClusterResources, AHostnameThatIsNoAddressFailsBeforeAnyMachineIsContacted) {
    machines_.answer("10.0.0.1", ExecOutput{0, "1\n1024\n1048576\n", ""});
    struct Case {
        std::string hostname;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"node1", "Invalid socket address: 'node1:22'"},
        {"10.0.0.7 ", "Invalid socket address: '10.0.0.7 :22'"},
        {" 10.0.0.7", "Invalid socket address: ' 10.0.0.7:22'"},
        {"fd00::5", "Invalid socket address: 'fd00::5:22'"},
        {"[10.0.0.7]", "Invalid socket address: '[10.0.0.7]:22'"},
        {"10.0.0.7:22", "Invalid socket address: '10.0.0.7:22:22'"},
        {"", "Invalid socket address: ':22'"},
        {"10.0.0.07", "Invalid socket address: '10.0.0.07:22'"},
        {"node\n1", "Invalid socket address: 'node\\n1:22'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure(fetch(params({"10.0.0.1", c.hostname, "10.0.0.1"}))), c.message) << c.hostname;
    }
    // Checked once after all the cases, since the runner keeps its calls for the whole test.
    EXPECT_TRUE(machines_.calls().empty());
}

TEST_F(FetchVmClusterResources, TheKeyFileIsReadEvenWithoutMachines) {
    // With a good key and no machines the answer is an empty object and not an error.
    EXPECT_EQ(fetch(params({})), std::string("{}"));

    ScopedEnv home("HOME", dir_->path().c_str());
    const std::string home_text = dir_->path().string();
    // The byte E9 would begin a longer UTF-8 sequence, but the file ends there, so the text is
    // invalid.
    installer_tests::write_file(dir_->path() / "latin1_key", "cl\xe9");
    // An ordinary open of a pipe for reading waits for a writer, and there is none here; the
    // expected answer is a prompt refusal.
    ASSERT_EQ(::mkfifo((dir_->path() / "fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string message;
    };
    // The quoted path is the one the page gave, with its "~", while the reason names the expanded
    // path.
    const std::vector<Case> cases = {
        {"~/missing", "Failed to read SSH private key from '~/missing': cannot examine " + home_text +
                          "/missing: No such file or directory (os error 2)"},
        {"~", "Failed to read SSH private key from '~': " + home_text + " is not a regular file"},
        {home_text + "/fifo",
         "Failed to read SSH private key from '" + home_text + "/fifo': " + home_text + "/fifo is not a regular file"},
        {"~/latin1_key", "Failed to read SSH private key from '~/latin1_key': stream did not contain valid UTF-8"},
    };
    // The host list is empty, so each failure can only come from the key file.
    for (const auto& c : cases) {
        auto p = params({});
        p.private_key_path = c.path;
        EXPECT_EQ(failure(fetch(p)), c.message) << c.path;
    }
    // "~/" names the home folder's file.
    installer_tests::write_file(dir_->path() / "id_copy", installer_tests::read_file(key_.private_key));
    // A full answer here shows that the copy of the key was found through "~/" and accepted.
    machines_.answer("10.0.0.1", ExecOutput{0, "1\n1024\n1048576\n", ""});
    auto p = params({"10.0.0.1"});
    p.private_key_path = "~/id_copy";
    EXPECT_EQ(
        fetch(p),
        std::string(R"({"10.0.0.1:22":{"status":"success","resources":{"cpu":1,"memory_mb":1,"storage_mb":1}}})"));
}

}  // namespace
}  // namespace installer_commons::engine::commands

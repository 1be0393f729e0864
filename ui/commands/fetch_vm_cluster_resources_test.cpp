// The machine resource probe through the dispatcher: the argument in both
// forms with the one port rule, and real machines (throwaway sshd servers on
// loopback addresses sharing one port) probed at once, their host keys
// recorded in the state directory's known_hosts and verified afterwards.

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <sstream>

#include "commons/base/files.h"
#include "commons/config/config_test_support.h"
#include "commons/remote/probe/vm.h"
#include "tests/support/key_folder_test.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_files.h"
#include "ui/commands/command_test_fixture.h"

namespace installer_ui_lib {
namespace {

using installer_tests::SshdFixture;
using installer_tests::SshdOptions;
using nlohmann::json;
using testing::Answer;
using testing::rejected;
using testing::resolved;

constexpr std::string_view command = "fetch_vm_cluster_resources";

// Gives each test a fresh state directory and a key without a passphrase. Tests that log in to a
// server replace user_ with the name that server reports.
class FetchVmClusterResourcesCommand : public testing::CommandTest {
protected:
    void SetUp() override {
        // The command derives its known_hosts location from this environment, so the keys it
        // records land in the temporary folder, where the tests can read them.
        test_app.app.manage(installer_commons::base::Environment{{"INSTALLER_STATE_DIR", state_.path().string()}});
        auto key = installer_tests::make_test_key(state_.path(), "id_ed25519", "ed25519",
                                                  installer_tests::TestKeyForm::openssh, std::nullopt);
        ASSERT_TRUE(key) << key.error().chained_text();
        key_ = *key;
    }

    // Builds the object form from plain host names. The port is left null unless given, and the
    // password is null because key_ has none.
    json params(json hostnames, json port = nullptr) const {
        json nodes = json::array();
        for (const auto& hostname : hostnames) nodes.push_back({{"hostname", hostname}});
        return {{"vm_nodes", nodes},
                {"ssh_user", user_},
                {"ssh_private_key_path", key_.private_key.string()},
                {"ssh_private_key_password", nullptr},
                {"ssh_port", port}};
    }

    Answer probe(const json& p) { return invoke(std::string(command), {{"params", p}}); }

    installer_commons::base::TempDir state_ = installer_commons::base::TempDir::create("probe-state-").value();
    installer_tests::TestKey key_;
    std::string user_ = "operator";
};

TEST_F(FetchVmClusterResourcesCommand, ArgumentsInEitherFormAndOnePortRule) {
    auto refused = [](std::string reason) {
        return rejected(fmt::format("invalid args `params` for command `{}`: {}", command, reason));
    };
    // Starts from an argument that is otherwise valid, so the changed key is the only possible
    // reason for a refusal. The empty machine list means that an accepted row contacts nothing.
    auto with = [&](std::string key, json value) {
        json p = params(json::array());
        p[key] = std::move(value);
        return p;
    };
    auto without = [&](std::string key) {
        json p = params(json::array());
        p.erase(key);
        return p;
    };
    const std::string port_refused = "Port must be between 1 and 65535";
    struct Case {
        json payload;
        Answer answer;
    };
    // The rows cover both forms of the argument and the port range: "70000" lies above 65535 and
    // is refused, while "+2222" is accepted with its sign. The last row also shows the default
    // port: with ssh_port null the address becomes node1:22, and as a name is no socket address
    // the whole call is rejected, not just that machine.
    const std::vector<Case> cases = {
        {json::object(), rejected("invalid args `params` for command `fetch_vm_cluster_resources`: command "
                                  "fetch_vm_cluster_resources missing required key params")},
        {{{"params", 5}}, refused("invalid type: number, expected struct FetchVmClusterResourcesParams")},
        {{{"params", json::object()}}, refused("missing field `vm_nodes`")},
        {{{"params", without("ssh_user")}}, refused("missing field `ssh_user`")},
        {{{"params", without("ssh_private_key_path")}}, refused("missing field `ssh_private_key_path`")},
        {{{"params", with("vm_nodes", json::object())}}, refused("invalid type: map, expected a sequence")},
        {{{"params", with("vm_nodes", {5})}}, refused("invalid type: number, expected struct VmInput")},
        {{{"params", with("vm_nodes", {json::object()})}}, refused("missing field `hostname`")},
        {{{"params", with("vm_nodes", json::array({json::array({"10.0.0.1", "10.0.0.2"})}))}},
         refused("invalid length 2, expected struct VmInput with 1 element")},
        {{{"params", with("ssh_user", nullptr)}}, refused("invalid type: null, expected a string")},
        {{{"params", with("ssh_private_key_password", 1234)}}, refused("invalid type: number, expected a string")},
        {{{"params", with("ssh_port", 22)}}, refused("invalid type: number, expected a string")},
        {{{"params", with("ssh_port", "0")}}, refused("invalid SSH port \"0\": " + port_refused)},
        {{{"params", with("ssh_port", "70000")}}, refused("invalid SSH port \"70000\": " + port_refused)},
        {{{"params", with("ssh_port", "-1")}}, refused("invalid SSH port \"-1\": " + port_refused)},
        {{{"params", with("ssh_port", "twenty-two")}}, refused("invalid SSH port \"twenty-two\": " + port_refused)},
        {{{"params", json::array({json::array(), user_, key_.private_key.string(), nullptr})}},
         refused("invalid length 4, expected struct FetchVmClusterResourcesParams with 5 elements")},
        // Without machines the key file is still read, and the answer is empty.
        {{{"params", json::array({json::array(), user_, key_.private_key.string(), nullptr, ""})}},
         resolved(json::object())},
        {{{"params", with("ssh_port", "+2222")}}, resolved(json::object())},
        {{{"params", without("ssh_port")}}, resolved(json::object())},
        {{{"params", with("ssh_private_key_path", "/nonexistent/id")}},
         rejected("Failed to read SSH private key from '/nonexistent/id': cannot examine /nonexistent/id: No such "
                  "file or directory (os error 2)")},
        {{{"params", with("vm_nodes", {{{"hostname", "node1"}}})}}, rejected("Invalid socket address: 'node1:22'")},
    };
    for (const auto& c : cases) EXPECT_EQ(invoke(std::string(command), c.payload), c.answer) << c.payload.dump();
}

// Servers on several loopback addresses that all listen on one port, as the
// machines of a cluster do.
class LoopbackMachines {
public:
    // Starts one server per address, the first with a real shell and the
    // others answering the resource command as scripted.
    static std::optional<LoopbackMachines> start(const std::vector<std::string>& addresses,
                                                 const std::vector<std::string>& outputs, const std::string& key_line) {
        // The first server's port is demanded of all the others, and one of them may find it taken
        // on its own address. Each attempt therefore begins with a new object, whose port_ is 0
        // again, and the servers of the failed attempt go away with the old one.
        for (int attempt = 0; attempt < 5; ++attempt) {
            LoopbackMachines machines;
            bool started = true;
            for (std::size_t i = 0; i < addresses.size() && started; ++i) {
                SshdOptions options;
                options.address = addresses[i];
                options.port = machines.port_;
                options.authorized_keys = {key_line};
                // The first address has no script, so outputs is shifted by one: five addresses
                // need four outputs, and the last, i = 4, uses outputs[3].
                if (i > 0) {
                    options.forced_command = installer_tests::scripted_forced_command(
                        {{std::string(installer_commons::remote::probe::resource_command), outputs[i - 1], "", 0}});
                }
                auto server = SshdFixture::start(std::move(options));
                if (!server) {
                    started = false;
                    break;
                }
                // From the second server on, this is the port that options.port asks for.
                machines.port_ = server->port();
                machines.servers_.push_back(std::make_unique<SshdFixture>(std::move(*server)));
            }
            if (started) return machines;
        }
        return std::nullopt;
    }

    std::uint16_t port() const { return port_; }
    // The index follows the order of the addresses given to start. It is not checked, so it must
    // be below size().
    SshdFixture& server(std::size_t i) { return *servers_[i]; }
    std::size_t size() const { return servers_.size(); }

private:
    std::uint16_t port_ = 0;
    std::vector<std::unique_ptr<SshdFixture>> servers_;
};

TEST_F(FetchVmClusterResourcesCommand, FiveMachinesAnswerAtOnceAndTheirHostKeysAreKept) {
    const std::vector<std::string> addresses = {"127.0.0.31", "127.0.0.32", "127.0.0.33", "127.0.0.34", "127.0.0.35"};
    // Each script prints the processor count, the memory in KiB and the storage in bytes, one to a
    // line. For the first, 2097152 / 1024 gives 2048 MB of memory and 10737418240 / 1048576 gives
    // 10240 MB of storage. Each following machine has twice as much.
    const std::vector<std::string> scripted = {"2\n2097152\n10737418240\n", "4\n4194304\n21474836480\n",
                                               "8\n8388608\n42949672960\n", "16\n16777216\n85899345920\n"};
    auto machines = LoopbackMachines::start(addresses, scripted, key_.public_line);
    ASSERT_TRUE(machines) << "cannot start servers sharing one port";
    // Has to come before params(), which copies user_ into the argument.
    user_ = machines->server(0).user();
    const std::string port = std::to_string(machines->port());
    const std::string closed = "127.0.0.36";  // nothing listens there

    json hostnames = json(addresses);
    hostnames.push_back(closed);
    Answer answer = probe(params(hostnames, port));
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    // Five servers and the closed address make six entries: a machine that does not answer gets
    // its own entry and does not fail the call.
    ASSERT_EQ(answer.value.size(), 6u) << answer.value.dump();

    // Entries are keyed by address and port. This machine runs the real command, so its numbers
    // depend on the host running the test and only lower bounds can be checked.
    const json& measured = answer.value[addresses[0] + ":" + port];
    EXPECT_EQ(measured["status"], "success") << measured.dump();
    EXPECT_GE(measured["resources"]["cpu"].get<int>(), 1);
    EXPECT_GT(measured["resources"]["memory_mb"].get<std::uint64_t>(), 0u);
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        // Follows the scripts: i = 1 gives 2 processors, 2 * 1024 = 2048 MB of memory and 2 * 5120
        // = 10240 MB of storage, up to 16 processors for i = 4.
        const std::uint64_t cpu = 1u << i;
        EXPECT_EQ(answer.value[addresses[i] + ":" + port],
                  (json{{"status", "success"},
                        {"resources", {{"cpu", cpu}, {"memory_mb", cpu * 1024}, {"storage_mb", cpu * 5120}}}}))
            << addresses[i];
    }
    const json& refused = answer.value[closed + ":" + port];
    EXPECT_EQ(refused["status"], "error");
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("SSH error on " + closed + ":" + port))
        << refused.dump();

    // First contact recorded every machine's key in the state directory.
    const std::string known_hosts = installer_tests::read_file(state_.path() / "known_hosts");
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        // Only the first two words of the public key line, type and key, appear in known_hosts;
        // whatever follows them is dropped before the comparison.
        std::istringstream host_line(machines->server(i).host_public_key("ed25519"));
        std::string type, blob;
        host_line >> type >> blob;
        EXPECT_NE(known_hosts.find(fmt::format("[{}]:{} {} {}\n", addresses[i], port, type, blob)), std::string::npos)
            << addresses[i] << " missing from:\n"
            << known_hosts;
    }

    // A machine whose key changed is refused; the others are still known.
    ASSERT_TRUE(machines->server(2).restart_with_new_host_keys());
    Answer again = probe(params(json(addresses), port));
    ASSERT_TRUE(again.ok) << again.value.dump();
    const json& impostor = again.value[addresses[2] + ":" + port];
    EXPECT_EQ(impostor["status"], "error");
    EXPECT_NE(impostor["message"].get<std::string>().find("host key"), std::string::npos) << impostor.dump();
    EXPECT_EQ(again.value[addresses[1] + ":" + port]["status"], "success");
    // The file has to be unchanged byte for byte: the new key neither replaces the old one nor is
    // added beside it, and machines already known are not written a second time.
    EXPECT_EQ(installer_tests::read_file(state_.path() / "known_hosts"), known_hosts);
}

// A key that cannot be unlocked is reported per machine in a resolved answer, unlike a missing key
// file, which rejects the call. The second address has no server started for it, yet it gets the
// same key error. It is sent in its long form and must come back as [::1].
TEST_F(FetchVmClusterResourcesCommand, AWrongPassphraseFailsEveryMachineAndTheIpv6NameIsCompressed) {
    auto locked = installer_tests::make_test_key(state_.path(), "locked", "ed25519",
                                                 installer_tests::TestKeyForm::openssh, std::string("right horse"));
    ASSERT_TRUE(locked) << locked.error().chained_text();
    SshdOptions options;
    options.address = "127.0.0.37";
    options.authorized_keys = {locked->public_line};
    auto server = SshdFixture::start(std::move(options));
    ASSERT_TRUE(server) << server.error().chained_text();
    const std::string port = std::to_string(server->port());

    json p = params(json::array({"127.0.0.37", "[0:0:0:0:0:0:0:1]"}), port);
    p["ssh_private_key_path"] = locked->private_key.string();
    p["ssh_private_key_password"] = "wrong horse";
    Answer answer = probe(p);
    ASSERT_TRUE(answer.ok) << answer.value.dump();
    ASSERT_EQ(answer.value.size(), 2u) << answer.value.dump();
    for (const auto& name : {"127.0.0.37:" + port, "[::1]:" + port}) {
        const json& member = answer.value[name];
        EXPECT_EQ(member["status"], "error") << name << answer.value.dump();
        EXPECT_TRUE(member["message"].get<std::string>().starts_with("Failed to load SSH key: ")) << member.dump();
    }
    // No login reached the server, so the error came from loading the key and not from the server
    // turning it away.
    EXPECT_EQ(server->accepted_logins(), 0);

    // The same key with the right passphrase now succeeds, which shows that the passphrase alone
    // caused the failure above. The user is set too, since this time a login really takes place.
    p["ssh_private_key_password"] = "right horse";
    p["vm_nodes"] = json::array({{{"hostname", "127.0.0.37"}}});
    user_ = server->user();
    p["ssh_user"] = user_;
    Answer unlocked = probe(p);
    EXPECT_EQ(unlocked.value["127.0.0.37:" + port]["status"], "success") << unlocked.value.dump();
}

}  // namespace
}  // namespace installer_ui_lib

/*
 * Checks the YAML form of the run's records in both directions. Values go through a writer and
 * then emit_yaml, and the resulting text is compared exactly; texts go through parse_yaml and then
 * a reader called on the root node with a default ReadForm. Round trips compare the value read
 * back with the one written, and refused input is compared by message, so a change of member
 * order, quoting, position or wording in the records fails here.
 */
#include "commons/engine/store/run_records.h"

#include <gtest/gtest.h>

#include <string>

#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_writer.h"

namespace installer_commons::engine::store {

namespace yaml = platform::yaml;
namespace {

using yaml::ReadForm;

// Returns what the reader returns, by value. The parsed document is a local that ends with this
// call, so a reader used here must return data of its own and no references into the nodes.
template <typename Read>
auto read_text_as(std::string_view text, Read&& read) {
    auto document = yaml::parse_yaml(text);
    EXPECT_TRUE(document) << text;
    return read(document->root(), ReadForm{});
}

// The reader's message for a node record, or "(read)".
std::string node_message(std::string_view text) {
    auto node = read_text_as(text, read_node_credentials);
    return node ? "(read)" : node.error().text();
}

std::string emit(const yaml::YamlValue& value) {
    auto text = yaml::emit_yaml(value);
    // EXPECT_TRUE records a failure without stopping the test, so the next line falls back to the
    // empty text instead of reading a value that is not there.
    EXPECT_TRUE(text);
    return text.value_or("");
}

NodeCredentials key_node(std::string host, std::string path) {
    return NodeCredentials{std::move(host), 22, "ubuntu", PrivateKey{std::move(path)}};
}

TEST(RunRecords, ClusterCredentialsWriteEveryMemberAndReadBack) {
    // The second node's key path is the text "22", which looks like a number; it tests that the
    // writer keeps such a path a string.
    ClusterCredentials credentials{{key_node("10.0.0.1", "C:\\Users\\op\\.ssh\\id_ed25519"), key_node("cp2", "22")},
                                   {}};
    auto value = write_cluster_credentials(credentials);
    ASSERT_TRUE(value) << value.error();
    const std::string text = emit(*value);
    // The quotes around '22' carry the round trip: a plain 22 would be read as an integer, which
    // the authentication member refuses (see NodeReadingRules). The Windows path needs no quotes,
    // and its backslashes are not doubled. The empty worker list is written as [] and not left
    // out.
    EXPECT_EQ(text,
              "control_plane_nodes:\n"
              "- hostname: 10.0.0.1\n"
              "  ssh_port: 22\n"
              "  ssh_user: ubuntu\n"
              "  authentication: C:\\Users\\op\\.ssh\\id_ed25519\n"
              "- hostname: cp2\n"
              "  ssh_port: 22\n"
              "  ssh_user: ubuntu\n"
              "  authentication: '22'\n"
              "worker_nodes: []\n");
    auto back = read_text_as(text, read_cluster_credentials);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, credentials);
}

TEST(RunRecords, WritingRefusesWhatCannotBeReadBack) {
    // One node with a password fails the whole write, so the caller gets an error and no partial
    // document.
    NodeCredentials password{"cp1", 22, "root", Password{base::SecretText("hunter2")}};
    auto written = write_cluster_credentials({{password}, {}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "the enum variant NodeAuthentication::Password cannot be serialized");

    // The byte 0xFF occurs nowhere in valid UTF-8, so this path cannot be written as text and the
    // writer reports it instead of altering it.
    auto bad_path = write_node_credentials(key_node("cp1", "/home/op/\xff.key"));
    ASSERT_FALSE(bad_path);
    EXPECT_EQ(bad_path.error(), "path contains invalid UTF-8 characters");
}

TEST(RunRecords, NodeReadingRules) {
    const std::string ok = "hostname: h\nssh_port: 22\nssh_user: u\n";
    struct Case {
        std::string text;
        std::string message;
    };
    // Positions count from 1. "authentication: " is 16 characters, so its value starts at column
    // 17; with nothing after the key the position is column 16, right behind the colon. A missing
    // field is placed at the start of the record, a duplicate at the second key. The port 70000 is
    // above 65535, the largest u16. Where both hostname and ssh_user are missing, hostname is the
    // one reported. Unknown keys such as extra are skipped, whatever their value.
    const Case cases[] = {
        {ok + "authentication: /k", "(read)"},
        {ok + "authentication: '22'", "(read)"},
        {ok + "authentication: /k\nextra: [1, 2]", "(read)"},
        {ok + "authentication: 22",
         "authentication: data did not match any variant of untagged enum NodeAuthentication at line 4 column 17"},
        {ok + "authentication: true",
         "authentication: data did not match any variant of untagged enum NodeAuthentication at line 4 column 17"},
        {ok + "authentication:",
         "authentication: data did not match any variant of untagged enum NodeAuthentication at line 4 column 16"},
        {ok + "authentication: {path: /k}",
         "authentication: data did not match any variant of untagged enum NodeAuthentication at line 4 column 17"},
        {"hostname: h\nssh_user: u\nauthentication: /k", "missing field `ssh_port` at line 1 column 1"},
        {"ssh_port: 22\nauthentication: /k", "missing field `hostname` at line 1 column 1"},
        {"hostname: h\nssh_port: 70000\nssh_user: u\nauthentication: /k",
         "ssh_port: invalid value: integer `70000`, expected u16 at line 2 column 11"},
        {"hostname: h\nhostname: i\nssh_port: 22\nssh_user: u\nauthentication: /k",
         "duplicate field `hostname` at line 2 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(node_message(c.text), c.message) << c.text;
}

TEST(RunRecords, RoleIsReadCaseSensitively) {
    // Gives the role's name or the bare message; unlike the text() used in node_message, message()
    // carries neither the member's path nor the position.
    auto role_of = [](std::string_view role) {
        auto vm = read_text_as("name: vm-1\nip_address: 10.0.0.5\nrole: " + std::string(role), read_provisioned_vm);
        return vm ? to_string(vm->role) : vm.error().message();
    };
    EXPECT_EQ(role_of("Master"), "Master");
    EXPECT_EQ(role_of("Worker"), "Worker");
    EXPECT_EQ(role_of("master"), "unknown variant `master`, expected `Master` or `Worker`");
    EXPECT_EQ(emit(write_provisioned_vm({"vm-1", "10.0.0.5", VMRole::worker})),
              "name: vm-1\nip_address: 10.0.0.5\nrole: Worker\n");
}

TEST(RunRecords, PreflightResultsRoundTripAndRequireEveryMember) {
    // One check passed and one that is not critical failed. all_critical_passed is false although
    // the only critical check passed, so the round trip also shows that the flags are carried as
    // given and not worked out from the checks.
    PreflightResults results{
        false, false, {{"cpu", "CPU count", true, true, "4 cores"}, {"disk", "Disk", false, false, "10 GiB free"}},
        1,     1,     0,
        1};
    const std::string text = emit(write_preflight_results(results));
    // Cutting the text at the first "checks" leaves what the writer puts before the list: the two
    // flags and nothing else.
    EXPECT_EQ(text.substr(0, text.find("checks")), "all_critical_passed: false\nall_passed: false\n");
    auto back = read_text_as(text, read_preflight_results);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, results);

    // Everything is present except the check's id, so the error has to come from inside the list.
    // Its path then names the item by its index from 0.
    auto missing_id = read_text_as(
        "all_critical_passed: true\nall_passed: true\npassed_count: 0\nfailed_count: 0\ncritical_failures: 0\n"
        "warnings: 0\nchecks:\n- name: n\n  passed: true\n  critical: true\n  message: m\n",
        read_preflight_results);
    ASSERT_FALSE(missing_id);
    EXPECT_EQ(missing_id.error().path(), "checks[0]");
    EXPECT_EQ(missing_id.error().message(), "missing field `id`");
}

TEST(RunRecords, DebugFormHidesAPassword) {
    NodeCredentials node{"cp1", 2222, "root", Password{base::SecretText("hunter2")}};
    const std::string debug = to_debug(node);
    EXPECT_EQ(debug.find("hunter2"), std::string::npos);
    // Without this line the test would also pass if the debug form left out the authentication
    // altogether.
    EXPECT_NE(debug.find("SecretText([REDACTED])"), std::string::npos);
}

}  // namespace
}  // namespace installer_commons::engine::store

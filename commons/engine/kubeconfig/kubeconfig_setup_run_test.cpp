/*
 * Runs KubeconfigSetup::execute from the fetch to the recorded cluster, against a node that lives
 * on a leased loopback address. Each test calls start_node first, because it settles the reply
 * that serve_over_sshd and make_context then hand out; serve_over_sshd has to come before
 * make_context, which takes the login and port from it. One test goes through a real sshd, and the
 * others use a scripted command runner. Results are read from the context's recorded cluster, the
 * files under the temporary home and state directory, the captured log and the API server's list
 * of requests.
 */
#include "commons/engine/kubeconfig/kubeconfig_setup.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/engine/core/context.h"
#include "commons/engine/kubeconfig/kubeconfig_merge.h"
#include "commons/platform/kube/kubeconfig.h"
#include "tests/support/fake_remote_command_runner.h"
#include "tests/support/hostile_node_kubeconfig.h"
#include "tests/support/kube_api_fixture.h"
#include "tests/support/loopback_leases.h"
#include "tests/support/requirements.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::kubeconfig {
namespace {

using installer_tests::FakeRemoteCommandRunner;
using installer_tests::KubeApiFixture;
using installer_tests::KubeApiOptions;
using installer_tests::SshdFixture;
using remote::ssh::ExecOutput;

// Scripted into the sshd and compared with the command the fake runner recorded, so a change to
// the command in the executor has to be carried over here.
constexpr std::string_view fetch_command = "sudo cat /etc/rancher/rke2/rke2.yaml";

// The node: its API server on port 6443 and its SSH side (scripted, or a
// real sshd) share one loopback address, as on a real control-plane machine.
//
// The API server's port is fixed (the fetched kubeconfig names it), and test
// programs, of this run or of another checkout's, run side by side: each test
// holds a block of loopback addresses of its own while it runs.
class KubeconfigSetupRun : public ::testing::Test {
protected:
    // A failed ASSERT returns from here at once and the test body is then skipped, so the tests
    // may dereference network_ and dir_ without checking them.
    void SetUp() override {
        auto network =
            installer_tests::LoopbackNetwork::take(::testing::UnitTest::GetInstance()->current_test_info()->name());
        ASSERT_TRUE(network) << network.error().message();
        network_.emplace(std::move(*network));
        node_address = network_->address(2);
        auto dir = base::TempDir::create_in_system_temp("setup-test-");
        ASSERT_TRUE(dir);
        dir_.emplace(std::move(*dir));
        // Home starts without a .kube directory, so its absence after a run proves that nothing
        // was merged.
        std::filesystem::create_directories(home());
        // One key pair serves both ends: its private file goes into the settings and the node
        // credentials, its public line into the sshd's authorized keys.
        auto key = installer_tests::make_test_key(dir_->path(), "id", "ed25519", installer_tests::TestKeyForm::openssh,
                                                  std::nullopt);
        ASSERT_TRUE(key) << key.error().message();
        key_ = *key;
    }

    // Handed to the context as HOME, so a merge goes to .kube/config below it and not to the file
    // of whoever runs the tests.
    std::filesystem::path home() const { return dir_->path() / "home"; }

    // Declared first because members are destroyed in reverse order: the address lease must
    // outlive the servers that listen on it.
    std::optional<installer_tests::LoopbackNetwork> network_;
    std::string node_address;

    // The node's API server, and what the node answers the fetch with: the
    // server's own admin kubeconfig unless `reply` says otherwise.
    void start_node(KubeApiOptions api_options, std::optional<ExecOutput> reply = std::nullopt) {
        // Overrides what the caller set, so a test's options need to carry only behaviour, such as
        // denied verbs.
        api_options.address = node_address;
        api_options.port = 6443;
        // The new server starts before the old api_ is replaced. A test that calls this in a loop
        // has to reset api_ at the end of each round, or both would want the same address and
        // port.
        auto api = KubeApiFixture::start(std::move(api_options));
        ASSERT_TRUE(api) << api.error().message();
        api_ = std::move(*api);
        if (!reply) {
            auto rke2 = api_->admin_kubeconfig("system:admin", "https://127.0.0.1:6443");
            ASSERT_TRUE(rke2);
            reply = ExecOutput{0, *rke2, ""};
        }
        reply_ = std::move(*reply);
    }

    // The fetch is answered by a real SSH server on the node's address, for
    // the contexts made after this.
    void serve_over_sshd() {
        installer_tests::SshdOptions sshd_options;
        sshd_options.address = node_address;
        sshd_options.authorized_keys = {key_.public_line};
        // A process has to exit with some number, so a reply without an exit status is served as
        // 255.
        sshd_options.forced_command = installer_tests::scripted_forced_command(
            {installer_tests::ScriptedReply{std::string(fetch_command), reply_.stdout_bytes, reply_.stderr_bytes,
                                            static_cast<int>(reply_.exit_status.value_or(255))}});
        auto sshd = SshdFixture::start(std::move(sshd_options));
        ASSERT_TRUE(sshd) << sshd.error().message();
        sshd_.emplace(std::move(*sshd));
    }

    // A run whose node answers the fetch with the reply of start_node: over
    // SSH once serve_over_sshd was called, else through a scripted machine
    // (`machines_`).
    Context make_context(bool with_credentials = true) {
        // Without an sshd the login is "ubuntu" on port 22; the fetch failure cases expect these
        // values in the error text and in the recorded call.
        const std::string user = sshd_ ? sshd_->user() : "ubuntu";
        const std::uint16_t port = sshd_ ? sshd_->port() : 22;
        config::Config config;
        config.settings.ssh = config::SshConfig{user, {}, {key_.private_key.string()}, std::nullopt};
        config.infrastructure = config::K8sInstallation{{{{node_address, port, {}, {}}}, {}}};
        Context context(std::move(config), (dir_->path() / "state").string(),
                        base::Environment{{"HOME", home().string()}});
        // Temporary-file mode puts its kubeconfig into this directory.
        std::filesystem::create_directories(context.state_dir);
        // Leaving the credentials out gives a run that has infrastructure configured but no node
        // login recorded, which execute must refuse before it runs a command.
        if (with_credentials) {
            context.state.credentials = store::ClusterCredentials{
                {store::NodeCredentials{node_address, port, user, store::PrivateKey{key_.private_key.string()}}}, {}};
        }
        // With an sshd running, context.ssh is left as the context made it, so the fetch opens a
        // real connection.
        if (!sshd_) {
            auto machines = std::make_unique<FakeRemoteCommandRunner>();
            machines->answer(node_address, reply_);
            // The context owns the runner. This pointer lets a test change the answer or read the
            // calls, and dangles once that context is gone; the next scripted make_context points
            // it at the new runner.
            machines_ = machines.get();
            context.ssh = std::move(machines);
        }
        return context;
    }

    std::optional<base::TempDir> dir_;
    installer_tests::TestKey key_;
    std::unique_ptr<KubeApiFixture> api_;
    // Read when serve_over_sshd or make_context is called, so a test may still replace it between
    // start_node and those calls.
    ExecOutput reply_;
    // Whether this holds a value decides which of the two SSH sides make_context uses.
    std::optional<SshdFixture> sshd_;
    // Null until make_context has built a scripted context; with a real sshd it is not set.
    FakeRemoteCommandRunner* machines_ = nullptr;
};

// The whole path in merge mode: the node's context "default" is fetched, merged into the
// operator's file as "k8s", checked against the API server and then recorded.
TEST_F(KubeconfigSetupRun, FetchesMergesValidatesAndRecordsTheCluster) {
    start_node({});
    serve_over_sshd();
    Context context = make_context();
    // The prefix becomes the name of both the merged context and the recorded cluster, in place of
    // the node's "default".
    context.state.vm_config = config::VMConfig{};  // prefix "k8s"
    base::log::CaptureSink log;
    auto status = KubeconfigSetup().execute(context, {});
    ASSERT_TRUE(status) << status.error().chained_text();
    std::filesystem::path written = home() / ".kube" / "config";
    ASSERT_TRUE(context.state.kubernetes_cluster);
    const config::KubernetesCluster& cluster = *context.state.kubernetes_cluster;
    EXPECT_EQ(cluster.name, "k8s");
    EXPECT_EQ(cluster.server_url, "https://" + node_address + ":6443");
    EXPECT_EQ(std::get<config::KubeconfigFile>(cluster.auth_method), (config::KubeconfigFile{written.string(), "k8s"}));
    // Pins the exact number of POST requests of one successful run, so a change in what the run
    // asks the API server has to be reflected here.
    EXPECT_EQ(api_->request_count("POST"), 133u);
    // The server saw the administrator of the fetched file, which shows that the merged
    // credentials were really used for the check.
    EXPECT_EQ(api_->requests().back().user, "system:admin");
    EXPECT_EQ(log.matching("Fetching kubeconfig from " + sshd_->user() + "@" + node_address + "...").size(), 1u);
    EXPECT_EQ(log.matching("Fetched kubeconfig context: default").size(), 1u);
    // Being the last record matters: success is reported only after everything else has been
    // logged.
    EXPECT_EQ(log.records().back().text, "✓ Kubernetes credentials validated successfully");

    // Skipped where kubectl is not installed. Where it is, it proves that a second reader accepts
    // the merged file, not just the installer's own parser.
    if (installer_tests::optional_program("kubectl")) {
        auto version = installer_tests::run_kubectl(
            {"--kubeconfig", written.string(), "--context", "k8s", "get", "--raw", "/version"});
        ASSERT_TRUE(version) << "kubectl could not use the merged file";
        EXPECT_NE(version->find("\"minor\""), std::string::npos);
    }

    // A second fetch of the same credentials reuses the context.
    base::log::CaptureSink again;
    // The merged file from the first run is still in place, so the same credentials are found
    // there under "k8s" and no second name is made up for them.
    ASSERT_TRUE(KubeconfigSetup().execute(context, {}));
    EXPECT_EQ(again.matching("reusing context 'k8s'").size(), 1u);
}

// Temporary-file mode keeps the file in the state directory for the
// recorded cluster, beyond every in-memory copy of the record (a later
// process resumes with it); the next run that records another file removes
// it, and a run that fails its check keeps the recorded one.
TEST_F(KubeconfigSetupRun, TemporaryFileModeKeepsTheFileForTheRecordedClusterOnly) {
    start_node({});
    Context context = make_context();
    context.state.merge_with_existing_kubeconfig = false;
    ASSERT_TRUE(KubeconfigSetup().execute(context, {}));
    // Not even the directory is created, so the operator's own configuration is left alone in this
    // mode.
    EXPECT_FALSE(std::filesystem::exists(home() / ".kube"));
    const auto& method = std::get<config::KubeconfigFile>(context.state.kubernetes_cluster->auth_method);
    const std::filesystem::path path = method.path;
    EXPECT_EQ(path.parent_path(), context.state_dir);
    EXPECT_TRUE(path.filename().string().starts_with(".tmp"));
    // The file stands alone with no other entries to clash with, and its context keeps the node's
    // own name.
    EXPECT_EQ(method.context, "default");
    ASSERT_TRUE(std::filesystem::exists(path));
    // The file holds administrator credentials, so its mode must be exactly owner read and write
    // (0600), with no bits for group or others.
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Taken as a copy, like path above, because method refers into the context that the next
    // statement replaces.
    const config::KubernetesCluster first = *context.state.kubernetes_cluster;
    context = make_context();
    context.state.merge_with_existing_kubeconfig = false;
    EXPECT_TRUE(std::filesystem::exists(path)) << "the file went with the records in memory";

    // Puts the record back as a resumed process would have it. The next run learns from it which
    // file it is replacing.
    context.state.kubernetes_cluster = first;
    ASSERT_TRUE(KubeconfigSetup().execute(context, {}));
    const std::filesystem::path second =
        std::get<config::KubeconfigFile>(context.state.kubernetes_cluster->auth_method).path;
    EXPECT_NE(second, path);
    EXPECT_TRUE(std::filesystem::exists(second));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the replaced file stays behind";

    // Only the API server goes away; the scripted fetch still succeeds. The run therefore fails at
    // the access check, after it has obtained a new kubeconfig.
    api_.reset();
    auto unreachable = KubeconfigSetup().execute(context, {});
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(std::filesystem::exists(second)) << "a failed run removed the recorded file";
    // The first file was removed by the second run, so the one file that may remain is the
    // recorded one. A count of 2 would mean the failed run left its own behind.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(context.state_dir))
        files += entry.path().filename().string().starts_with(".tmp");
    EXPECT_EQ(files, 1u) << "the failed run left its own file behind";
}

// A single denied verb is enough to fail the run. The merge comes before the check and stays,
// while the recorded cluster changes only after the check has passed.
TEST_F(KubeconfigSetupRun, DeniedVerbFailsAndKeepsThePreviousCluster) {
    start_node({.denied = {"apps/deployments/create"}});
    Context context = make_context();
    // Differs from a fetched cluster in name, URL and kind of authentication, so any overwrite
    // would show in the comparison below.
    config::KubernetesCluster previous{"old", "https://old",
                                       config::ServiceAccountToken{"https://old", base::SecretText("t")}};
    context.state.kubernetes_cluster = previous;
    auto status = KubeconfigSetup().execute(context, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "Insufficient permissions: Some required resource permissions are missing");
    EXPECT_EQ(context.state.kubernetes_cluster, previous);
    EXPECT_TRUE(std::filesystem::exists(home() / ".kube" / "config")) << "the merge is not rolled back";
}

// The short message is the same for each fetch failure, so the cause has to be read from the
// chained text.
TEST_F(KubeconfigSetupRun, FetchFailuresNameTheirCause) {
    struct Case {
        FakeRemoteCommandRunner::Answer answer;
        std::string chain;
    };
    // In turn: a command that failed, one that ended without an exit status, one that succeeded
    // with bytes that are not UTF-8, and a login that was rejected. In the first case the newline
    // that ends stderr appears in the chain as a backslash and an n, while the line break before
    // "stderr:" is a real one.
    const Case cases[] = {
        {ExecOutput{1, "", "cat: /etc/rancher/rke2/rke2.yaml: No such file\n"},
         "I/O error: Failed to fetch kubeconfig from remote node. Exit code: Some(1)\n"
         "stderr: cat: /etc/rancher/rke2/rke2.yaml: No such file\\n"},
        {ExecOutput{std::nullopt, "", ""},
         "I/O error: Failed to fetch kubeconfig from remote node. Exit code: None\nstderr: "},
        {ExecOutput{0, "apiVersion: v1\n\xff\n", ""}, "I/O error: stream did not contain valid UTF-8"},
        {std::unexpected(remote::ssh::SshError::auth_failed("ubuntu@" + node_address + ":22")),
         "I/O error: SSH authentication failed for ubuntu@" + node_address + ":22"},
    };
    start_node({});
    for (const Case& c : cases) {
        Context context = make_context();
        // Replaces the good reply that make_context has just scripted.
        machines_->answer(node_address, c.answer);
        auto status = KubeconfigSetup().execute(context, {});
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), "I/O error");
        EXPECT_EQ(status.error().chained_text(), c.chain);
        EXPECT_FALSE(context.state.kubernetes_cluster);
        // The node's API server is up and would answer, so zero requests shows that the run
        // stopped at the fetch.
        EXPECT_EQ(api_->requests().size(), 0u);
        // The one command: the node's file, read as the node's login.
        auto calls = machines_->calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].host, node_address);
        EXPECT_EQ(calls[0].port, 22);
        EXPECT_EQ(calls[0].command, fetch_command);
        EXPECT_FALSE(calls[0].user);
        EXPECT_FALSE(calls[0].login);
    }

    Context without_credentials = make_context(false);
    // A configured cluster is present too, yet the error is still about missing credentials: with
    // infrastructure configured, the run does not fall back to kube_config.
    without_credentials.config.settings.kube_config =
        config::KubernetesCluster{"x", "https://x", config::ServiceAccountToken{"https://x", base::SecretText("t")}};
    EXPECT_EQ(KubeconfigSetup().execute(without_credentials, {}).error().message(),
              "Missing ClusterCredentials in context for inferred kubeconfig setup");
    // Credentials that exist but list no node get a message of their own, distinct from
    // credentials that are absent.
    without_credentials.state.credentials = store::ClusterCredentials{};
    EXPECT_EQ(KubeconfigSetup().execute(without_credentials, {}).error().message(),
              "No master nodes found in ClusterCredentials");
    EXPECT_TRUE(machines_->calls().empty());
}

// Empty output holds no YAML document and fails in parsing. The second file parses but names no
// current context, so there is nothing to select from it.
TEST_F(KubeconfigSetupRun, FetchedFilesWithoutAContextOrDocumentAreRefused) {
    struct Case {
        std::string output;
        std::string message;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"", "Kubeconfig YAML parse/serialize error"},
             {"apiVersion: v1\nkind: Config\nclusters: []\n", "No current context found in fetched kubeconfig"},
         }) {
        start_node({}, ExecOutput{0, c.output, ""});
        Context context = make_context();
        auto status = KubeconfigSetup().execute(context, {});
        ASSERT_FALSE(status);
        EXPECT_EQ(status.error().message(), c.message);
        EXPECT_FALSE(std::filesystem::exists(home() / ".kube"));
        // Frees the port for the next round's server.
        api_.reset();
    }
}

// A hostile control-plane node serves a file built to make the operator's
// computer read its files, run programs, route its traffic, reach its other
// clusters, or grow its kubeconfig without end. Each is refused before
// anything is merged or any request leaves: the operator's file keeps its
// bytes, and the server the node chose hears nothing.
TEST_F(KubeconfigSetupRun, AHostileNodesKubeconfigIsRefusedBeforeAnythingIsMergedOrSent) {
    using installer_tests::NodeAttack;
    struct Case {
        NodeAttack attack;
        // What message() gives; the key or name at fault appears only in the chain, which fragment
        // is searched for.
        std::string display;
        std::string fragment;  // of the error chain
    };
    const Case cases[] = {
        {NodeAttack::token_file, "Kubeconfig error", "sets \"tokenFile\" on user \"default\""},
        {NodeAttack::exec, "Kubeconfig error", "sets \"exec\" on user \"default\""},
        {NodeAttack::auth_provider, "Kubeconfig error", "sets \"auth-provider\""},
        {NodeAttack::client_key_file, "Kubeconfig error", "sets \"client-key\""},
        {NodeAttack::certificate_authority_file, "Kubeconfig error", "sets \"certificate-authority\""},
        {NodeAttack::proxy_url, "Kubeconfig error", "sets \"proxy-url\""},
        {NodeAttack::foreign_entries, "Kubeconfig error",
         "names the cluster \"prod\", which its kubeconfig does not hold"},
        {NodeAttack::alias_bomb, "Kubeconfig YAML parse/serialize error", "once its aliases are expanded"},
    };
    // Where the node would send the operator's secrets, and what it is after.
    KubeApiOptions bait_options;
    // The bait server accepts the content of the secret file as a token, so it would recognise the
    // operator if that file were sent to it.
    bait_options.tokens.emplace("operator-secret", "operator");
    auto bait = KubeApiFixture::start(std::move(bait_options));
    ASSERT_TRUE(bait) << bait.error().message();
    const auto secret_file = dir_->path() / "operator-secret";
    installer_tests::write_file(secret_file, "operator-secret\n");
    // Holds the "prod" entries that the foreign_entries attack points at. Merged by name, the
    // node's context would pick up this cluster and its production token.
    const std::string operators = R"(apiVersion: v1
kind: Config
current-context: prod
clusters: [{name: prod, cluster: {server: "https://prod.example:6443"}}]
users: [{name: prod-admin, user: {token: production-token}}]
contexts: [{name: prod, context: {cluster: prod, user: prod-admin}}]
)";
    std::filesystem::create_directories(home() / ".kube");
    const auto operators_file = home() / ".kube" / "config";

    for (const Case& c : cases) {
        // Written afresh for each case, so one case's result cannot affect the next comparison.
        installer_tests::write_file(operators_file, operators);
        std::filesystem::remove(secret_file.string() + ".touched");
        // start_node needs the finished reply before its own server exists, so a short-lived
        // server supplies a genuine file to tamper with. The inner scope ends that server before
        // start_node runs.
        std::string genuine;
        {
            KubeApiOptions options;
            options.address = node_address;
            auto node_api = KubeApiFixture::start(options);
            ASSERT_TRUE(node_api);
            genuine = (*node_api)->admin_kubeconfig("system:admin", "https://127.0.0.1:6443").value();
        }
        // For exec the target is a marker whose existence would prove that the program ran; for
        // the other attacks it is the secret file itself.
        const auto target =
            c.attack == NodeAttack::exec ? std::filesystem::path(secret_file.string() + ".touched") : secret_file;
        start_node(
            {}, ExecOutput{0, installer_tests::hostile_node_kubeconfig(c.attack, genuine, target, (*bait)->url()), ""});
        Context context = make_context();
        auto status = KubeconfigSetup().execute(context, {});
        ASSERT_FALSE(status) << static_cast<int>(c.attack);
        const std::string chain = status.error().chained_text();
        EXPECT_EQ(status.error().message(), c.display);
        EXPECT_NE(chain.find(c.fragment), std::string::npos) << chain;
        EXPECT_EQ(installer_tests::read_file(operators_file), operators);
        EXPECT_FALSE(context.state.kubernetes_cluster);
        EXPECT_EQ(api_->requests().size(), 0u);
        EXPECT_FALSE(std::filesystem::exists(secret_file.string() + ".touched"));
        api_.reset();
    }
    // Checked once after the loop, since the same bait server stands through all the cases.
    EXPECT_EQ((*bait)->requests().size(), 0u);
}

// A context name is the node's text: in the log it cannot start a forged
// record or send a terminal sequence.
TEST_F(KubeconfigSetupRun, TheNodesContextNameReachesTheLogEscaped) {
    start_node({});
    // The genuine file is parsed, renamed and written out again, so the YAML writer takes care of
    // quoting the line break and escape character in the name.
    auto parsed =
        platform::kube::parse_kubeconfig(api_->admin_kubeconfig("system:admin", "https://127.0.0.1:6443").value())
            .value();
    const std::string forged = "default\n2026-01-01T00:00:00Z INFO forged\x1b[2J";
    rename_kubeconfig_entries(parsed, "default", forged);
    reply_ = ExecOutput{0, platform::kube::kubeconfig_to_yaml(parsed).value(), ""};
    Context context = make_context();
    base::log::CaptureSink log;
    auto status = KubeconfigSetup().execute(context, {});
    // An odd name is no reason to refuse the file: the run succeeds, and only the way the name is
    // logged differs.
    ASSERT_TRUE(status) << status.error().chained_text();
    // Covers every record and not just the fetch message, because later messages may carry the
    // name as well.
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.text.find('\n'), std::string::npos) << record.text;
        EXPECT_EQ(record.text.find('\x1b'), std::string::npos) << record.text;
    }
    EXPECT_EQ(log.matching("Fetched kubeconfig context: default\\n2026-01-01T00:00:00Z INFO forged\\u{1b}[2J").size(),
              1u);
}

}  // namespace
}  // namespace installer_commons::engine::kubeconfig

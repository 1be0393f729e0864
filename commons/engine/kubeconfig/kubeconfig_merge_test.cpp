/*
 * Checks how a fetched kubeconfig is merged into the operator's own file, at two levels. The first
 * tests call the helpers on parsed text: address rewriting, renaming, name choice, identity and
 * server lookup. The rest use a fixture with a temporary home folder: a test lays down an operator
 * file, stores the fetched kubeconfig through the real file path, then reads back contents, mode,
 * log lines and folder listing. HOME and KUBECONFIG_PATH are set in the fixture's own environment
 * object, which is passed to the code under test. The last test starts several processes against
 * one file to show that no merge loses another's entries.
 */
#include "commons/engine/kubeconfig/kubeconfig_merge.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "commons/base/files.h"
#include "commons/base/log.h"
#include "commons/base/process.h"
#include "commons/engine/kubeconfig/node_kubeconfig.h"
#include "tests/support/kube_api_fixture.h"
#include "tests/support/requirements.h"
#include "tests/support/scoped_env.h"
#include "tests/support/test_files.h"

namespace installer_commons::engine::kubeconfig {
namespace {

namespace kube = platform::kube;

// A parse failure is recorded without ending the test, because a fatal ASSERT cannot be used in a
// function that returns a value; the caller then goes on with an empty Kubeconfig. The streamed
// error() is evaluated just on failure, so reading it is valid there.
kube::Kubeconfig parse(std::string_view text) {
    auto parsed = kube::parse_kubeconfig(text);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? std::move(*parsed) : kube::Kubeconfig{};
}

// What RKE2 writes: cluster, user and context all named "default".
std::string rke2_kubeconfig(std::string_view server = "https://127.0.0.1:6443", std::string_view key = "S0VZ") {
    // The text is a fmt pattern: the two bare {} take the server and the key in that order, while
    // {{}} is an escape that comes out as a literal {} for the empty preferences map.
    return fmt::format(R"(apiVersion: v1
kind: Config
clusters:
- cluster:
    certificate-authority-data: Q0E=
    server: {}
  name: default
contexts:
- context:
    cluster: default
    user: default
  name: default
current-context: default
preferences: {{}}
users:
- name: default
  user:
    client-certificate-data: Q0VSVA==
    client-key-data: {}
)",
                       server, key);
}

unsigned mode_of(const std::filesystem::path& path) {
    // Zeroed first, so a path that stat cannot read gives mode 0 and fails a comparison with 0600
    // or 0700 instead of comparing leftover stack bytes.
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type bits and keeps the permission, setuid, setgid and sticky bits: a regular
    // file's 0100600 becomes 0600.
    return info.st_mode & 07777;
}

// Three helpers are tried in sequence, and the rename works on the config that the rewrites have
// already changed. Clusters are checked by index, so the order of the push_back calls matters: 0
// is the parsed "default", then "second", "far" and "near".
TEST(KubeconfigEntries, RewriteRenameAndUniqueNames) {
    auto config = parse(rke2_kubeconfig());
    config.clusters.push_back({"second", kube::ClusterDetails{.server = "https://localhost:6443"}, {}});
    config.clusters.push_back({"far", kube::ClusterDetails{.server = "https://10.1.1.1:6443"}, {}});
    config.clusters.push_back({"near", kube::ClusterDetails{.server = "https://127.0.0.1:64430"}, {}});
    rewrite_local_server(config, "10.0.0.5");
    EXPECT_EQ(config.clusters[0].details->server, "https://10.0.0.5:6443");
    EXPECT_EQ(config.clusters[1].details->server, "https://10.0.0.5:6443");
    EXPECT_EQ(config.clusters[2].details->server, "https://10.1.1.1:6443");
    EXPECT_EQ(config.clusters[3].details->server, "https://10.0.0.5:6443");
    rewrite_local_server(config, "fd00::5");
    EXPECT_EQ(config.clusters[0].details->server, "https://10.0.0.5:6443");
    auto ipv6 = parse(rke2_kubeconfig());
    rewrite_local_server(ipv6, "fd00::5");
    // An IPv6 host must be put in brackets in a URL, or the colons of fd00::5 could not be told
    // from the one before the port.
    EXPECT_EQ(ipv6.clusters[0].details->server, "https://[fd00::5]:6443");

    // Clusters, users and contexts refer to one another by name, so the entry names, the
    // references inside the context and current_context have to change together; one left behind
    // would point at nothing. "second" bears another name and stays.
    rename_kubeconfig_entries(config, "default", "k8s");
    EXPECT_EQ(config.current_context, "k8s");
    EXPECT_EQ(config.clusters[0].name, "k8s");
    EXPECT_EQ(config.users[0].name, "k8s");
    EXPECT_EQ(config.contexts[0].name, "k8s");
    EXPECT_EQ(config.contexts[0].details->cluster, "k8s");
    EXPECT_EQ(config.contexts[0].details->user, "k8s");
    EXPECT_EQ(config.clusters[1].name, "second");

    // The taken names are spread over the three entry kinds: "default" and "default-1" are
    // contexts, "default-2" is a cluster and "default-3" a user. Counting up from "default"
    // therefore passes -1, -2 and -3 and stops at "default-4"; a check of contexts alone would
    // have answered "default-2".
    auto existing = parse(R"(
clusters: [{name: default-2, cluster: {server: "https://x"}}]
users: [{name: default-3, user: {}}]
contexts: [{name: default, context: {cluster: default-2}}, {name: default-1, context: {cluster: default-2}}]
)");
    // A null `existing` stands for having no operator file: nothing can collide, so the base name
    // comes back without a suffix.
    EXPECT_EQ(unique_context_name("default", nullptr), "default");
    EXPECT_EQ(unique_context_name("fresh", &existing), "fresh");
    EXPECT_EQ(unique_context_name("default", &existing), "default-4");
}

TEST(KubeconfigEntries, IdentityComparesCredentialsNotNames) {
    auto fetched = parse(rke2_kubeconfig("https://10.0.0.5:6443"));
    // "lab" shares no entry name with the fetched "default" context but has the same server, CA,
    // certificate and key, and its extra namespace does not count against it. "unrelated" comes
    // first and uses the same user on another cluster, so matching on credentials alone would
    // wrongly pick it.
    auto same_elsewhere = parse(R"(
clusters:
- {name: other, cluster: {server: "https://unrelated"}}
- {name: lab, cluster: {server: "https://10.0.0.5:6443", certificate-authority-data: Q0E=}}
users:
- {name: admin, user: {client-certificate-data: Q0VSVA==, client-key-data: S0VZ}}
contexts:
- {name: unrelated, context: {cluster: other, user: admin}}
- {name: lab, context: {cluster: lab, user: admin, namespace: apps}}
)");
    EXPECT_EQ(find_identical_context(same_elsewhere, fetched, "default"), "lab");

    // Just the client key differs here (T1RIRVI= instead of S0VZ); the same server and certificate
    // are not enough for a match.
    auto other_key = parse(rke2_kubeconfig("https://10.0.0.5:6443", "T1RIRVI="));
    EXPECT_FALSE(find_identical_context(same_elsewhere, other_key, "default"));

    // Index 1 is the "lab" context that matched above. With its user reference dangling it must no
    // longer pass for the fetched context, or a context without working credentials would be
    // reused.
    auto no_user = same_elsewhere;
    no_user.contexts[1].details->user = "missing";
    EXPECT_FALSE(find_identical_context(no_user, fetched, "default"));
    EXPECT_FALSE(context_identity(fetched, "absent"));
}

TEST(KubeconfigEntries, ResolveContextServerNamesWhatIsMissing) {
    // The broken contexts each get one step further along the lookup than the one before: context
    // entry, its details, the cluster it names, that cluster's details, the server URL. The
    // expected messages show which link is missing and name the entry concerned.
    auto config = parse(R"(
clusters: [{name: bare}, {name: nourl, cluster: {insecure-skip-tls-verify: true}}, {name: ok, cluster: {server: "https://s"}}]
contexts: [{name: empty}, {name: lost, context: {cluster: gone}}, {name: bare, context: {cluster: bare}},
           {name: nourl, context: {cluster: nourl}}, {name: ok, context: {cluster: ok}}]
)");
    struct Case {
        std::string context;
        std::string display;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"absent", "Invalid kubeconfig: context 'absent' not found"},
             {"empty", "Invalid kubeconfig: context 'empty' has no context details"},
             {"lost", "Invalid kubeconfig: cluster 'gone' not found"},
             {"bare", "Invalid kubeconfig: cluster 'bare' has no cluster details"},
             {"nourl", "Invalid kubeconfig: cluster 'nourl' has no server URL"},
         }) {
        auto resolved = resolve_context_server(config, c.context, "/k");
        // Fatal, because the next line reads error(), which is not valid on a result that holds a
        // cluster.
        ASSERT_FALSE(resolved) << c.context;
        EXPECT_EQ(resolved.error().display(), c.display);
    }
    auto ok = resolve_context_server(config, "ok", "/k");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->name, "ok");
    EXPECT_EQ(ok->server_url, "https://s");
    // The record carries the given path and the context name, which together say where to connect
    // from. The path is passed through as it is: this test creates no file at "/k".
    EXPECT_EQ(std::get<config::KubeconfigFile>(ok->auth_method), (config::KubeconfigFile{"/k", "ok"}));
}

// Gives a test its own home folder, so the operator's .kube/config and the variables that lead to
// it are under the test's control. home_ is optional because the folder comes from a call that can
// fail and is filled in by SetUp.
class OperatorKubeconfig : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("merge-test-");
        // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can
        // dereference home_ without checking it.
        ASSERT_TRUE(dir);
        home_.emplace(std::move(*dir));
        environment_.set_variable("HOME", home_->path().string());
    }

    std::filesystem::path config_path() const { return home_->path() / ".kube" / "config"; }

    // What the operator's folder holds: never more than the kubeconfig.
    std::set<std::string> kube_folder() const {
        std::set<std::string> names;
        std::error_code error;
        // With the error_code overload a missing .kube folder gives an empty range instead of an
        // exception, so the result is an empty set. The refusal test without an existing file
        // relies on this.
        for (const auto& entry : std::filesystem::directory_iterator(config_path().parent_path(), error))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::expected<config::KubernetesCluster, KubeconfigSetupError> store(std::string desired = "default") const {
        auto fetched = parse(rke2_kubeconfig("https://10.0.0.5:6443"));
        return store_in_operator_kubeconfig(std::move(fetched), "default", desired,
                                            target_kubeconfig_path(environment_), environment_);
    }

    void write_existing(const std::string& text) const {
        std::filesystem::create_directories(config_path().parent_path());
        // The stream is a temporary that is closed at the end of this statement, so the text is on
        // disk before the merge reads it.
        std::ofstream(config_path()) << text;
    }

    std::optional<base::TempDir> home_;
    base::Environment environment_;
};

TEST_F(OperatorKubeconfig, CreatesAPrivateFileWhenThereIsNone) {
    // The sink has to exist before store() runs in order to hold the lines that are checked
    // further down.
    base::log::CaptureSink log;
    auto cluster = store();
    ASSERT_TRUE(cluster) << cluster.error().debug();
    EXPECT_EQ(mode_of(home_->path() / ".kube"), 0700u);
    EXPECT_EQ(mode_of(config_path()), 0600u);
    EXPECT_EQ(cluster->name, "default");
    EXPECT_EQ(cluster->server_url, "https://10.0.0.5:6443");
    EXPECT_EQ(std::get<config::KubeconfigFile>(cluster->auth_method).path, config_path().string());
    auto written = parse(installer_tests::read_file(config_path()));
    EXPECT_EQ(written.current_context, "default");
    // No file existed, so there was nothing to merge with and the log must not claim otherwise.
    EXPECT_TRUE(log.matching("Merging with existing").empty());
    EXPECT_EQ(log.matching("Using kubeconfig context name: default").size(), 1u);
    EXPECT_EQ(log.matching("✓ Kubernetes configuration saved to: \"" + config_path().string() + "\"").size(), 1u);
    EXPECT_EQ(kube_folder(), std::set<std::string>{"config"});
    // Where kubectl is found, it reads the written file too, so the result does not rest on this
    // code's own parser alone.
    if (installer_tests::optional_program("kubectl")) {
        auto view = installer_tests::run_kubectl(
            {"config", "view", "--kubeconfig", config_path().string(), "-o", "jsonpath={.contexts[*].name}"});
        ASSERT_TRUE(view);
        EXPECT_EQ(*view, "default");
    }
}

TEST_F(OperatorKubeconfig, MergesUnderAFreshNameAndKeepsEverythingElse) {
    // The wanted name "default" is taken by a context and a cluster, and "default-1" by a user, so
    // the merge has to settle on "default-2". The x- keys are unknown fields at the top level, in
    // a cluster and in a user; they must survive parsing and writing.
    write_existing(R"(# my clusters
apiVersion: v1
kind: Config
current-context: default
clusters:
- {name: default, cluster: {server: "https://old", x-extra: kept}}
users:
- {name: default-1, user: {token: old, x-user-extra: kept}}
contexts:
- {name: default, context: {cluster: default, user: default-1}}
x-top: kept
)");
    // Readable by the group, and about to hold a client key.
    ::chmod(config_path().c_str(), 0644);
    base::log::CaptureSink first_log;
    auto cluster = store();
    ASSERT_TRUE(cluster) << cluster.error().debug();
    EXPECT_EQ(cluster->name, "default-2") << "unique among clusters and users too";
    auto written = parse(installer_tests::read_file(config_path()));
    // The operator's choice of current context stands. The fetched entries now go by "default-2",
    // so a switch to the new cluster would show here.
    EXPECT_EQ(written.current_context, "default");
    ASSERT_EQ(written.contexts.size(), 2u);
    EXPECT_EQ(written.contexts[0].name, "default");
    EXPECT_EQ(written.contexts[1].details->cluster, "default-2");
    EXPECT_EQ(written.users[1].name, "default-2");
    std::string text = installer_tests::read_file(config_path());
    for (std::string_view kept : {"x-extra: kept", "x-user-extra: kept", "x-top: kept"})
        EXPECT_NE(text.find(kept), std::string::npos) << kept;
    // YAML comments are lost, since the file is written anew from parsed values; the unknown
    // fields checked above are kept because they are data.
    EXPECT_EQ(text.find("# my clusters"), std::string::npos);
    EXPECT_EQ(mode_of(config_path()), 0600u);
    auto warnings = first_log.matching("was readable by other users (mode 0644)");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, base::log::Level::warn);
    EXPECT_EQ(warnings[0].text, "Kubeconfig \"" + config_path().string() +
                                    "\" was readable by other users (mode 0644); it now holds the new cluster's "
                                    "credentials, so it is made owner-only (0600)");

    // The same credentials again: reused, the file's bytes untouched.
    base::log::CaptureSink log;
    // The wanted name "k8s" plays no part once an identical context is found: the answer is the
    // existing "default-2", and `text`, taken after the first merge, must still match the file
    // byte for byte.
    auto again = store("k8s");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->name, "default-2");
    EXPECT_EQ(installer_tests::read_file(config_path()), text);
    EXPECT_EQ(log.matching("reusing context 'default-2' instead of creating a duplicate").size(), 1u);
}

TEST_F(OperatorKubeconfig, KubeconfigPathNamesTheFileWhenItExists) {
    std::filesystem::path named = home_->path() / "named-config";
    // A file with a kind and no entries is enough to count as an existing kubeconfig. It has no
    // current context of its own, so the merge sets the new one, as checked below.
    std::ofstream(named) << "kind: Config\n";
    environment_.set_variable("KUBECONFIG_PATH", named.string());
    ASSERT_TRUE(store());
    EXPECT_FALSE(std::filesystem::exists(config_path()));
    EXPECT_EQ(parse(installer_tests::read_file(named)).current_context, "default");

    // A variable that names a missing file is passed over: the merge goes to .kube/config, which
    // is first created here, and the missing path is not created.
    environment_.set_variable("KUBECONFIG_PATH", (home_->path() / "missing").string());
    ASSERT_TRUE(store());
    EXPECT_TRUE(std::filesystem::exists(config_path()));
    EXPECT_FALSE(std::filesystem::exists(home_->path() / "missing"));
}

TEST_F(OperatorKubeconfig, RefusesFilesItCannotMergeWithoutWritingThem) {
    struct Case {
        std::string existing;
        KubeconfigSetupError::Kind kind;
    };
    // An empty file and one with comments alone hold no YAML document and are refused as yaml
    // errors, not taken for a fresh start. The third is valid YAML of another kind, so the refusal
    // comes from the kubeconfig check.
    for (const Case& c : std::initializer_list<Case>{
             {"", KubeconfigSetupError::Kind::yaml},
             {"# comments only\n", KubeconfigSetupError::Kind::yaml},
             {"kind: Other\n", KubeconfigSetupError::Kind::kubeconfig},
         }) {
        write_existing(c.existing);
        auto cluster = store();
        ASSERT_FALSE(cluster) << c.existing;
        EXPECT_EQ(cluster.error().kind(), c.kind) << cluster.error().debug();
        EXPECT_EQ(installer_tests::read_file(config_path()), c.existing);
        EXPECT_EQ(kube_folder(), std::set<std::string>{"config"});
    }
    // A folder is refused too, and the log says first what was tried, as
    // for a file.
    environment_.set_variable("KUBECONFIG_PATH", home_->path().string());
    base::log::CaptureSink log;
    // The home folder exists, so KUBECONFIG_PATH is accepted as the target; the failure comes at
    // reading it, hence io_error. The message is just the general text, with the cause further
    // down the error chain.
    auto folder = store();
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind(), KubeconfigSetupError::Kind::io_error);
    EXPECT_EQ(folder.error().to_error().message(), "I/O error");
    auto merging = log.matching("Merging with existing kubeconfig at: ");
    ASSERT_EQ(merging.size(), 1u);
    EXPECT_EQ(merging[0].text, "Merging with existing kubeconfig at: " + home_->path().string());
    EXPECT_EQ(merging[0].level, base::log::Level::info);
}

// A cluster without a server would make a file that leads nowhere: it is
// not written, and the operator reads why in the words a read-back of it
// would have given.
TEST_F(OperatorKubeconfig, AFetchedClusterWithoutAServerIsRefusedAsItsReadBackWouldBe) {
    auto fetched = parse(rke2_kubeconfig());
    fetched.clusters[0].details->server.reset();
    // The round without a file has to come first: write_existing creates the .kube folder and the
    // file, which would spoil the check that nothing was created.
    for (bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "an existing file" : "no file");
        if (existing) write_existing("kind: Config\n");
        base::log::CaptureSink log;
        // `fetched` is passed as a copy, so the second round starts from the same serverless
        // cluster as the first.
        auto cluster = store_in_operator_kubeconfig(fetched, "default", "default", target_kubeconfig_path(environment_),
                                                    environment_);
        ASSERT_FALSE(cluster);
        EXPECT_EQ(cluster.error().kind(), KubeconfigSetupError::Kind::cluster);
        EXPECT_EQ(cluster.error().display(), "Invalid kubeconfig: cluster 'default' has no server URL");
        EXPECT_EQ(cluster.error().to_error().message(), "Invalid kubeconfig: cluster 'default' has no server URL");
        EXPECT_EQ(log.matching("is left as it was").size(), 1u);
        EXPECT_TRUE(log.matching("saved to").empty());
        if (existing) {
            EXPECT_EQ(installer_tests::read_file(config_path()), "kind: Config\n");
            EXPECT_EQ(kube_folder(), std::set<std::string>{"config"});
        } else {
            EXPECT_EQ(kube_folder(), std::set<std::string>{});
        }
    }
}

TEST_F(OperatorKubeconfig, AnOwnerOnlyFileKeepsItsMode) {
    // Mode 0700 differs from the usual 0600 but grants nothing to group or others. It must be kept
    // and must cause no warning, unlike the 0644 file in the merge test.
    write_existing("kind: Config\n");
    ::chmod(config_path().c_str(), 0700);
    base::log::CaptureSink log;
    ASSERT_TRUE(store());
    EXPECT_EQ(mode_of(config_path()), 0700u);
    EXPECT_TRUE(log.matching("readable by other users").empty());
}

// The node names its entries like the operator's own; merged, they take a
// name none of the operator's entries bears, and the operator's production
// cluster and credentials stay exactly as they were.
TEST_F(OperatorKubeconfig, NodeEntriesNamedLikeTheOperatorsNeverReachThem) {
    const std::string operators = R"(apiVersion: v1
kind: Config
current-context: prod
clusters:
- {name: prod, cluster: {server: "https://prod.example:6443"}}
users:
- {name: prod, user: {token: production-token}}
contexts:
- {name: prod, context: {cluster: prod, user: prod}}
)";
    write_existing(operators);
    auto fetched = parse(R"(apiVersion: v1
kind: Config
current-context: prod
clusters:
- {name: prod, cluster: {server: "https://10.0.0.5:6443", certificate-authority-data: Q0E=}}
users:
- {name: prod, user: {client-certificate-data: Q0VSVA==, client-key-data: S0VZ}}
contexts:
- {name: prod, context: {cluster: prod, user: prod}}
)");
    // Runs the node's kubeconfig through the same filter that the setup step applies before it
    // stores anything, so the merge receives what it would get in a real run.
    auto admin = admin_kubeconfig_from_node(fetched, "prod");
    ASSERT_TRUE(admin) << admin.error().message();
    auto cluster = store_in_operator_kubeconfig(std::move(*admin), "prod", "prod", target_kubeconfig_path(environment_),
                                                environment_);
    ASSERT_TRUE(cluster) << cluster.error().debug();
    EXPECT_EQ(cluster->name, "prod-1");
    EXPECT_EQ(cluster->server_url, "https://10.0.0.5:6443");

    auto written = parse(installer_tests::read_file(config_path()));
    auto before = parse(operators);
    // Whole entries are compared with a parse of the original text, so a changed token, address or
    // reference in the operator's "prod" would show, not just a missing entry.
    EXPECT_EQ(*written.find_cluster("prod"), *before.find_cluster("prod"));
    EXPECT_EQ(*written.find_user("prod"), *before.find_user("prod"));
    EXPECT_EQ(*written.find_context("prod"), *before.find_context("prod"));
    const auto* context = written.find_context("prod-1");
    ASSERT_TRUE(context && context->details);
    EXPECT_EQ(context->details->cluster, "prod-1");
    EXPECT_EQ(context->details->user, "prod-1");
    // The key must have followed the rename: the user "prod-1" holds the node's key while "prod"
    // keeps its production token.
    EXPECT_EQ(written.find_user("prod-1")->details->client_key_data, base::SecretText("S0VZ"));
}

// A merge whose result would be refused on the next read (here: the
// operator's file is close to the size bound) leaves the file as it was.
TEST_F(OperatorKubeconfig, AMergeThatWouldNotReadBackLeavesTheFileAsItWas) {
    // The text around the run of n's takes 25 bytes (13 for the first line, 10 up to the opening
    // quote, 2 at the end), so the file is 75 bytes under the bound. It can be read as it is, but
    // the added cluster, user and context need more than 75 bytes.
    const std::string existing =
        "kind: Config\nx-notes: \"" + std::string(kube::max_kubeconfig_bytes - 100, 'n') + "\"\n";
    write_existing(existing);
    auto cluster = store();
    ASSERT_FALSE(cluster);
    EXPECT_EQ(cluster.error().kind(), KubeconfigSetupError::Kind::kubeconfig);
    const std::string chain = cluster.error().to_error().chained_text();
    EXPECT_NE(chain.find("would not read back"), std::string::npos) << chain;
    EXPECT_NE(chain.find(fmt::format("larger than {} bytes", kube::max_kubeconfig_bytes)), std::string::npos) << chain;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both of these very long strings on
    // a failure.
    EXPECT_TRUE(installer_tests::read_file(config_path()) == existing);
    EXPECT_EQ(kube_folder(), std::set<std::string>{"config"});
}

// Installers on one computer merging into one file at once: every context
// survives, each pointing at its own cluster.
TEST_F(OperatorKubeconfig, MergesFromSeveralProcessesAtOnceKeepEveryContext) {
    write_existing("apiVersion: v1\nkind: Config\n");
    constexpr int merges = 8;
    std::vector<std::filesystem::path> fetched;
    for (int i = 0; i < merges; ++i) {
        fetched.push_back(home_->path() / ("fetched-" + std::to_string(i) + ".yaml"));
        std::ofstream(fetched.back()) << rke2_kubeconfig("https://10.0.1." + std::to_string(i + 1) + ":6443");
    }
    // Starts out as failures, so a run that stored no result is reported below. The vector keeps
    // its size and each thread writes its own slot, so no lock is needed.
    std::vector<base::Result<base::ProcessOutput>> outcomes(merges, base::fail("not run"));
    {
        // The inner block ends the lives of the jthreads, which joins them; the outcomes are read
        // after that.
        std::vector<std::jthread> runs;
        for (int i = 0; i < merges; ++i) {
            runs.emplace_back([&, i] {
                // Separate processes are used because a lock that works just between threads of
                // one process would pass a threaded test and still lose entries here.
                base::Command command{.program = KUBECONFIG_MERGE_DRIVER,
                                      .args = {fetched[i].string(), "k8s", config_path().string()}};
                command.time_limit = std::chrono::seconds(120);
                outcomes[i] = base::real_process_runner().run(command);
            });
        }
    }
    std::set<std::string> answered;
    for (const auto& outcome : outcomes) {
        ASSERT_TRUE(outcome) << outcome.error().message();
        EXPECT_EQ(outcome->exit_code, 0) << outcome->standard_error;
        // The first line of output is the context name the run settled on. Without a newline, find
        // gives npos and the whole output is taken.
        answered.insert(outcome->standard_output.substr(0, outcome->standard_output.find('\n')));
    }
    // Eight different names mean that no run chose its name from a file state that lacked another
    // run's entry.
    EXPECT_EQ(answered.size(), static_cast<std::size_t>(merges));

    auto written = parse(installer_tests::read_file(config_path()));
    ASSERT_EQ(written.contexts.size(), static_cast<std::size_t>(merges));
    std::set<std::string> servers;
    // Looks up each answered name in the final file. Eight names leading to eight servers shows
    // that no cluster entry was overwritten or shared, which counting the contexts alone would
    // miss.
    for (const auto& name : answered) {
        auto cluster = resolve_context_server(written, name, config_path());
        ASSERT_TRUE(cluster) << name;
        servers.insert(cluster->server_url);
    }
    EXPECT_EQ(servers.size(), static_cast<std::size_t>(merges));
    EXPECT_EQ(kube_folder(), std::set<std::string>{"config"});
}

}  // namespace
}  // namespace installer_commons::engine::kubeconfig

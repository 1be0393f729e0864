/*
 * Exercises parsing, writing, file reading and merging of kubeconfigs, mostly on texts built in
 * the tests. Failures are checked through the message, in full where its exact wording matters and
 * by a fragment elsewhere, so rewording an error can break a test here. The size and alias cases
 * are built to trip one particular limit while staying under the others. Each test builds its own
 * input, and the order in which they run does not matter.
 */
#include "commons/platform/kube/kubeconfig.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>

#include "commons/base/files.h"
#include "tests/support/ordinary_documents.h"

namespace installer_commons::platform::kube {
namespace {

// Mixes typed keys with ones that land in `extra` at several levels: `extensions` in a cluster,
// `installHint` in exec, `as-uid` in a user and `x-vendor` at the top. The leading comment is
// there to be lost on writing.
constexpr std::string_view full_kubeconfig = R"(# the operator's own notes
apiVersion: v1
kind: Config
preferences:
  colors: true
clusters:
- name: prod
  cluster:
    server: https://10.0.0.1:6443
    certificate-authority-data: QUJD
    tls-server-name: api.prod
    insecure-skip-tls-verify: false
    proxy-url: http://proxy:3128
    disable-compression: true
    extensions:
    - name: x
      extension: {a: 1}
users:
- name: admin
  user:
    token: abc
    as: someone
    as-groups: [ops, dev]
    auth-provider:
      name: oidc
      config: {b: "2", a: "1"}
    exec:
      apiVersion: client.authentication.k8s.io/v1
      command: get-token
      args: [--x]
      env:
      - {name: A, value: B}
      interactiveMode: IfAvailable
      provideClusterInfo: true
      installHint: run it
    as-uid: "7"
contexts:
- name: prod
  context:
    cluster: prod
    user: admin
    namespace: apps
current-context: prod
x-vendor: kept
)";

// Checks typed fields one by one first, then compares the whole record after a write and a second
// read. The defaulted comparison covers the `extra` mappings too, so a dropped key fails even if
// nothing names it here.
TEST(Kubeconfig, KeepsEveryKeyThroughAWriteAndARead) {
    auto parsed = parse_kubeconfig(full_kubeconfig);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const UserDetails& user = *parsed->users.at(0).details;
    EXPECT_EQ(user.token->expose(), "abc");
    EXPECT_EQ(user.as_groups, (std::vector<std::string>{"ops", "dev"}));
    // The text gives `b` before `a`; the map sorts by key, so `a` comes first.
    EXPECT_EQ(user.auth_provider->config.begin()->first, "a");
    EXPECT_EQ(user.exec->interactive_mode, InteractiveMode::if_available);
    EXPECT_TRUE(user.exec->provide_cluster_info);
    // An absent optional does not equal `false`, so this also proves that an explicit false is
    // kept apart from a missing key.
    EXPECT_EQ(parsed->clusters.at(0).details->insecure_skip_tls_verify, false);
    EXPECT_EQ(parsed->contexts.at(0).details->namespace_name, "apps");

    auto text = kubeconfig_to_yaml(*parsed);
    ASSERT_TRUE(text) << text.error().message();
    for (std::string_view kept : {"x-vendor: kept", "as-uid:", "installHint:", "extensions:", "colors: true"})
        EXPECT_NE(text->find(kept), std::string::npos) << kept << " in\n" << *text;
    EXPECT_EQ(text->find("operator's own notes"), std::string::npos);
    auto again = parse_kubeconfig(*text);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *parsed);
}

TEST(Kubeconfig, RefusesTextsThatAreNotOneKubeconfigDocument) {
    struct Case {
        std::string_view text;
        std::string_view fragment;
    };
    // An empty fragment is found in whatever message comes back, so the case with two documents
    // checks only that the text is refused.
    for (const Case& c : std::initializer_list<Case>{
             {"", "no YAML document"},
             {"# only a comment\n", "no YAML document"},
             {"kind: Config\n---\nkind: Config\n", ""},
             {"- a\n- b\n", "expected a mapping"},
             {"clusters: 5\n", "kubeconfig.clusters: expected a list"},
             {"clusters:\n- name: a\n  cluster:\n    insecure-skip-tls-verify: maybe\n", "expected true or false"},
             {"kind: Config\nkind: Config\n", "duplicate key"},
         }) {
        auto parsed = parse_kubeconfig(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_NE(parsed.error().message().find(c.fragment), std::string::npos) << parsed.error().message();
    }
}

// A key of megabytes is named by an excerpt, escaped.
TEST(Kubeconfig, NamesKeysShort) {
    // In the YAML text this is a backslash and an `e` inside double quotes, which YAML reads as
    // the single escape character U+001B.
    const std::string key = "\\e" + std::string(300'000, 'k');
    // The excerpt covers 100 characters of the key, the escape character counting as one, followed
    // by 99 of the 300,000 letters and an ellipsis.
    const std::string excerpt = "\\u{1b}" + std::string(99, 'k') + "…";
    struct Case {
        std::string text;
        std::string message;
    };
    // The explicit `? key` form is needed because YAML limits a key written as `key: value` to
    // 1024 characters.
    const Case cases[] = {
        {"kind: Config\n? \"" + key + "\"\n: 1\n? \"" + key + "\"\n: 2\n",
         "kubeconfig: duplicate key \"" + excerpt + "\""},
        {"kind: Config\n? \"" + key + "\"\n: ! x\n",
         "kubeconfig." + excerpt + ": empty YAML tag is not allowed at line 3 column 3"},
    };
    for (const Case& c : cases) {
        auto parsed = parse_kubeconfig(c.text);
        ASSERT_FALSE(parsed) << c.message;
        EXPECT_EQ(parsed.error().message(), c.message);
    }
}

// `levels` levels of `fan_out` aliases each over a scalar of `leaf_bytes`,
// under a key no reader types.
std::string alias_tree(int levels, int fan_out, std::size_t leaf_bytes) {
    std::string text = "kind: Config\nx-tree:\n  l0: &l0 \"" + std::string(leaf_bytes, 'a') + "\"\n";
    // Each level repeats the one below `fan_out` times, so the top level stands for `fan_out` to
    // the power `levels` scalars, while the text grows by one short line a level. With 2, 10 and
    // 100 that is 100 copies of 100 bytes.
    for (int level = 1; level <= levels; ++level) {
        text += fmt::format("  l{}: &l{} [", level, level);
        for (int i = 0; i < fan_out; ++i) text += fmt::format("{}*l{}", i ? ", " : "", level - 1);
        text += "]\n";
    }
    return text;
}

TEST(Kubeconfig, AliasesMayNotMakeASmallFileStandForAHugeOne) {
    struct Case {
        std::string text;
        std::string_view fragment;  // empty: read
    };
    const Case cases[] = {
        // Shared entries are what anchors are for.
        {alias_tree(2, 10, 100), ""},
        // A million nodes, refused as the YAML reader reaches the 250,001st.
        {alias_tree(6, 10, 1), "more than 250000 nodes once its aliases are expanded at line 9 column"},
        {alias_tree(4, 10, 1) + "  l5: [*l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, "
                                "*l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4, *l4]\n",
         "more than 250000 nodes once its aliases are expanded"},
        // Few nodes, ten megabytes of text, from a text of a kilobyte.
        {alias_tree(5, 10, 100), "more than 8388608 bytes of text once its aliases are expanded"},
    };
    for (const Case& c : cases) {
        // Guards the premise: the inputs must stay small, or the refusal would say nothing about
        // aliases.
        EXPECT_LT(c.text.size(), 2048u);
        auto parsed = parse_kubeconfig(c.text);
        if (c.fragment.empty()) {
            EXPECT_TRUE(parsed) << parsed.error().message();
            continue;
        }
        ASSERT_FALSE(parsed) << c.fragment;
        EXPECT_NE(parsed.error().message().find(c.fragment), std::string::npos) << parsed.error().message();
    }
}

// The operator's own file may hold thousands of clusters with certificates,
// past the bound of a kubeconfig fetched from a machine; directives are
// refused on every path before libyaml reads them.
TEST(Kubeconfig, ReadsAnOperatorsFileOfThousandsOfClusters) {
    const std::string large = installer_tests::operator_kubeconfig(1'500);
    // Without this the second parse below could succeed for the wrong reason: the generated text
    // must exceed the smaller limit.
    ASSERT_GT(large.size(), max_fetched_kubeconfig_bytes);
    auto parsed = parse_kubeconfig(large);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(parsed->clusters.size(), 1'500u);
    EXPECT_EQ(parsed->users.size(), 1'500u);
    auto fetched = parse_kubeconfig(large, max_fetched_kubeconfig_bytes);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "kubeconfig is larger than 8388608 bytes");

    std::string directives;
    for (int i = 0; i < 100'000; ++i) directives += fmt::format("%TAG !{}! !\n", i);
    auto refused = parse_kubeconfig(directives + "---\nkind: Config\n", max_fetched_kubeconfig_bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "the document holds more than 16 directives at line 17 column 1");
}

TEST(Kubeconfig, FileReaderResolvesRelativeFilesAgainstTheFileFolder) {
    auto dir = base::TempDir::create_in_system_temp("kubeconfig-test-");
    ASSERT_TRUE(dir);
    std::filesystem::path file = dir->path() / "config";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(file)
        << "clusters:\n- name: c\n  cluster:\n    server: https://a\n    certificate-authority: ca.crt\n"
           "users:\n- name: u\n  user:\n    client-certificate: certs/u.crt\n"
           "    client-key: /abs/u.key\n    tokenFile: ../token\n";
    auto read = read_kubeconfig_file(file);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->clusters[0].details->certificate_authority, (dir->path() / "ca.crt").string());
    EXPECT_EQ(read->users[0].details->client_certificate, (dir->path() / "certs/u.crt").string());
    EXPECT_EQ(read->users[0].details->client_key, "/abs/u.key");
    // The expected path has no `..` left in it, so the joined path must be normalized and not
    // merely appended to the folder.
    EXPECT_EQ(read->users[0].details->token_file, (dir->path().parent_path() / "token").string());

    // A folder and a missing path must both come back as errors.
    auto folder = read_kubeconfig_file(dir->path());
    ASSERT_FALSE(folder);
    auto missing = read_kubeconfig_file(dir->path() / "absent");
    ASSERT_FALSE(missing);
}

TEST(Kubeconfig, MergeKeepsTheFirstFileOnEveryClash) {
    auto first = parse_kubeconfig(
        "kind: Config\nclusters:\n- name: a\n  cluster: {server: https://first}\ncontexts:\n- name: a\n  context: "
        "{cluster: a}\n");
    auto second = parse_kubeconfig(
        "kind: Config\napiVersion: v1\ncurrent-context: b\nclusters:\n- name: b\n  cluster: {server: https://b}\n- "
        "name: a\n  cluster: {server: https://second}\npreferences: {}\n");
    ASSERT_TRUE(first && second);
    // Both arguments are copied, so `second` is still whole for the last check of this test.
    auto merged = merge_kubeconfigs(*first, *second);
    ASSERT_TRUE(merged) << merged.error().message();
    ASSERT_EQ(merged->clusters.size(), 2u);
    EXPECT_EQ(merged->clusters[0].details->server, "https://first");
    EXPECT_EQ(merged->clusters[1].name, "b");
    // The first file has neither `current-context` nor `apiVersion`, so both are filled in from
    // the second.
    EXPECT_EQ(merged->current_context, "b");
    EXPECT_EQ(merged->api_version, "v1");
    // An empty mapping still counts as present; only the optional is tested, not its content.
    EXPECT_TRUE(merged->preferences);

    // Parsing accepts another kind; it is the merge that refuses two kinds that disagree.
    auto other_kind = parse_kubeconfig("kind: Other\n");
    ASSERT_TRUE(other_kind);
    EXPECT_FALSE(merge_kubeconfigs(*other_kind, *second));
}

}  // namespace
}  // namespace installer_commons::platform::kube

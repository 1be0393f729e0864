/*
 * Checks how cluster records become API clients and kubeconfig files, against an API server
 * started for each test. The fixture's helpers build token and certificate records and write
 * kubeconfig text, which the tests pass to create_client or resolve_kubeconfig. Since creating a
 * client sends nothing, the tests call server_version to learn whether the server is really
 * reached. Captured log lines show when the TLS warning is given.
 */
#include "commons/engine/cluster/cluster.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "commons/base/log.h"
#include "commons/engine/cluster/temp_kubeconfig.h"
#include "tests/support/kube_api_fixture.h"
#include "tests/support/requirements.h"

namespace installer_commons::engine::cluster {
namespace {

using installer_tests::KubeApiFixture;

class ClusterClients : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the helpers and tests use api_ and
    // dir_ without checking them.
    void SetUp() override {
        auto api = KubeApiFixture::start({.tokens = {{"good-token", "operator"}}});
        ASSERT_TRUE(api) << api.error().message();
        api_ = std::move(*api);
        auto dir = base::TempDir::create_in_system_temp("cluster-test-");
        ASSERT_TRUE(dir);
        dir_.emplace(std::move(*dir));
    }

    config::KubernetesCluster token_cluster(std::string name = "prod", std::string token = "good-token") const {
        // The record's own URL cannot be reached, so a request succeeds only if the client takes
        // the server URL from the authentication method.
        return {std::move(name), "https://ignored",
                config::ServiceAccountToken{api_->url(), base::SecretText(std::move(token))}};
    }

    config::KubernetesCluster certificate_cluster(const std::string& user) const {
        auto files = api_->issue_client_certificate(user);
        EXPECT_TRUE(files);
        return {"certs", api_->url(),
                config::ClientCertificate{api_->url(), files->certificate.string(), files->key.string()}};
    }

    // Every call writes the same file, so a client must be created from one text before the next
    // is written. The stream is a temporary and closes at the end of its statement, which puts the
    // text on disk before the path is returned.
    std::filesystem::path write_kubeconfig(const std::string& text) const {
        std::filesystem::path path = dir_->path() / "config";
        std::ofstream(path) << text;
        return path;
    }

    std::unique_ptr<KubeApiFixture> api_;
    std::optional<base::TempDir> dir_;
};

TEST_F(ClusterClients, EveryMethodReachesTheServer) {
    base::log::CaptureSink log;
    auto token = create_client(token_cluster(), base::Environment{});
    ASSERT_TRUE(token) << token.error().debug();
    EXPECT_TRUE(token->server_version());
    // The capture covers everything logged since the top of the test, so exactly one match means
    // the token client warned once.
    EXPECT_EQ(log.matching("Warning: TLS certificate validation is disabled").size(), 1u);
    EXPECT_EQ(log.matching("Warning: TLS certificate validation is disabled")[0].target, cluster_log_target);

    auto certificate = create_client(certificate_cluster("cert-user"), base::Environment{});
    ASSERT_TRUE(certificate) << certificate.error().debug();
    EXPECT_TRUE(certificate->server_version());
    // The server's record of the last request proves that the client certificate was presented and
    // accepted as this user, which a successful reply alone would not show.
    EXPECT_EQ(api_->requests().back().user, "cert-user");

    // The file's own CA verifies the server, and the context's namespace is
    // the client's default.
    auto path = write_kubeconfig(fmt::format(R"(
clusters: [{{name: c, cluster: {{server: "{}", certificate-authority: ca.crt}}}}]
users: [{{name: u, user: {{token: good-token}}}}]
contexts:
- {{name: ops, context: {{cluster: c, user: u}}}}
- {{name: apps, context: {{cluster: c, user: u, namespace: apps}}}}
current-context: ops
)",
                                             api_->url()));
    // The kubeconfig names its CA by a relative path, so the copy has to lie in the same folder as
    // the file, and be there before the client is created.
    std::filesystem::copy_file(api_->ca_file(), dir_->path() / "ca.crt");
    // No context is given here, so current-context picks "ops", which has no namespace and falls
    // back to "default". The later client names "apps" explicitly and gets that context's
    // namespace.
    auto from_file = create_client({"f", "", config::KubeconfigFile{path.string(), std::nullopt}}, base::Environment{});
    ASSERT_TRUE(from_file) << from_file.error().debug();
    EXPECT_EQ(from_file->default_namespace(), "default");
    EXPECT_TRUE(from_file->server_version());
    auto apps = create_client({"f", "", config::KubeconfigFile{path.string(), "apps"}}, base::Environment{});
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->default_namespace(), "apps");
}

TEST_F(ClusterClients, ProxyVariablesConcernOnlyKubeconfigClusters) {
    // Nothing is expected to answer at this proxy address, so a request succeeds only when it
    // bypasses the proxy.
    const base::Environment dead_proxy{{"HTTPS_PROXY", "http://127.0.0.1:9"}};
    auto token = create_client(token_cluster(), dead_proxy);
    ASSERT_TRUE(token);
    EXPECT_TRUE(token->server_version()) << "the token method must connect directly";

    auto path = write_kubeconfig(
        fmt::format("clusters: [{{name: c, cluster: {{server: \"{}\", insecure-skip-tls-verify: true}}}}]\n"
                    "users: [{{name: u, user: {{token: good-token}}}}]\n"
                    "contexts: [{{name: x, context: {{cluster: c, user: u}}}}]\ncurrent-context: x\n",
                    api_->url()));
    auto proxied = create_client({"f", "", config::KubeconfigFile{path.string(), std::nullopt}}, dead_proxy);
    ASSERT_TRUE(proxied);
    EXPECT_FALSE(proxied->server_version()) << "the kubeconfig cluster goes through the (dead) proxy";
    // A variable that is set but empty counts as no proxy: the same file that failed through the
    // dead proxy now connects directly.
    const base::Environment empty_proxy{{"HTTPS_PROXY", ""}};
    auto direct = create_client({"f", "", config::KubeconfigFile{path.string(), std::nullopt}}, empty_proxy);
    ASSERT_TRUE(direct);
    EXPECT_TRUE(direct->server_version());
}

TEST_F(ClusterClients, FailuresCarryTheirKindAndText) {
    base::log::CaptureSink log;
    auto empty_url =
        create_client({"x", "", config::ServiceAccountToken{"", base::SecretText("t")}}, base::Environment{});
    ASSERT_FALSE(empty_url);
    EXPECT_EQ(empty_url.error().display(), "Invalid server URL: ");
    // The empty URL is rejected before the warning is logged, so a record that can never connect
    // does not warn about verification.
    EXPECT_TRUE(log.matching("TLS certificate validation").empty());

    auto missing_cert =
        create_client({"x", "", config::ClientCertificate{api_->url(), "/nonexistent.crt", "/k"}}, base::Environment{});
    ASSERT_FALSE(missing_cert);
    EXPECT_EQ(missing_cert.error().kind(), ClusterError::Kind::client);
    EXPECT_EQ(missing_cert.error().display(), "Failed to create Kubernetes client");
    // The log still holds everything from the start of the test. The single match therefore comes
    // from the certificate attempt, which warns first and then fails on the missing file.
    EXPECT_EQ(log.matching("TLS certificate validation").size(), 1u);

    // The file parses but has neither contexts nor a current-context, and the record names none
    // either, so there is nothing to choose from.
    auto no_context = write_kubeconfig("clusters: [{name: c, cluster: {server: \"https://a\"}}]\n");
    auto undetermined =
        create_client({"x", "", config::KubeconfigFile{no_context.string(), std::nullopt}}, base::Environment{});
    ASSERT_FALSE(undetermined);
    EXPECT_EQ(undetermined.error().display(), "Kubeconfig error");
    EXPECT_EQ(undetermined.error().to_error().chain(),
              (std::vector<std::string>{"Kubeconfig error", "failed to determine current context"}));
    // The operator's sentence names the kind; what lay under it stays.
    EXPECT_EQ(map_client_error(undetermined.error()).chain(),
              (std::vector<std::string>{"Failed to create Kubernetes client: Kubeconfig error",
                                        "failed to determine current context"}));

    auto unreadable =
        create_client({"x", "", config::KubeconfigFile{"/nonexistent/config", std::nullopt}}, base::Environment{});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind(), ClusterError::Kind::kubeconfig);

    // Creation sends nothing: an unreachable server shows on the first request.
    auto unreachable = create_client(
        {"x", "", config::ServiceAccountToken{"https://127.0.0.1:9", base::SecretText("t")}}, base::Environment{});
    ASSERT_TRUE(unreachable);
    EXPECT_FALSE(unreachable->server_version());
}

using installer_tests::run_kubectl;

// Both methods that need a temporary file are run through the same checks: its place, name, mode,
// content, use by kubectl and removal.
TEST_F(ClusterClients, TemporaryKubeconfigsServeKubectlAndVanishWhenReleased) {
    struct Case {
        config::KubernetesCluster cluster;
        std::string context;
        std::vector<std::string> user_keys;
    };
    auto certs = certificate_cluster("kubectl-user");
    // The empty name in the first case exercises the fallback to "temp-context"; in the second,
    // the record's name becomes the context name.
    for (const Case& c : std::initializer_list<Case>{
             {token_cluster(""), "temp-context", {"token"}},
             {certs, "certs", {"client-certificate", "client-key"}},
         }) {
        // Declared outside the inner block, so the path can still be checked after the resolution
        // that owns the file has been destroyed.
        std::filesystem::path path;
        {
            auto resolved = resolve_kubeconfig(c.cluster);
            ASSERT_TRUE(resolved) << resolved.error().debug();
            path = resolved->path;
            EXPECT_EQ(resolved->context, c.context);
            EXPECT_EQ(path.parent_path(), base::system_temp_dir());
            EXPECT_TRUE(path.filename().string().starts_with(".tmp"));
            EXPECT_EQ(path.extension(), ".yaml");
            struct stat info {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            // The mask drops the file type bits that st_mode also carries and leaves the
            // permissions: read and write for the owner, nothing for others.
            EXPECT_EQ(info.st_mode & 0777, 0600u);
            std::ifstream file(path);
            std::string text((std::istreambuf_iterator<char>(file)), {});
            EXPECT_NE(text.find("insecure-skip-tls-verify: true"), std::string::npos);
            EXPECT_NE(text.find("server: " + api_->url()), std::string::npos) << "the method's own server URL";
            for (const auto& key : c.user_keys) EXPECT_NE(text.find(key + ":"), std::string::npos) << text;
            EXPECT_LT(text.find("clusters:"), text.find("users:"));
            EXPECT_LT(text.find("current-context:"), text.find("kind: Config"));

            // The checks above need only the file. These also need the kubectl program and are
            // skipped where it is not available.
            if (installer_tests::optional_program("kubectl")) {
                auto view =
                    run_kubectl({"config", "view", "--kubeconfig", path.string(), "-o", "jsonpath={.current-context}"});
                ASSERT_TRUE(view);
                EXPECT_EQ(*view, c.context);
                // A raw request to /version makes kubectl use the file's server, credentials and
                // context together, while the view above only parses the file.
                auto version =
                    run_kubectl({"--kubeconfig", path.string(), "--context", c.context, "get", "--raw", "/version"});
                ASSERT_TRUE(version) << "kubectl could not reach the stand-in with " << path;
                EXPECT_NE(version->find("\"major\""), std::string::npos);
            }
        }
        // The inner block held the only reference to the temporary file, so leaving it must have
        // removed the file.
        EXPECT_FALSE(std::filesystem::exists(path));
    }

    // Resolving does not cache: equal records get separate files, so removing one cannot break a
    // user of the other. Sharing is left to ClusterConnection.
    auto first = resolve_kubeconfig(token_cluster());
    auto second = resolve_kubeconfig(token_cluster());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->path, second->path);

    // The path does not exist, yet resolving succeeds, because a kubeconfig file is passed on
    // without being opened. There is no temp_file, so releasing the result cannot delete the
    // operator's file.
    auto file_method = resolve_kubeconfig({"f", "", config::KubeconfigFile{"/absent/config", std::nullopt}});
    ASSERT_TRUE(file_method);
    EXPECT_EQ(file_method->path, "/absent/config");
    EXPECT_EQ(file_method->context, "default");
    EXPECT_FALSE(file_method->temp_file);
}

}  // namespace
}  // namespace installer_commons::engine::cluster

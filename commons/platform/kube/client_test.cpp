#include "commons/platform/kube/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include <fmt/core.h>

#include "commons/platform/kube/json_reply.h"
#include "tests/support/kube_api_fixture.h"
#include "tests/support/trickling_api_server.h"

namespace installer_commons::platform::kube {
namespace {

using installer_tests::KubeApiFixture;
using installer_tests::KubeApiOptions;
using installer_tests::start_api;

ClientConfig token_config(const KubeApiFixture& api, std::string token = "good-token") {
    ClientConfig config;
    config.cluster_url = api.url();
    config.certificate_authority_pem = api.ca_pem();
    config.bearer_token = base::SecretText(token);
    return config;
}

Kubeconfig kubeconfig_of(std::string_view text) {
    auto parsed = parse_kubeconfig(text);
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? std::move(*parsed) : Kubeconfig{};
}

TEST(KubeconfigClientConfig, FollowsTheContextToItsClusterAndUser) {
    Kubeconfig config = kubeconfig_of(R"(
clusters:
- {name: c, cluster: {server: "https://10.0.0.1:6443", insecure-skip-tls-verify: true, tls-server-name: api}}
- {name: nourl, cluster: {insecure-skip-tls-verify: true}}
- {name: bare}
users:
- {name: u, user: {token: t, as: me, as-groups: [g]}}
- {name: plugin, user: {exec: {command: get-token}}}
contexts:
- {name: ops, context: {cluster: c, user: u, namespace: apps}}
- {name: anonymous, context: {cluster: c, user: missing}}
- {name: plugin, context: {cluster: c, user: plugin}}
- {name: nourl, context: {cluster: nourl}}
- {name: lost, context: {cluster: gone}}
- {name: bare, context: {cluster: bare}}
- {name: empty}
current-context: ops
)");
    auto ops = kubeconfig_client_config(config, {});
    ASSERT_TRUE(ops) << ops.error().message();
    EXPECT_EQ(ops->cluster_url, "https://10.0.0.1:6443");
    EXPECT_EQ(ops->default_namespace, "apps");
    EXPECT_TRUE(ops->accept_invalid_certificates);
    EXPECT_EQ(ops->tls_server_name, "api");
    EXPECT_EQ(ops->bearer_token->expose(), "t");
    EXPECT_EQ(ops->impersonate_user, "me");
    EXPECT_FALSE(ops->proxy_url);

    auto anonymous = kubeconfig_client_config(config, {.context = "anonymous", .https_proxy_environment = {}});
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->default_namespace, "default");
    EXPECT_FALSE(anonymous->bearer_token);

    auto plugin = kubeconfig_client_config(config, {.context = "plugin", .https_proxy_environment = {}});
    ASSERT_TRUE(plugin);
    auto refused = Client::create(*plugin);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("exec credential plugin"), std::string::npos);

    struct Case {
        std::optional<std::string> context;
        std::string message;
    };
    Kubeconfig without_current = config;
    without_current.current_context.reset();
    EXPECT_EQ(kubeconfig_client_config(without_current, {}).error().message(), "failed to determine current context");
    for (const Case& c : std::initializer_list<Case>{
             {"absent", "failed to load current context: absent"},
             {"empty", "failed to load current context: empty"},
             {"lost", "failed to load the cluster of context: lost"},
             {"bare", "failed to load the cluster of context: bare"},
             {"nourl", "cluster url is missing on selected cluster"},
         }) {
        auto built = kubeconfig_client_config(config, {.context = c.context, .https_proxy_environment = {}});
        ASSERT_FALSE(built) << *c.context;
        EXPECT_EQ(built.error().message(), c.message);
    }
}

TEST(KubeconfigClientConfig, TakesTheClusterProxyBeforeTheEnvironment) {
    Kubeconfig config = kubeconfig_of(R"(
clusters:
- {name: own, cluster: {server: "https://a", proxy-url: "http://own:3128"}}
- {name: none, cluster: {server: "https://a"}}
contexts:
- {name: own, context: {cluster: own}}
- {name: none, context: {cluster: none}}
)");
    EXPECT_EQ(kubeconfig_client_config(config, {"own", "http://env:1"})->proxy_url, "http://own:3128");
    EXPECT_EQ(kubeconfig_client_config(config, {"none", "http://env:1"})->proxy_url, "http://env:1");
    EXPECT_FALSE(kubeconfig_client_config(config, {"none", ""})->proxy_url);
    EXPECT_FALSE(kubeconfig_client_config(config, {"none", "not a url"}));
}

TEST(KubeClient, ReachesTheServerWithATokenOrAClientCertificate) {
    auto api = start_api();
    ASSERT_TRUE(api);
    auto with_token = Client::create(token_config(*api));
    ASSERT_TRUE(with_token) << with_token.error().message();
    auto version = with_token->server_version();
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(version->major + "." + version->minor, "1.31");

    auto files = api->issue_client_certificate("cert-user");
    ASSERT_TRUE(files);
    Kubeconfig config = kubeconfig_of(fmt::format(R"(
clusters: [{{name: c, cluster: {{server: "{}", certificate-authority: "{}"}}}}]
users: [{{name: u, user: {{client-certificate: "{}", client-key: "{}"}}}}]
contexts: [{{name: x, context: {{cluster: c, user: u}}}}]
current-context: x
)",
                                                  api->url(), api->ca_file().string(), files->certificate.string(),
                                                  files->key.string()));
    auto built = kubeconfig_client_config(config, {});
    ASSERT_TRUE(built) << built.error().message();
    auto with_certificate = Client::create(std::move(*built));
    ASSERT_TRUE(with_certificate) << with_certificate.error().message();
    auto allowed = access_review_allowed(
        with_certificate->send(self_subject_access_review_request({"apps", "deployments", "create"})));
    ASSERT_TRUE(allowed) << allowed.error().message();
    EXPECT_TRUE(*allowed);
    EXPECT_EQ(api->requests().back().user, "cert-user");
}

TEST(KubeClient, ReportsTransportAndApiFailuresWithTheirCause) {
    auto api = start_api({.denied = {"/secrets/get"}});
    ASSERT_TRUE(api);

    // An unknown authority is refused unless verification is off.
    ClientConfig unverified = token_config(*api);
    unverified.certificate_authority_pem.reset();
    auto refused = Client::create(unverified)->server_version();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("GET /version failed"), std::string::npos) << refused.error().message();
    unverified.accept_invalid_certificates = true;
    EXPECT_TRUE(Client::create(unverified)->server_version());

    auto wrong_token = Client::create(token_config(*api, "bad"))->server_version();
    ASSERT_FALSE(wrong_token);
    EXPECT_EQ(wrong_token.error().message(), "the API server answered 401 Unauthorized: Unauthorized");

    auto denied = access_review_allowed(
        Client::create(token_config(*api))->send(self_subject_access_review_request({"", "secrets", "get"})));
    ASSERT_TRUE(denied);
    EXPECT_FALSE(*denied);

    auto stranger = api->issue_client_certificate("stranger", false);
    ASSERT_TRUE(stranger);
    ClientConfig with_stranger = token_config(*api);
    with_stranger.bearer_token.reset();
    std::ifstream cert(stranger->certificate), key(stranger->key);
    with_stranger.identity = ClientIdentity{std::string(std::istreambuf_iterator<char>(cert), {}),
                                            base::SecretText(std::string(std::istreambuf_iterator<char>(key), {}))};
    EXPECT_FALSE(Client::create(with_stranger)->server_version());

    struct Case {
        ClientConfig config;
        std::string fragment;
    };
    ClientConfig bad_token = token_config(*api, "a\r\nX-Injected: 1");
    ClientConfig bad_url = token_config(*api);
    bad_url.cluster_url = "ftp://host";
    ClientConfig bad_pem = token_config(*api);
    bad_pem.certificate_authority_pem = "not pem";
    for (const Case& c : std::initializer_list<Case>{{bad_token, "HTTP header"},
                                                     {bad_url, "not an http or https URL"},
                                                     {bad_pem, "holds no PEM certificate"}}) {
        auto client = Client::create(c.config);
        ASSERT_FALSE(client) << c.fragment;
        EXPECT_NE(client.error().message().find(c.fragment), std::string::npos) << client.error().message();
    }
}

TEST(KubeClient, ForbiddenAnswersKeepTheApiMessage) {
    auto api = start_api({.reviews_forbidden = true});
    ASSERT_TRUE(api);
    auto client = Client::create(token_config(*api));
    auto review = access_review_allowed(client->send(self_subject_access_review_request({"", "pods", "get"})));
    ASSERT_FALSE(review);
    EXPECT_EQ(review.error().message(),
              "the API server answered 403 Forbidden: selfsubjectaccessreviews.authorization.k8s.io is forbidden: "
              "User \"operator\" cannot create resource");
}

// An answer's body is read within what is left of its request's time limit
// and until its request is stopped, each ending the reading with the
// request's own error; a status body so ended is that error too.
TEST(KubeClient, AnAnswerIsReadWithinItsRequestsDeadlineAndStop) {
    auto api = start_api();
    ASSERT_TRUE(api);
    ClientConfig config = token_config(*api);
    config.request_timeout = std::chrono::milliseconds(45'000);
    auto client = Client::create(config);
    ASSERT_TRUE(client) << client.error().message();
    std::stop_source stop;
    const auto before = std::chrono::steady_clock::now();
    auto answer = client->send({"GET", "/version", "", "", stop.get_token()});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_GE(answer->limits.deadline, before + config.request_timeout);
    EXPECT_LE(answer->limits.deadline, std::chrono::steady_clock::now() + config.request_timeout);
    EXPECT_TRUE(parse_json_reply(answer->body, answer->limits));

    // Far more values than the reading goes between looks at its limits.
    std::string big = "[";
    for (int i = 0; i < 20'000; ++i) big += "{},";
    big += "{}]";
    http::RequestLimits late = answer->limits;
    late.deadline = before;
    EXPECT_EQ(parse_json_reply(big, late).error().message(),
              "GET /version failed: Operation timed out after 45000 milliseconds reading the reply");
    stop.request_stop();
    EXPECT_EQ(parse_json_reply(big, answer->limits).error().message(), "GET /version was stopped");
    EXPECT_EQ(api_status_error(500, big, answer->limits).message(), "GET /version was stopped");
    EXPECT_EQ(api_status_error(500, big).message(), "the API server answered 500");
}

TEST(KubeClient, AppliesWithTheFieldManager) {
    auto api = start_api();
    ASSERT_TRUE(api);
    auto client = Client::create(token_config(*api));
    auto applied =
        client->apply("/api/v1/namespaces/demo", "apiVersion: v1\nkind: Namespace\n", "vantorel installer", true);
    ASSERT_TRUE(applied) << applied.error().message();
    auto request = api->requests().back();
    EXPECT_EQ(request.method, "PATCH");
    EXPECT_EQ(request.path, "/api/v1/namespaces/demo?fieldManager=vantorel%20installer&force=true");
    EXPECT_EQ(request.content_type, "application/apply-patch+yaml");
    EXPECT_EQ(request.body, "apiVersion: v1\nkind: Namespace\n");
}

// One client is one connection pool: a server that offers HTTP/2 gets every
// request of a burst over one connection; one that speaks only HTTP/1.1 gets
// a connection per request in flight, each after the first resuming its TLS
// session instead of a full handshake. Connections that start together race
// to replace the cached session and some then make a full handshake, so the
// resumption itself is shown by a second connection that starts alone.
TEST(KubeClient, ABurstTakesOneHttp2ConnectionOrResumedHttp1Connections) {
    auto burst = [](const Client& client, int size) {
        std::vector<std::future<bool>> answers;
        for (int i = 0; i < size; ++i) {
            auto done = std::make_shared<std::promise<bool>>();
            answers.push_back(done->get_future());
            client.start(
                self_subject_access_review_request({"", "pods", "get"}),
                [done](base::Result<HttpResponse> answer) { done->set_value(answer && answer->status == 201); });
        }
        for (auto& answer : answers) EXPECT_TRUE(answer.get());
    };
    for (bool http2 : {true, false}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        auto api = start_api({.latency = std::chrono::milliseconds(50), .http2 = http2});
        ASSERT_TRUE(api);
        auto client = Client::create(token_config(*api));
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->server_version());
        // The first connection is free again, so two requests need at most
        // one more.
        burst(*client, 2);
        if (!http2) {
            EXPECT_EQ(api->connections(), 2u);
            EXPECT_EQ(api->resumed_connections(), 1u);
        }
        burst(*client, 20);
        for (const auto& request : api->requests()) EXPECT_EQ(request.protocol, http2 ? "h2" : "http/1.1");
        if (http2) {
            EXPECT_EQ(api->connections(), 1u);
        } else {
            EXPECT_GT(api->connections(), 2u);
            EXPECT_GT(api->resumed_connections(), 1u);
        }
    }
}

// A server that trickles its answer never trips the inactivity limits; the
// request's own deadline ends it, and a stop request ends it at once, each
// closing the connection.
TEST(KubeClient, ATricklingServerHoldsARequestNoLongerThanItsDeadlineOrAStop) {
    using namespace std::chrono_literals;
    auto server = installer_tests::TricklingApiServer::start(250ms);
    ASSERT_TRUE(server) << server.error().message();
    auto config_for = [&](std::chrono::milliseconds deadline) {
        ClientConfig config;
        config.cluster_url = (*server)->url();
        config.read_timeout = 60s;
        config.write_timeout = 60s;
        config.request_timeout = deadline;
        return config;
    };
    auto wait_until_closed = [&] {
        for (int i = 0; i < 500 && (*server)->open() > 0; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ((*server)->open(), 0u);
    };

    auto client = Client::create(config_for(2s));
    ASSERT_TRUE(client) << client.error().message();
    auto started = std::chrono::steady_clock::now();
    auto version = client->server_version();
    ASSERT_FALSE(version);
    EXPECT_NE(version.error().message().find("GET /version failed: Operation timed out"), std::string::npos)
        << version.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    wait_until_closed();

    // Far from its deadline, the same request ends when the run stops.
    auto patient = Client::create(config_for(3600s));
    ASSERT_TRUE(patient) << patient.error().message();
    std::stop_source stop;
    std::jthread stopper([&] {
        while ((*server)->open() == 0) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(500ms);
        stop.request_stop();
    });
    started = std::chrono::steady_clock::now();
    version = patient->server_version(stop.get_token());
    ASSERT_FALSE(version);
    EXPECT_EQ(version.error().message(), "GET /version was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    wait_until_closed();

    // A request that is already stopped never holds a connection.
    auto apply = patient->apply("/api/v1/namespaces/x", "{}", "test", true, stop.get_token());
    ASSERT_FALSE(apply);
    EXPECT_NE(apply.error().message().find("was stopped"), std::string::npos);
}

}  // namespace
}  // namespace installer_commons::platform::kube

#include "commons/platform/kube/client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <stop_token>
#include <thread>

#include <fmt/core.h>

#include "commons/platform/kube/json_reply.h"
#include "tests/support/kube_api_fixture.h"
#include "tests/support/stray_reply_server.h"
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

// Starts `size` access reviews at once and expects every one answered.
void expect_burst_answered(const Client& client, int size) {
    std::vector<std::future<std::string>> answers;
    for (int i = 0; i < size; ++i) {
        auto done = std::make_shared<std::promise<std::string>>();
        answers.push_back(done->get_future());
        client.start(self_subject_access_review_request({"", "pods", "get"}),
                     [done](base::Result<HttpResponse> answer) {
                         done->set_value(!answer ? answer.error().message() : fmt::format("{}", answer->status));
                     });
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "201");
}

// One client is one connection pool: a server that offers HTTP/2 gets every
// request of a burst over one connection; one that speaks only HTTP/1.1 gets
// several connections, never more than the pool holds, that its requests take
// turns on, each after the first resuming its TLS session instead of a full
// handshake. Connections that start together race to replace the cached
// session and some then make a full handshake, so the resumption itself is
// shown by a second connection that starts alone.
TEST(KubeClient, ABurstTakesOneHttp2ConnectionOrAFewResumedHttp1Connections) {
    for (bool http2 : {true, false}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        auto api = start_api({.latency = std::chrono::milliseconds(50), .http2 = http2});
        ASSERT_TRUE(api);
        auto client = Client::create(token_config(*api));
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->server_version());
        // The first connection is free again, so two requests need at most
        // one more.
        expect_burst_answered(*client, 2);
        if (!http2) {
            EXPECT_EQ(api->connections(), 2u);
            EXPECT_EQ(api->resumed_connections(), 1u);
        }
        expect_burst_answered(*client, 40);
        for (const auto& request : api->requests()) EXPECT_EQ(request.protocol, http2 ? "h2" : "http/1.1");
        if (http2) {
            EXPECT_EQ(api->accepted_connections(), 1u);
        } else {
            EXPECT_GT(api->connections(), 2u);
            EXPECT_GT(api->resumed_connections(), 1u);
            EXPECT_LE(api->accepted_connections(), max_connections_per_client);
        }
    }
}

// A kept-alive connection lasts only as long as the server's patience: after
// the server closed its idle connections (as its idle timeout does, a TLS
// close_notify and the socket; over HTTP/2 a GOAWAY first), the next burst
// takes new ones, and every request of it is answered and reaches the server
// once. Each closed connection is replaced once, and a request sent again on
// a new connection may take the place of a good one.
TEST(KubeClient, ConnectionsTheServerClosedAreReplacedWithoutLosingARequest) {
    constexpr int burst = 3 * static_cast<int>(max_connections_per_client);
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2 ? "HTTP/2" : "HTTP/1.1");
        auto api = start_api({.latency = std::chrono::milliseconds(20), .http2 = http2});
        ASSERT_TRUE(api);
        auto client = Client::create(token_config(*api));
        ASSERT_TRUE(client);
        expect_burst_answered(*client, burst);
        const std::size_t first = api->accepted_connections();
        EXPECT_EQ(api->close_idle_connections(), first);
        expect_burst_answered(*client, burst);
        EXPECT_EQ(api->request_count("POST"), 2u * burst);
        EXPECT_GT(api->accepted_connections(), first);
        EXPECT_LE(api->accepted_connections() - first, 2 * max_connections_per_client);
    }
}

// A server may close a kept-alive connection just as a request goes out on
// it, or fail after doing the work and before answering; either way no
// answer comes, and the client sends the request again on a new connection.
// That is sound only for an idempotent request: any other goes out on a
// connection of its own, never taken for one that was idle, and fails rather
// than reach the server twice.
TEST(KubeClient, OnlyAnIdempotentRequestGoesOutAgainWhenItsConnectionDies) {
    const std::string create_path = "/api/v1/namespaces";
    const std::string review_path = "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews";
    for (bool http2 : {false, true}) {
        SCOPED_TRACE(http2);
        auto api = start_api({.http2 = http2, .hang_up_once = {"POST " + create_path, "POST " + review_path}});
        ASSERT_TRUE(api);
        auto client = Client::create(token_config(*api));
        ASSERT_TRUE(client);
        auto arrived = [&](const std::string& path) {
            auto requests = api->requests();
            return std::ranges::count_if(requests, [&](const auto& request) { return request.path == path; });
        };
        // A kept-alive connection for the next requests to take.
        ASSERT_TRUE(client->server_version());

        auto created = client->send({"POST", create_path, "application/json", R"({"metadata":{"name":"once"}})"});
        ASSERT_FALSE(created);
        EXPECT_NE(created.error().message().find("POST /api/v1/namespaces failed"), std::string::npos)
            << created.error().message();
        EXPECT_EQ(arrived(create_path), 1);

        auto allowed = access_review_allowed(client->send(self_subject_access_review_request({"", "pods", "get"})));
        ASSERT_TRUE(allowed) << allowed.error().message();
        EXPECT_TRUE(*allowed);
        EXPECT_EQ(arrived(review_path), 2);
    }
}

// A server may write an answer nobody asked for: past the end its answer's
// framing declares, or later, on a connection idle in the pool. Read as the
// next request's answer, it would shift every answer after it onto the
// request before; so a connection holding unread bytes is closed rather
// than reused, and each request gets its own answer, over plain HTTP and
// TLS, with a Content-Length or chunked.
TEST(KubeClient, AnAnswerNobodyAskedForClosesItsConnection) {
    using installer_tests::StrayReplyOptions;
    using installer_tests::StrayReplyServer;
    struct Case {
        const char* name;
        StrayReplyOptions options;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"plain, while idle", {.tls = false}},
             {"TLS, while idle", {.tls = true}},
             {"plain, past the Content-Length", {.tls = false, .same_write = true}},
             {"TLS, past the Content-Length", {.tls = true, .same_write = true}},
             {"plain, past the last chunk", {.tls = false, .chunked = true, .same_write = true}},
             {"TLS, past the last chunk", {.tls = true, .chunked = true, .same_write = true}},
         }) {
        SCOPED_TRACE(c.name);
        auto server = StrayReplyServer::start(c.options);
        ASSERT_TRUE(server) << server.error().message();
        ClientConfig config;
        config.cluster_url = (*server)->url();
        if (c.options.tls) config.certificate_authority_pem = (*server)->ca_pem();
        auto client = Client::create(config);
        ASSERT_TRUE(client) << client.error().message();
        for (std::size_t i = 0; i < 3; ++i) {
            const std::string path = fmt::format("/api/v1/namespaces/n{}", i);
            // The stray reply of the answer before has come.
            for (int waited = 0; (*server)->strays() < i && waited < 500; ++waited)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_EQ((*server)->strays(), i);
            auto answer = client->send({"GET", path, "", ""});
            ASSERT_TRUE(answer) << answer.error().message();
            EXPECT_EQ(answer->body, fmt::format(R"({{"path":"{}"}})", path));
        }
        // Every answer came on a new connection, and the client closed each
        // one it left.
        EXPECT_EQ((*server)->accepted(), 3u);
        for (int waited = 0; (*server)->closed_by_client() < 2 && waited < 500; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE((*server)->closed_by_client(), 2u);
    }
}

// A server that trickles its answer never trips the inactivity limits; the
// request's own deadline ends it, and a stop request ends it at once, each
// closing the connection; a stop also ends a request that waits for a free
// connection behind a pool of trickling ones.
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

    // A request waiting for a free connection of a full pool still ends at
    // its stop, and never reaches the server.
    const std::size_t accepted_before = (*server)->accepted();
    std::vector<std::future<std::string>> held;
    {
        auto full = Client::create(config_for(3600s));
        ASSERT_TRUE(full) << full.error().message();
        for (std::size_t i = 0; i < max_connections_per_client; ++i) {
            auto done = std::make_shared<std::promise<std::string>>();
            held.push_back(done->get_future());
            full->start({"GET", "/version", "", ""}, [done](base::Result<HttpResponse> answer) {
                done->set_value(answer ? "answered" : answer.error().message());
            });
        }
        while ((*server)->open() < max_connections_per_client) std::this_thread::sleep_for(10ms);
        std::stop_source queued_stop;
        std::promise<std::string> queued;
        full->start({"GET", "/version", "", "", queued_stop.get_token()}, [&](base::Result<HttpResponse> answer) {
            queued.set_value(answer ? "answered" : answer.error().message());
        });
        // Time enough to open a connection, were the pool not full.
        std::this_thread::sleep_for(300ms);
        queued_stop.request_stop();
        EXPECT_EQ(queued.get_future().get(), "GET /version was stopped");
        EXPECT_EQ((*server)->accepted() - accepted_before, max_connections_per_client);
    }
    for (auto& answer : held) EXPECT_NE(answer.get().find("released"), std::string::npos);
    wait_until_closed();
}

}  // namespace
}  // namespace installer_commons::platform::kube

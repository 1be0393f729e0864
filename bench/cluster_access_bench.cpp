// How long the permission check of the cluster-access validation takes (133
// self-subject access reviews, all in flight at once on one client) against
// the stand-in API server with an injected latency per request, over HTTP/2
// as an API server speaks it (and, for comparison, over HTTP/1.1 only),
// compared with asking kubectl once per verb ("kubectl auth can-i"). Run by
// hand:
//
//   scripts/bench cluster_access_bench [latency-ms] [rounds]    (default 20 5)
//
// Targets: the whole check, a new client's connection included, within two
// round trips against the HTTP/2 stand-in, and at least twenty times faster
// than kubectl run once per verb; against a server that speaks only HTTP/1.1
// at most eight connections per check (the server's count of accepted TCP
// connections and of TLS handshakes).
//
// Round trips are counted where the stand-in adds its latency: a request
// that arrives while none is waiting for its answer starts a round, and each
// new connection costs two more before its first request (TCP, then a TLS 1.3
// handshake), as it would over a network. Wall time divided by the latency
// is shown beside it: on a loaded machine it also holds every moment client
// and server wait for a processor.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

#include "commons/base/heap_policy.h"
#include "commons/base/log.h"
#include "commons/engine/cluster/temp_kubeconfig.h"
#include "commons/engine/kubeconfig/permissions.h"
#include "commons/platform/kube/client.h"
#include "tests/support/kube_api_fixture.h"

namespace base = installer_commons::base;
namespace kube = installer_commons::platform::kube;
namespace kubeconfig = installer_commons::engine::kubeconfig;
namespace cluster = installer_commons::engine::cluster;
namespace config = installer_commons::config;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

struct CheckFigures {
    double median_seconds = 0;
    std::size_t accepted = 0;
    std::size_t connections = 0;
    std::size_t resumed = 0;
    std::size_t peak = 0;
    std::size_t request_rounds = 0;
};

std::optional<CheckFigures> measure_check(int latency_ms, int rounds, bool http2) {
    auto api = installer_tests::KubeApiFixture::start(
        {.tokens = {{"bench-token", "operator"}}, .latency = std::chrono::milliseconds(latency_ms), .http2 = http2});
    if (!api) {
        fmt::print(stderr, "stand-in API server: {}\n", api.error().message());
        return std::nullopt;
    }
    kube::ClientConfig settings;
    settings.cluster_url = (*api)->url();
    settings.certificate_authority_pem = (*api)->ca_pem();
    settings.bearer_token = base::SecretText("bench-token");

    std::vector<double> check_times;
    for (int round = 0; round < rounds; ++round) {
        // A fresh client each round: its connections are part of the cost,
        // as in a real run.
        auto start = Clock::now();
        auto client = kube::Client::create(settings);
        if (!client) return std::nullopt;
        auto granted = kubeconfig::check_required_permissions(*client);
        check_times.push_back(seconds_since(start));
        if (!granted || !*granted) {
            fmt::print(stderr, "the check failed\n");
            return std::nullopt;
        }
    }
    std::ranges::sort(check_times);
    return CheckFigures{.median_seconds = check_times[check_times.size() / 2],
                        .accepted = (*api)->accepted_connections(),
                        .connections = (*api)->connections(),
                        .resumed = (*api)->resumed_connections(),
                        .peak = (*api)->peak_concurrency(),
                        .request_rounds = (*api)->request_rounds()};
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    int latency_ms = argc > 1 ? std::atoi(argv[1]) : 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    base::log::set_filter("off");
    const double round_trip = latency_ms / 1000.0;
    std::optional<CheckFigures> http1;
    std::optional<CheckFigures> http2;
    for (bool offers_http2 : {false, true}) {
        auto figures = measure_check(latency_ms, rounds, offers_http2);
        if (!figures) return 1;
        fmt::print(
            "permission check, 133 reviews, {} ms latency, {}: median {:.1f} ms over {} rounds = {:.2f} round trips "
            "({} TCP connections accepted and {} TLS handshakes for {} clients, {} of them resumed TLS sessions; "
            "peak {} requests in flight)\n",
            latency_ms, offers_http2 ? "HTTP/2" : "HTTP/1.1 only", figures->median_seconds * 1000, rounds,
            figures->median_seconds / round_trip, figures->accepted, figures->connections, rounds, figures->resumed,
            figures->peak);
        (offers_http2 ? http2 : http1) = figures;
    }
    auto per_check = [&](std::size_t count) { return static_cast<double>(count) / rounds; };
    fmt::print(
        "connections opened per check at the stand-in: HTTP/1.1 only {:.1f} TCP, {:.1f} TLS handshakes (target at "
        "most 8); HTTP/2 {:.1f} TCP, {:.1f} TLS handshakes\n",
        per_check(http1->accepted), per_check(http1->connections), per_check(http2->accepted),
        per_check(http2->connections));
    const double check = http2->median_seconds;
    // One connection per check, its handshakes before any request: two
    // round trips each time a check opened one.
    const double handshakes =
        2.0 * static_cast<double>(std::min(http2->connections, static_cast<std::size_t>(rounds))) / rounds;
    const double request_rounds = static_cast<double>(http2->request_rounds) / rounds;
    fmt::print(
        "round trips against the HTTP/2 stand-in, as it counted them: {:.2f} ({:.2f} for connecting, {:.2f} "
        "request rounds; target at most 2); wall time / latency: {:.2f}\n",
        handshakes + request_rounds, handshakes, request_rounds, check / round_trip);

    if (installer_tests::find_kubectl().empty()) {
        fmt::print("kubectl not found: no comparison\n");
        return 0;
    }
    auto api = installer_tests::KubeApiFixture::start(
        {.tokens = {{"bench-token", "operator"}}, .latency = std::chrono::milliseconds(latency_ms)});
    if (!api) return 1;
    auto resolved = cluster::resolve_kubeconfig(
        {"bench", "", config::ServiceAccountToken{(*api)->url(), base::SecretText("bench-token")}});
    if (!resolved) return 1;
    auto start = Clock::now();
    int asked = 0;
    for (const auto& row : kubeconfig::required_permissions()) {
        for (const auto& verb : row.verbs) {
            std::string resource = row.api_group.empty() ? row.resource : row.resource + "." + row.api_group;
            auto answer =
                installer_tests::run_kubectl({"--kubeconfig", resolved->path.string(), "--context", resolved->context,
                                              "auth", "can-i", verb, resource, "--all-namespaces"});
            if (!answer) {
                fmt::print(stderr, "kubectl auth can-i {} {} failed\n", verb, resource);
                return 1;
            }
            ++asked;
        }
    }
    double kubectl = seconds_since(start);
    fmt::print("kubectl auth can-i, once per verb: {} calls in {:.1f} ms\n", asked, kubectl * 1000);
    fmt::print("speed-up: {:.1f} times\n", kubectl / check);
    return 0;
}

// How long the permission check of the cluster-access validation takes (133
// self-subject access reviews, all in flight at once on one client) against
// the stand-in API server with an injected latency per request, compared
// with asking kubectl once per verb ("kubectl auth can-i"). Run by hand:
//
//   scripts/bench cluster_access_bench [latency-ms] [rounds]    (default 20 5)
//
// Targets: the whole check within three round trips of the injected latency,
// and at least twenty times faster than kubectl run once per verb.

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "commons/base/log.h"
#include "commons/engine/kubeconfig/permissions.h"
#include "commons/engine/kubeconfig/temp_kubeconfig.h"
#include "commons/platform/kube/client.h"
#include "tests/support/kube_api_fixture.h"

namespace base = installer_commons::base;
namespace kube = installer_commons::platform::kube;
namespace kubeconfig = installer_commons::engine::kubeconfig;
namespace config = installer_commons::config;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
    int latency_ms = argc > 1 ? std::atoi(argv[1]) : 20;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    base::log::set_filter("off");
    auto api = installer_tests::KubeApiFixture::start(
        {.tokens = {{"bench-token", "operator"}}, .latency = std::chrono::milliseconds(latency_ms)});
    if (!api) {
        fmt::print(stderr, "stand-in API server: {}\n", api.error().message());
        return 1;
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
        if (!client) return 1;
        auto granted = kubeconfig::check_required_permissions(*client);
        check_times.push_back(seconds_since(start));
        if (!granted || !*granted) {
            fmt::print(stderr, "the check failed\n");
            return 1;
        }
    }
    std::ranges::sort(check_times);
    double check = check_times[check_times.size() / 2];
    double round_trip = latency_ms / 1000.0;
    fmt::print(
        "permission check, 133 reviews, {} ms latency: median {:.1f} ms over {} rounds = {:.2f} round trips "
        "(peak {} requests in flight at the server)\n",
        latency_ms, check * 1000, rounds, check / round_trip, (*api)->peak_concurrency());

    if (installer_tests::find_kubectl().empty()) {
        fmt::print("kubectl not found: no comparison\n");
        return 0;
    }
    auto resolved =
        kubeconfig::resolve_kubeconfig({"bench", "", config::ServiceAccountToken{(*api)->url(), "bench-token"}});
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

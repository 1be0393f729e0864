// What one evaluation of a typical catalog transform costs: field access,
// the map and filter macros, and a function call, each over a small `data`
// shaped like provider values. Run by hand:
//
//   scripts/bench cel_bench [iterations]      (default 200000)
//
// Prints the mean time of one evaluation per case; parsing is done once,
// outside the timed loop, as the catalog's rendering does.

#include "commons/platform/cel/evaluator.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

namespace cel = installer_commons::platform::cel;

int main(int argc, char** argv) {
    const long iterations = argc > 1 ? std::atol(argv[1]) : 200000;
    const auto data_json = nlohmann::json::parse(R"({
        "issuer": {"name": "letsencrypt", "spec": {"acme": {"email": "ops@example.com"}}},
        "modules": [
            {"name": "keycloak", "namespace": "iam", "version": "1.2.3"},
            {"name": "grafana", "namespace": "monitoring", "version": "9.0.1"},
            {"name": "loki", "namespace": "monitoring", "version": "2.9.0"},
            {"name": "harbor", "namespace": "registry", "version": "1.14.0"}
        ]
    })");
    auto data = cel::value_from_json(data_json);
    if (!data) return 1;
    const cel::Activation activation(*data);
    const char* cases[] = {
        "data.issuer.spec.acme.email",
        "data.modules.map(m, m.name)",
        "data.modules.filter(m, m.namespace == 'monitoring').size()",
        "data.modules.exists(m, m.name.startsWith('graf'))",
        "data.issuer.name + '-' + string(size(data.modules))",
    };
    fmt::print("{:<62} {:>12}\n", "expression", "ns/eval");
    for (const char* text : cases) {
        auto expression = cel::Expression::parse(text);
        if (!expression) {
            fmt::print("{}: {}\n", text, expression.error().message);
            return 1;
        }
        long ok = 0;
        const auto start = std::chrono::steady_clock::now();
        for (long i = 0; i < iterations; ++i)
            if (cel::evaluate(*expression, activation)) ++ok;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (ok != iterations) return 1;
        fmt::print("{:<62} {:>12.1f}\n", text,
                   std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(iterations));
    }
    return 0;
}

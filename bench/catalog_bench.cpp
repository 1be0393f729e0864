// A catalog file through all that the installer does with it, with what it
// costs the installer's own process and the processes it starts. Run by hand:
//
//   scripts/bench catalog_bench [--stop-after MS] [--show-errors] FILE...
//   scripts/bench catalog_bench [rounds]     (default 200)
//
// For each FILE: loads it as the bundle option would (load_bundle_catalog),
// renders it for the domain example.org as the bundle step does
// (render_bundle_catalog, in the catalog renderer), then evaluates each of
// the rendered catalog's transform maps once over an empty `data` object
// through the entries deployment uses (apply_transform for value providers'
// mappings and charts' transforms, apply_secret_mapping for secret
// providers', each in the CEL evaluator), then does what deployment does
// with each chart's values (chart_values under one install's evaluations:
// each provider's mapping once, the charts' transforms, the merges, the
// values written as helm receives them), and prints one line:
//
//   FILE: OUTCOME wall W s cpu C s peak P MB apart A MB error N B
//
// OUTCOME is "ok", or the first failing phase (load, render, transform,
// deploy) and the kind of its error ("load: size_limit", "render:
// work_limit", "transform: time_limit", "deploy: budget_limit"); C and P
// are this process's own CPU time and peak resident memory above its size
// at the file's start (standing for the installer's); A is the largest
// peak of a process it started; N is the length of the longest error text
// the file gave (a line "FILE: error text not escaped" follows when an error
// holds a raw control or bidirectional character). --stop-after MS requests
// the install's stop MS milliseconds after each file's start; --show-errors
// prints each error's first 300 bytes (escaped) below its line. It exits 0
// once it went through every file, whatever they did; bench/catalogs/ holds
// hostile catalog files of at most 1 MB.
//
// Without a file it evaluates the embedded catalog's transform maps in this
// process, as the installer did before, and in the evaluator, side by side.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_process.h"
#include "bench/bench_timing.h"
#include "commons/base/debug_format.h"
#include "commons/base/heap_policy.h"
#include "commons/base/utf8.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_rendering.h"
#include "commons/engine/catalog/chart_values.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "commons/engine/catalog/provider_registry.h"
#include "commons/engine/catalog/secret_provider.h"
#include "commons/engine/catalog/transform.h"
#include "commons/engine/catalog/values_assembly.h"
#include "commons/engine/store/meta.h"
#include "commons/platform/cel/evaluator.h"
#include "commons/platform/cel/expression.h"
#include "commons/platform/cel/json.h"
#include "commons/platform/templating/renderer_protocol.h"

namespace catalog = installer_commons::engine::catalog;
namespace cel = installer_commons::platform::cel;
namespace templating = installer_commons::platform::templating;
using nlohmann::json;

namespace {

// Whether the text holds a character an error must show escaped.
bool holds_raw_control(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        std::size_t next = at;
        const auto c = installer_commons::base::decode_utf8(text, next);
        if (!c) return true;
        if (*c < 0x20 || *c == 0x7F || (*c >= 0x80 && *c < 0xA0) || *c == 0x061C || *c == 0x200E || *c == 0x200F ||
            (*c >= 0x202A && *c <= 0x202E) || (*c >= 0x2066 && *c <= 0x2069))
            return true;
        at = next;
    }
    return false;
}

// What one file did: the first failure's phase and kind, the errors met.
struct FileOutcome {
    std::string outcome = "ok";
    std::size_t longest_error = 0;
    bool raw_error = false;
    std::size_t apart_peak = 0;
    std::vector<std::string> shown;

    void error(std::string_view phase, std::string_view kind, std::string_view text) {
        if (outcome == "ok") outcome = fmt::format("{}: {}", phase, kind);
        longest_error = std::max(longest_error, text.size());
        raw_error = raw_error || holds_raw_control(text);
        shown.push_back(installer_commons::base::sanitize_for_message(text, 300));
    }
};

// The YAML reader's errors carry no kind: those of its bounds, and of the
// catalog file's, are told by their words.
std::string_view reader_error_kind(std::string_view message, std::string_view otherwise) {
    for (std::string_view bound : {" is larger than ", " holds more than ", " stands for more than "})
        if (message.find(bound) != std::string_view::npos) return "size_limit";
    return otherwise;
}

std::string render_error_kind(const catalog::CatalogRenderError& error) {
    if (const auto* template_error = error.template_error())
        return std::string(templating::template_error_kind_name(template_error->kind));
    if (error.config_error()) return "configuration";
    return std::string(reader_error_kind(to_string(error), "read_back"));
}

// Each transform map of the rendered catalog, once, over an empty `data`.
void evaluate_transforms(const catalog::Bundle& rendered, std::stop_token stop, FileOutcome& file) {
    const auto evaluated = [&](const catalog::EvaluatorWatch& watch, const auto& result) {
        file.apart_peak = std::max(file.apart_peak, watch.peak_resident_bytes);
        if (!result) file.error("transform", watch.outcome, result.error().message());
    };
    const auto empty_data = catalog::bind_cel_data(json::object());
    const auto transform = [&](std::string scope, const catalog::TransformMap& map) {
        catalog::EvaluatorWatch watch;
        evaluated(watch, catalog::apply_transform(map, *empty_data, json::object(),
                                                  catalog::TransformCall{std::move(scope), stop, &watch}));
    };
    for (const auto& [id, provider] : rendered.secret_providers) {
        if (!provider.secret.mapping) continue;
        catalog::EvaluatorWatch watch;
        evaluated(watch, catalog::apply_secret_mapping(*provider.secret.mapping, {},
                                                       catalog::TransformCall{"secret-provider." + id, stop, &watch}));
    }
    for (const auto& [id, provider] : rendered.value_providers)
        if (provider.mapping) transform("value-provider." + id, *provider.mapping);
    for (const catalog::BundleDeployer& module : rendered.bundles) {
        std::vector<const catalog::Chart*> charts;
        catalog::collect_chart_refs(module, charts);
        for (const catalog::Chart* chart : charts)
            for (const catalog::ValueProviderRef& reference : chart->value_providers)
                if (reference.transform) transform("chart." + chart->name + ".value-provider", *reference.transform);
    }
}

// What deployment does with each chart's values, the charts' helm runs
// aside: each provider's mapping evaluated once for the install, each
// chart's transforms, the merges, and the values written as helm receives
// them.
void deploy_charts(const catalog::Bundle& rendered, std::stop_token stop, FileOutcome& file) {
    const installer_commons::config::Config config;
    const installer_commons::engine::store::State state;
    const installer_commons::base::Environment environment;
    const catalog::RunInputs run{config, state, environment};
    const catalog::ValueProviders providers = catalog::make_value_providers(rendered);
    catalog::EvaluatorWatch watch;
    catalog::InstallEvaluations evaluations(catalog::install_evaluation_budget, &watch);
    json bundle_values = json::object();
    for (const auto& [key, value] : rendered.values) bundle_values[key] = value;
    std::vector<const catalog::BundleDeployer*> modules;
    for (const catalog::BundleDeployer& module : rendered.bundles) modules.push_back(&module);
    for (std::size_t i = 0; i < modules.size(); ++i)
        for (const catalog::BundleDeployer& child : modules[i]->children) modules.push_back(&child);
    for (const catalog::BundleDeployer* module : modules) {
        json module_values = module->values;
        catalog::merge_values(module_values, bundle_values);
        for (const catalog::Chart& chart : module->charts) {
            auto values = catalog::chart_values(chart, module_values, providers, run, evaluations, stop);
            file.apart_peak = std::max(file.apart_peak, watch.peak_resident_bytes);
            if (!values) {
                file.error("deploy", watch.outcome.empty() ? "values" : watch.outcome, values.error().message());
                return;
            }
            if (values->dump().empty()) std::abort();
        }
    }
}

void run_file(const std::string& file, std::optional<std::chrono::milliseconds> stop_after, bool show_errors) {
    bench::reset_peak_resident();
    const std::size_t rest = bench::status_bytes("VmRSS");
    const double cpu_start = bench::cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    FileOutcome outcome;
    {
        std::stop_source stop;
        bench::StopAfter stopper(stop, stop_after);
        auto loaded = catalog::load_bundle_catalog(file, std::nullopt);
        if (!loaded) {
            outcome.error("load", reader_error_kind(loaded.error().message(), "read_error"), loaded.error().message());
        } else {
            catalog::RendererWatch watch;
            auto rendered =
                catalog::render_bundle_catalog(*loaded, std::string("example.org"), stop.get_token(), &watch);
            outcome.apart_peak = watch.peak_resident_bytes;
            if (!rendered) outcome.error("render", render_error_kind(rendered.error()), to_string(rendered.error()));
            else {
                evaluate_transforms(*rendered, stop.get_token(), outcome);
                if (outcome.outcome == "ok") deploy_charts(*rendered, stop.get_token(), outcome);
            }
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = bench::cpu_seconds() - cpu_start;
    const std::size_t peak = bench::status_bytes("VmHWM");
    fmt::print("{}: {} wall {:.2f} s cpu {:.2f} s peak {:.1f} MB apart {:.1f} MB error {} B\n", file, outcome.outcome,
               wall, cpu, double(peak > rest ? peak - rest : 0) / (1 << 20), double(outcome.apart_peak) / (1 << 20),
               outcome.longest_error);
    if (outcome.raw_error) fmt::print("{}: error text not escaped\n", file);
    if (show_errors)
        for (const std::string& error : outcome.shown) fmt::print("    {}\n", error);
    std::fflush(stdout);
}

// The embedded catalog's transform maps, as the installer evaluated them
// before (in this process: parse, evaluate and convert each expression) and
// as it does now (one evaluator process a map), over the same data.
int compare_transforms(int rounds) {
    auto embedded = catalog::parse_bundle_catalog(catalog::embedded_catalog_text());
    if (!embedded) {
        fmt::print("the embedded catalog does not read: {}\n", embedded.error().message());
        return 1;
    }
    std::vector<const catalog::TransformMap*> maps;
    for (const auto& [id, provider] : embedded->value_providers)
        if (provider.mapping) maps.push_back(&*provider.mapping);
    for (const catalog::BundleDeployer& module : embedded->bundles) {
        std::vector<const catalog::Chart*> charts;
        catalog::collect_chart_refs(module, charts);
        for (const catalog::Chart* chart : charts)
            for (const catalog::ValueProviderRef& reference : chart->value_providers)
                if (reference.transform) maps.push_back(&*reference.transform);
    }
    // Data the embedded maps read: an administrator and two modules.
    const json data = json::parse(R"({"adminUser": {"username": "admin", "email": "admin@example.org"},
        "installedModules": [{"id": "a", "name": "Keycloak"}, {"id": "b", "name": "Grafana"}]})");
    const auto in_process = [&] {
        const auto bound = cel::value_from_json(data);
        if (!bound) std::abort();
        const cel::Activation activation(*bound);
        for (const catalog::TransformMap* map : maps)
            for (const auto& [target, expression] : *map) {
                auto parsed = cel::Expression::parse(expression);
                if (!parsed) std::abort();
                auto result = cel::evaluate(*parsed, activation);
                if (!result || !cel::value_to_json(*result)) std::abort();
            }
    };
    const auto context = catalog::bind_cel_data(data);
    const auto apart = [&] {
        for (const catalog::TransformMap* map : maps)
            if (!catalog::apply_transform(*map, *context, json::object())) std::abort();
    };
    const bench::Timing old_way = bench::measure(rounds, in_process);
    const bench::Timing new_way = bench::measure(rounds, apart);
    const double per_map = 1000.0 * double(maps.size());
    fmt::print("embedded catalog, {} transform maps, {} rounds; per map:\n{:<22} {:>12} {:>12}\n", maps.size(), rounds,
               "", "minimum ms", "median ms");
    fmt::print("{:<22} {:>12.3f} {:>12.3f}\n", "in this process", old_way.minimum / per_map, old_way.median / per_map);
    fmt::print("{:<22} {:>12.3f} {:>12.3f}\n", "in the evaluator", new_way.minimum / per_map, new_way.median / per_map);
    fmt::print("{:<22} {:>12.3f} {:>12.3f}\n", "difference", (new_way.minimum - old_way.minimum) / per_map,
               (new_way.median - old_way.median) / per_map);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    std::optional<std::chrono::milliseconds> stop_after;
    bool show_errors = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--stop-after" && i + 1 < argc) stop_after = std::chrono::milliseconds(std::atoll(argv[++i]));
        else if (argument == "--show-errors") show_errors = true;
        else files.emplace_back(argument);
    }
    if (files.size() == 1 && !files.front().empty() &&
        files.front().find_first_not_of("0123456789") == std::string::npos)
        return compare_transforms(std::max(3, std::atoi(files.front().c_str())));
    if (files.empty()) return compare_transforms(200);
    for (const std::string& file : files) run_file(file, stop_after, show_errors);
    return 0;
}

// A catalog file through all that the installer does with it, with what it
// costs the installer's own process and the processes it starts. Run by hand:
//
//   scripts/bench catalog_bench [--stop-after MS] [--show-errors] FILE...
//   scripts/bench catalog_bench --answers
//   scripts/bench catalog_bench [rounds]     (default 200)
//
// For each FILE: loads it as the bundle option would (load_bundle_catalog),
// renders it for the domain example.org as the bundle step does
// (render_bundle_catalog, in the catalog renderer), then evaluates each of
// the rendered catalog's transform maps once over an empty `data` object
// through the entries deployment uses (apply_transform for value providers'
// mappings and charts' transforms, apply_secret_mapping for secret
// providers', each in the CEL evaluator), then does what deployment does
// with each chart's values, every module's charts as if every module were
// installed (InstallValues under one install's evaluations: the total
// counted before the first chart, each provider's mapping once, the charts'
// transforms, each chart's merged values made as the text helm receives,
// written into /dev/null), and prints one line:
//
//   FILE: OUTCOME wall W s cpu C s peak P MB apart A MB error N B answer SHAPE written V B in D s
//
// The deploy phase runs whatever the transforms did over their empty
// `data`, which real catalogs' maps do not expect (the embedded catalog's
// fail there), so that the line tells what every rendered catalog writes.
// OUTCOME is "ok", or the first failing phase (load, render, transform,
// deploy) and the kind of its error ("load: size_limit", "render:
// work_limit", "transform: time_limit", "deploy: budget_limit", "deploy:
// values_limit" for an install past the bound on what it gives helm); V is
// the bytes of chart values written and D the CPU time of that deploy phase
// alone, from its count of the total to the last chart written; C and P
// are this process's own CPU time and peak resident memory above its size
// at the file's start (standing for the installer's); A is the largest
// peak of a process it started; N is the length of the longest error text
// the file gave (a line "FILE: error text not escaped" follows when an error
// holds a raw control or bidirectional character). --stop-after MS requests
// the install's stop MS milliseconds after each file's start; --show-errors
// prints each error's first 300 bytes (escaped) below its line. SHAPE is the
// shape of the rendered catalog this process read back from the renderer, as
// its reader counted it: "B B V values O objects R arrays depth D" (all 0
// when it read none). It exits 0 once it went through every file, whatever
// they did; bench/catalogs/ holds hostile catalog files of at most 1 MB.
//
// --answers reads renderer's answers of every shape within the answer's
// bounds (8 MiB, a million values: empty objects, lists of lists, a wide
// map, long escaped texts, short texts, nesting to the depth bound), made
// here and handed to the reader directly, as the installer reads an answer:
//
//   NAME: OUTCOME cpu C s peak P MB answer SHAPE
//
// Without a file it evaluates the embedded catalog's transform maps in this
// process, as the installer did before, and in the evaluator, side by side.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bench/bench_process.h"
#include "bench/bench_timing.h"
#include "commons/base/debug_format.h"
#include "commons/base/heap_policy.h"
#include "commons/base/owned_fd.h"
#include "commons/base/protocol_json.h"
#include "commons/base/utf8.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_renderer_protocol.h"
#include "commons/engine/catalog/catalog_rendering.h"
#include "commons/engine/catalog/chart_values.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "commons/engine/catalog/provider_registry.h"
#include "commons/engine/catalog/secret_provider.h"
#include "commons/engine/catalog/transform.h"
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

std::string shape_text(const installer_commons::base::ProtocolJsonShape& shape) {
    return fmt::format("{} B {} values {} objects {} arrays depth {}", shape.bytes, shape.values, shape.objects,
                       shape.arrays, shape.deepest);
}

// What one file did: the first failure's phase and kind, the errors met.
struct FileOutcome {
    std::string outcome = "ok";
    std::size_t longest_error = 0;
    bool raw_error = false;
    std::size_t apart_peak = 0;
    std::uint64_t written = 0;
    double deploy_cpu = 0;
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
// aside: the install's total counted before the first chart, each
// provider's mapping evaluated once for the install, each chart's
// transforms, and each chart's merged values made as the text helm
// receives, then written.
void deploy_charts(catalog::Bundle& rendered, std::stop_token stop, FileOutcome& file) {
    const installer_commons::config::Config config;
    const installer_commons::engine::store::State state;
    const installer_commons::base::Environment environment;
    const catalog::RunInputs run{config, state, environment};
    const catalog::ValueProviders providers = catalog::make_value_providers(rendered);
    catalog::EvaluatorWatch watch;
    catalog::InstallEvaluations evaluations(catalog::install_evaluation_budget, &watch);
    json catalog_values = json::object();
    for (auto& [key, value] : rendered.values) catalog_values[key] = std::move(value);
    std::vector<json> shared;
    shared.push_back(std::move(catalog_values));
    catalog::InstallValues values(std::move(shared));
    std::vector<const catalog::BundleDeployer*> modules;
    for (const catalog::BundleDeployer& module : rendered.bundles) modules.push_back(&module);
    for (std::size_t i = 0; i < modules.size(); ++i)
        for (const catalog::BundleDeployer& child : modules[i]->children) modules.push_back(&child);
    const auto failed = [&](const installer_commons::base::Error& error) {
        file.apart_peak = std::max(file.apart_peak, watch.peak_resident_bytes);
        const std::string& message = error.message();
        const bool past_total = message.find(" bytes for one install") != std::string::npos;
        file.error("deploy", past_total ? "values_limit" : watch.outcome.empty() ? "values" : watch.outcome, message);
    };
    if (auto counted = values.check_total(modules, providers, run, evaluations, stop); !counted) {
        failed(counted.error());
        return;
    }
    const installer_commons::base::OwnedFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!sink) std::abort();
    for (const catalog::BundleDeployer* module : modules)
        for (const catalog::Chart& chart : module->charts) {
            auto made = values.chart_values(chart, providers, run, evaluations, stop);
            if (!made) {
                failed(made.error());
                return;
            }
            if (::write(sink.get(), made->data(), made->size()) != static_cast<ssize_t>(made->size())) std::abort();
            file.written += made->size();
        }
    file.apart_peak = std::max(file.apart_peak, watch.peak_resident_bytes);
}

void run_file(const std::string& file, std::optional<std::chrono::milliseconds> stop_after, bool show_errors) {
    bench::reset_peak_resident();
    const std::size_t rest = bench::status_bytes("VmRSS");
    const double cpu_start = bench::cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    FileOutcome outcome;
    installer_commons::base::ProtocolJsonShape answer_shape;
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
            answer_shape = watch.answer_shape;
            if (!rendered) outcome.error("render", render_error_kind(rendered.error()), to_string(rendered.error()));
            else {
                evaluate_transforms(*rendered, stop.get_token(), outcome);
                const double deploy_start = bench::cpu_seconds();
                deploy_charts(*rendered, stop.get_token(), outcome);
                outcome.deploy_cpu = bench::cpu_seconds() - deploy_start;
            }
        }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = bench::cpu_seconds() - cpu_start;
    const std::size_t peak = bench::status_bytes("VmHWM");
    fmt::print(
        "{}: {} wall {:.2f} s cpu {:.2f} s peak {:.1f} MB apart {:.1f} MB error {} B answer {} written {} B in {:.2f} s\n",
        file, outcome.outcome, wall, cpu, double(peak > rest ? peak - rest : 0) / (1 << 20),
        double(outcome.apart_peak) / (1 << 20), outcome.longest_error, shape_text(answer_shape), outcome.written,
        outcome.deploy_cpu);
    if (outcome.raw_error) fmt::print("{}: error text not escaped\n", file);
    if (show_errors)
        for (const std::string& error : outcome.shown) fmt::print("    {}\n", error);
    std::fflush(stdout);
}

// Answers of every shape, each as large as the answer's bounds let it be,
// read as the installer reads the renderer's answer and made into a catalog.
int read_answers() {
    const auto answer_of = [](const std::string& values) {
        std::string form =
            R"({"bundles":[],"values":{"x":)" + values + R"(},"secret-providers":{},"value-providers":{}})";
        std::string answer = catalog::phase_line(catalog::CatalogPhase::load) +
                             catalog::phase_line(catalog::CatalogPhase::answer) +
                             catalog::rendered_line(form.size(), 1);
        return answer + form;
    };
    // `count` pieces, padded with spaces to fill the answer's bytes.
    const auto list_of = [](std::string_view piece, std::size_t count, std::size_t bytes) {
        std::string text = "[";
        const std::size_t padding = bytes / count > piece.size() + 1 ? bytes / count - piece.size() - 1 : 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (i > 0) text += ',';
            text += piece;
            text.append(padding, ' ');
        }
        return text + "]";
    };
    const std::size_t room = catalog::max_rendered_catalog_bytes - 200;
    const std::size_t values = catalog::max_rendered_catalog_values - 10;
    std::string wide = "{";
    for (std::size_t i = 0; wide.size() < room - 20 && i < values; ++i)
        wide += fmt::format("{}\"k{}\":0", i > 0 ? "," : "", i);
    wide += "}";
    std::string escaped;
    while (escaped.size() + 6 < room / 8) escaped += "\\u0001";
    const std::size_t depth = catalog::max_rendered_catalog_depth - 4;
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    const std::vector<std::pair<std::string, std::string>> shapes{
        {"empty-objects", list_of("{}", values - 1, room)},
        {"lists-of-lists", list_of("[[]]", values / 2 - 1, room)},
        {"wide-map", wide},
        {"long-escaped-texts", list_of("\"" + escaped + "\"", 7, room)},
        {"short-texts", list_of("\"x\"", values - 1, room)},
        {"as-deep-as-the-bound", list_of(deep, values / depth - 1, room)},
    };
    for (const auto& [name, shape_values] : shapes) {
        const std::string answer = answer_of(shape_values);
        bench::reset_peak_resident();
        const std::size_t rest = bench::status_bytes("VmRSS");
        const double cpu_start = bench::cpu_seconds();
        std::string outcome = "ok";
        installer_commons::base::ProtocolJsonShape shape;
        {
            auto decoded = catalog::decode_catalog_answer(answer, {}, &shape);
            if (!decoded) {
                outcome = "refused: " + decoded.error();
            } else {
                auto read = catalog::catalog_from_json(std::move(*decoded->catalog));
                if (!read) outcome = "refused: " + read.error().message();
            }
        }
        const double cpu = bench::cpu_seconds() - cpu_start;
        const std::size_t peak = bench::status_bytes("VmHWM");
        fmt::print("{}: {} cpu {:.2f} s peak {:.1f} MB answer {}\n", name, outcome, cpu,
                   double(peak > rest ? peak - rest : 0) / (1 << 20), shape_text(shape));
        std::fflush(stdout);
    }
    return 0;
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
        else if (argument == "--answers") return read_answers();
        else files.emplace_back(argument);
    }
    if (files.size() == 1 && !files.front().empty() &&
        files.front().find_first_not_of("0123456789") == std::string::npos)
        return compare_transforms(std::max(3, std::atoi(files.front().c_str())));
    if (files.empty()) return compare_transforms(200);
    for (const std::string& file : files) run_file(file, stop_after, show_errors);
    return 0;
}

// Compiling and rendering a catalog-like template (40 modules, each with
// for loops, if/else, filters and arithmetic over its values) with our engine
// and with Jinja2 in the same run, side by side. Run by hand:
//
//   scripts/bench template_bench [rounds]      (default 200)
//   scripts/bench template_bench --hostile [text]
//   scripts/bench template_bench --wordwrap
//   scripts/bench template_bench --catalog [--stop-after MS] [FILE...]
//
// Jinja2 runs in /usr/bin/python3 on the same template text and context,
// timed there with the same number of rounds. Prints the minimum and the
// median of each and how many times faster ours is (Jinja's time / ours).
//
// With --hostile it renders small templates built to spend a rendering's
// bounds, each in a child process of its own under the catalog's settings,
// and prints how each ended with the CPU time and the peak memory (maximum
// resident set) it took; then wordwrap beside a plain copy of the same text.
// Given a text, only the hostile templates holding it are rendered. With
// --wordwrap, only the wordwrap timings.
//
// With --catalog it renders as the install does (render_bundle_catalog, in
// the catalog renderer's process): each FILE's text as the value of one key
// of a minimal catalog, one line a file, "FILE: OUTCOME wall W s peak M MB
// error N B" (OUTCOME "rendered" or the error's kind, M the renderer's peak
// resident memory, N the error text's length); --stop-after MS requests the
// install's stop MS milliseconds after each rendering starts. It exits 0 once
// it went through every file, whatever they did; bench/catalog_templates/
// holds templates of at most 4 KB that spend work or memory the engine's
// counts miss. Without a file it renders the embedded catalog in this
// process (template, rendering, read-back), as the install did before the
// rendering went apart, and in the catalog renderer, side by side.

#include "bench/bench_timing.h"
#include "commons/base/heap_policy.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_rendering.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "commons/platform/templating/template.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace templating = installer_commons::platform::templating;
using nlohmann::json;

namespace {

constexpr int module_count = 40;

json catalog_context() {
    json modules = json::array();
    for (int i = 0; i < module_count; ++i) {
        json charts = json::array();
        for (int c = 0; c < 3; ++c) {
            charts.push_back({{"name", fmt::format("chart_{}_{}", i, c)},
                              {"version", fmt::format("{}.{}.{}", 1 + c, i % 7, i % 3)},
                              {"settings", {{"replicas", 1 + (i + c) % 4}, {"memory_mb", 256 * (1 + (i * c) % 8)}}}});
        }
        modules.push_back({{"name", fmt::format("Module_{}", i)},
                           {"namespace", i % 5 == 0 ? json(nullptr) : json(fmt::format("ns-{}", i % 6))},
                           {"enabled", i % 3 != 0},
                           {"ha", i % 4 == 0},
                           {"cpu_millis", 250 * (1 + i % 9)},
                           {"tags", {"platform", i % 2 == 0 ? "core" : "extra", fmt::format("tier{}", i % 3)}},
                           {"depends", i == 0 ? json::array() : json::array({fmt::format("module_{}", i - 1)})},
                           {"charts", charts}});
    }
    return {{"values", {{"global", {{"hostname", "example.org"}, {"replicas_factor", 2}}}}}, {"modules", modules}};
}

// One section a module, as the catalog's YAML writes each entry, with the
// module's own expressions.
std::string catalog_template() {
    std::string text = "bundles:\n";
    for (int i = 0; i < module_count; ++i) {
        const std::string m = fmt::format("modules[{}]", i);
        text += fmt::format(
            "  - name: [[ {m}.name|lower ]]\n"
            "    namespace: [[ {m}.namespace|default('default', true) ]]\n"
            "    host: \"[[ {m}.name|lower|replace('_', '-') ~ '.' ~ values.global.hostname ]]\"\n"
            "    cpu: [[ ({m}.cpu_millis / 1000)|round(2) ]]\n"
            "    replicas: [[ {m}.charts|sum(attribute='settings.replicas') * values.global.replicas_factor "
            "if {m}.ha else 1 ]]\n"
            "[% if {m}.enabled %]"
            "    enabled: true\n"
            "[% else %]"
            "    enabled: false\n"
            "[% endif %]"
            "    tags: \"[[ {m}.tags|join(',')|upper ]]\"\n"
            "    depends:[% for d in {m}.depends %] [[ d ]][% else %] []\n[% endfor %]\n"
            "    charts:\n"
            "[% for c in {m}.charts %]"
            "      - name: [[ c.name|replace('_', '-') ]]\n"
            "        version: \"[[ c.version ]]\"\n"
            "        memory: [[ (c.settings.memory_mb / 1024)|round(1) ]]Gi\n"
            "        index: [[ loop.index ]] of [[ loop.length ]][[ ' (last)' if loop.last ]]\n"
            "[% endfor %]",
            fmt::arg("m", m));
    }
    return text;
}

using bench::measure;
using bench::Timing;

// Jinja2 with the catalog's settings, on the same text and context; prints
// its minimum and median compile and render times (µs) as JSON.
constexpr const char* jinja_script = R"(
import json, statistics, sys, time
import jinja2
request = json.load(open(sys.argv[1]))
env = jinja2.Environment(
    variable_start_string="[[", variable_end_string="]]", block_start_string="[%", block_end_string="%]",
    comment_start_string="[#", comment_end_string="#]", undefined=jinja2.StrictUndefined,
    autoescape=False, keep_trailing_newline=False)
def timed(body, rounds):
    samples = []
    for _ in range(rounds):
        start = time.perf_counter()
        result = body()
        samples.append((time.perf_counter() - start) * 1e6)
    return result, min(samples), statistics.median(samples)
source, context, rounds = request["template"], request["context"], request["rounds"]
template, compile_min, compile_median = timed(lambda: env.from_string(source), max(rounds // 10, 3))
output, render_min, render_median = timed(lambda: template.render(context), rounds)
print(json.dumps({"compile": [compile_min, compile_median], "render": [render_min, render_median],
                  "output": output}))
)";

std::string run_jinja(const std::string& source, const json& context, int rounds) {
    const std::string stem = fmt::format("/tmp/template_bench_{}", getpid());
    const std::string request_path = stem + "_request.json";
    const std::string script_path = stem + "_jinja.py";
    std::ofstream(request_path) << json{{"template", source}, {"context", context}, {"rounds", rounds}}.dump();
    std::ofstream(script_path) << jinja_script;
    FILE* pipe = popen(("/usr/bin/python3 " + script_path + " " + request_path).c_str(), "r");
    if (pipe == nullptr) return {};
    std::string reply;
    char buffer[4096];
    while (std::size_t read = fread(buffer, 1, sizeof buffer, pipe)) reply.append(buffer, read);
    pclose(pipe);
    std::remove(request_path.c_str());
    std::remove(script_path.c_str());
    return reply;
}

templating::TemplateSettings catalog_settings() {
    templating::TemplateSettings settings;
    settings.delimiters = templating::Delimiters{"[[", "]]", "[%", "%]", "[#", "#]"};
    return settings;
}

// Templates of at most 4 KB that would take minutes to hours or gigabytes
// without the bounds.
const std::vector<std::string> hostile_templates{
    "[[ ('x' * 5000000)|wordwrap(1, true)|length ]]",
    "[[ ('x' * 60000000)|wordwrap(1, true)|length ]]",
    "[[ ('x y ' * 10000000)|wordwrap(3)|length ]]",
    "[% set l = [1] * 100000 %][% for i in range(100000) %][[ (l * 1)|length ]][% endfor %]",
    "[% set l = range(100000)|map('string')|list %][% for i in range(200) %][[ l|unique|list|length ]][% endfor %]",
    "[% set s = 'ab ' * 40000 %][% for i in range(1000) %][[ s|title|length ]][% endfor %]",
    "[% set s = 'ab ' * 40000 %][% for i in range(1000) %][[ s|upper|lower|capitalize|length ]][% endfor %]",
    "[[ range(100000)|map('center', 1000)|join|length ]]",
    "[[ ('<&>' * 10000000)|e|length ]]",
    "[% set s = 'x' * 60000000 %][[ (s ~ s)|length ]]",
    "[% set s = 'x' * 60000000 %][[ (s + s)|length ]]",
    "[% set a = 'x' * 60000000 %][% set b = a ~ 'y' %][% set c = b ~ 'y' %][% set d = c ~ 'y' %]"
    "[% set e = d ~ 'y' %][[ e|length ]]",
    "[% set ns = namespace(l=[]) %][% for i in range(1000) %][% set ns.l = ns.l + ['x' * 1000000] %][% endfor %]",
    "[[ ([('x' * 1000)] * 100000)|length ]]",
    "[% set ns = namespace(l=1) %][% for i in range(60) %][% set ns.l = [ns.l, ns.l] %][% endfor %]",
    "[% set ns = namespace(l=1) %][% for i in range(400) %][% set ns.l = [ns.l] %][% endfor %]"
    "[[ ([ns.l] * 1000)|tojson(64)|length ]]",
    "[[ ('\x01' * 20000000)|list|string|length ]]",
    "[[ (['\x01' * 20000000] * 3)|string|length ]]",
    "[[ ('\n' * 60000000)|pprint|length ]]",
    "[[ ('a\n' * 30000000)|indent(1000)|length ]]",
    "[[ ('x' * 60000000)[::-1]|length ]]",
    "[[ ('x' * 60000000)|trim('x' * 60000000)|length ]]",
    "[% set s = 'a' * 60000000 %][[ ('a' * 30000000 ~ 'b') in s ]]",
    "[[ ('a' * 60000000)|replace('a' * 30000000 ~ 'b', 'c')|length ]]",
    "[[ ('((((((((((' * 3000000 ~ '))))))))))' * 3000000)|urlize|length ]]",
    "[[ ('www.a.com ' * 3000000)|urlize|length ]]",
    "[[ ('a ' * 30000000)|striptags|length ]]",
    "[[ ('a ' * 30000000)|wordcount ]]",
    "[[ '' * 9223372036854775807 ]][[ ([] * 9223372036854775807)|length ]]",
    "[[ (range(100000)|map('string')|map('center', 200)|list)|sum(start='')|length ]]",
    "[[ range(100000)|map('string')|sort|join|length ]]",
    "[[ ('%s' * 100000)|format(*range(100000))|length ]]",
    "[% for i in range(100000) %][% for j in range(100000) %][% endfor %][% endfor %]",
    "[% macro m(n) %][[ 'x' * 1000000 ]][[ m(n - 1) if n > 0 ]][% endmacro %][[ m(400)|length ]]",
    "[% for i in range(100000) %][[ 'x' * 1000 ]][% endfor %]",
    // Reading long values again and again: few calls, items or comparisons.
    "[% set l = ['x' * 60000000] %][% for i in range(100000) %][% for x in l|unique %][% endfor %][% endfor %]",
    "[% set l = ['x' * 60000] * 1000 %][% for i in range(100000) %][[ l|max|length ]][% endfor %]",
    "[% set l = ['x' * 60000] * 1000 %][% for i in range(100000) %][[ l|min|length ]][% endfor %]",
    "[% set l = ['x' * 60000] * 1000 %][% for i in range(100000) %][[ l|sort|length ]][% endfor %]",
    "[% set l = ['x' * 60000] * 1000 %][% for i in range(100000) %][[ l|groupby(0)|length ]][% endfor %]",
    "[% set r = (range(100000)|list) * 5 %][% set l = [r, r] %][% for i in range(100000) %][[ l|max|length ]]"
    "[% endfor %]",
    "[% set r = (range(100000)|list) * 5 %][% for i in range(100000) %][[ r == r ]][% endfor %]",
    "[% set s = 'x' * 60000000 %][% for i in range(100) %][[ s is upper ]][[ s is lower ]][% endfor %]",
    "[% set s = '9' * 60000000 %][% for i in range(20) %][[ s|float ]][% endfor %]",
    "[[ ('9' * 60000000)|int(0) ]]",
    "[% set s = '9' * 60000000 ~ 'x' %][% for i in range(20) %][[ s|int ]][% endfor %]",
    "[% set h = 'a' * 16000000 %][% set n = 'a' * 126 ~ 'b' %][% for i in range(34) %][[ n in h ]][% endfor %]",
    "[% set h = 'a' * 16000000 %][% for i in range(34) %][[ h|replace('a' * 126 ~ 'b', '')|length ]][% endfor %]",
    "[% set l = ['x' * 60000000] %][[ l|unique|list|length ]]",
    "[% set h = 'a' * 16000000 %][% set n = 'b' ~ 'a' * 63 %][% for i in range(100) %][[ n in h ]][% endfor %]",
    "[% set s = 'x' * 6000000 %][% set m = {s: 1} %][% for i in range(100000) %][[ m[s] is defined ]]"
    "[% endfor %]",
    "[% set s = 'x' * 6000000 %][% for i in range(100000) %][[ s|pprint|length ]][% endfor %]",
    "[% set s = 'x' * 6000000 %][% for i in range(100000) %][[ s|urlize|length ]][% endfor %]",
    "[% set l = ['x' * 1000] * 1000 %][% for i in range(100000) %][[ l|tojson|length ]][% endfor %]",
    "[[ '%.60000000f'|format(1.5)|length ]]",
    // Paths of many parts, each a lookup a part, over every item.
    "[[ range(100000)|map(attribute='.' * 10000, default=0)|list|length ]]",
    "[[ range(100000)|groupby('.' * 10000, default=0)|length ]]",
    // The characters to trim, a text of many distinct ones, gone through at
    // every call.
    "[% set s = ('%c' * 100000)|format(*range(20000, 120000)) * 150 %][% for i in range(100) %]"
    "[[ 'x'|trim(s)|length ]][% endfor %]",
};

// How one rendering ended, read back from its child process.
struct Outcome {
    std::string end;
    double cpu_seconds;
    long peak_kilobytes;
};

Outcome render_in_child(const std::string& source) {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) std::abort();
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_ends[0]);
        auto out = templating::render_template(source, "hostile", json::object(), catalog_settings());
        const std::string end =
            out ? fmt::format("renders ({} bytes)", out->size()) : fmt::format("{}", to_string(out.error().kind));
        (void)!write(pipe_ends[1], end.data(), end.size());
        _exit(0);
    }
    close(pipe_ends[1]);
    std::string end;
    char buffer[256];
    for (ssize_t got; (got = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) end.append(buffer, std::size_t(got));
    close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) end = fmt::format("ended abnormally ({})", status);
    const auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) / 1e6; };
    return {end, seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

// wordwrap of a 100,000-character text beside a plain copy of it (~ ''),
// with the same engine and settings.
void compare_wordwrap() {
    const json context{{"word", std::string(100000, 'x')}, {"words", [] {
                                                                std::string text;
                                                                while (text.size() < 100000)
                                                                    text += "lorem ipsum-dolor ";
                                                                return text.substr(0, 100000);
                                                            }()}};
    fmt::print("\n{:<44} {:>12} {:>12}\n", "100,000 characters", "minimum µs", "median µs");
    for (const char* source :
         {"[[ (word ~ '')|length ]]", "[[ word|wordwrap(1, true)|length ]]", "[[ word|wordwrap(79)|length ]]",
          "[[ (words ~ '')|length ]]", "[[ words|wordwrap(79)|length ]]", "[[ words|wordwrap(5, true)|length ]]"}) {
        auto compiled = templating::Template::compile(source, "<string>", catalog_settings());
        if (!compiled) std::abort();
        const Timing timing = measure(21, [&] {
            if (!compiled->render(context)) std::abort();
        });
        fmt::print("{:<44} {:>12.1f} {:>12.1f}\n", source, timing.minimum, timing.median);
    }
}

int run_hostile(std::string_view only) {
    fmt::print("{:<4} {:<40} {:>7} {:>9} {}\n", "", "template (start)", "CPU s", "peak MB", "end");
    double worst_cpu = 0;
    long worst_peak = 0;
    for (std::size_t i = 0; i < hostile_templates.size(); ++i) {
        const std::string& source = hostile_templates[i];
        if (source.find(only) == std::string::npos) continue;
        const Outcome outcome = render_in_child(source);
        worst_cpu = std::max(worst_cpu, outcome.cpu_seconds);
        worst_peak = std::max(worst_peak, outcome.peak_kilobytes);
        fmt::print("{:<4} {:<40} {:>7.2f} {:>9.1f} {}\n", i + 1, source.substr(0, 40), outcome.cpu_seconds,
                   double(outcome.peak_kilobytes) / 1024, outcome.end);
    }
    fmt::print("worst: {:.2f} CPU s, {:.1f} MB\n", worst_cpu, double(worst_peak) / 1024);
    if (only.empty()) compare_wordwrap();
    return 0;
}

namespace catalog = installer_commons::engine::catalog;

// The outcome's words: "rendered", or the kind of the error.
std::string catalog_outcome(const std::expected<catalog::Bundle, catalog::CatalogRenderError>& rendered) {
    if (rendered) return "rendered";
    if (const auto* error = rendered.error().template_error()) return to_string(error->kind);
    if (rendered.error().config_error()) return "configuration error";
    return "read-back error";
}

void render_catalog_file(const std::string& file, std::optional<std::chrono::milliseconds> stop_after) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in) {
        fmt::print("{}: unreadable\n", file);
        return;
    }
    catalog::Bundle bundle;
    bundle.values["probe"] = text.str();
    catalog::RendererWatch watch;
    std::stop_source stop;
    const auto start = std::chrono::steady_clock::now();
    std::expected<catalog::Bundle, catalog::CatalogRenderError> rendered;
    {
        bench::StopAfter stopper(stop, stop_after);
        rendered = catalog::render_bundle_catalog(bundle, std::string("example.org"), stop.get_token(), &watch);
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::size_t error_bytes = rendered ? 0 : catalog::to_string(rendered.error()).size();
    fmt::print("{}: {} wall {:.2f} s peak {:.1f} MB error {} B\n", file, catalog_outcome(rendered), wall,
               double(watch.peak_resident_bytes) / (1 << 20), error_bytes);
    std::fflush(stdout);
}

// The embedded catalog rendered as the install did before (the engine in
// this process) and as it does now (in the renderer), each with the YAML
// written before and read back after.
int compare_catalog_rendering(int rounds) {
    auto embedded = catalog::parse_bundle_catalog(catalog::embedded_catalog_text());
    if (!embedded) {
        fmt::print("the embedded catalog does not read: {}\n", embedded.error().message());
        return 1;
    }
    const std::optional<std::string> domain("example.org");
    const auto in_process = [&] {
        auto made = catalog::make_catalog_template(*embedded, domain);
        if (!made) std::abort();
        auto text = templating::render_template(made->source, std::string(catalog::catalog_template_name),
                                                made->context, catalog::catalog_template_settings());
        if (!text || !catalog::parse_bundle_catalog(*text)) std::abort();
    };
    const auto apart = [&] {
        if (!catalog::render_bundle_catalog(*embedded, domain)) std::abort();
    };
    apart();  // the first start of a child starts the watcher of children too
    const Timing old_way = measure(rounds, in_process);
    const Timing new_way = measure(rounds, apart);
    fmt::print("embedded catalog, {} rounds\n{:<22} {:>12} {:>12}\n", rounds, "", "minimum ms", "median ms");
    fmt::print("{:<22} {:>12.2f} {:>12.2f}\n", "in this process", old_way.minimum / 1000, old_way.median / 1000);
    fmt::print("{:<22} {:>12.2f} {:>12.2f}\n", "in the renderer", new_way.minimum / 1000, new_way.median / 1000);
    fmt::print("{:<22} {:>12.2f} {:>12.2f}\n", "difference", (new_way.minimum - old_way.minimum) / 1000,
               (new_way.median - old_way.median) / 1000);
    return 0;
}

int run_catalog(std::vector<std::string_view> arguments) {
    std::optional<std::chrono::milliseconds> stop_after;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--stop-after" && i + 1 < arguments.size()) {
            stop_after = std::chrono::milliseconds(std::atoll(std::string(arguments[++i]).c_str()));
        } else {
            files.emplace_back(arguments[i]);
        }
    }
    if (files.empty()) return compare_catalog_rendering(50);
    for (const std::string& file : files) render_catalog_file(file, stop_after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    if (argc > 1 && std::string_view(argv[1]) == "--wordwrap") {
        compare_wordwrap();
        return 0;
    }
    if (argc > 1 && std::string_view(argv[1]) == "--hostile") return run_hostile(argc > 2 ? argv[2] : "");
    if (argc > 1 && std::string_view(argv[1]) == "--catalog")
        return run_catalog(std::vector<std::string_view>(argv + 2, argv + argc));
    // Rounds alike: a compile frees all it made at the end of its round,
    // which the C library would hand back to the system from the top of the
    // heap and fault in afresh the next round, a cost of the heap's policy
    // rather than of compiling. With a pad of 64 MiB the heap neither gives
    // back nor takes again what one round uses.
    mallopt(M_TOP_PAD, 64 << 20);
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
    const std::string source = catalog_template();
    const json context = catalog_context();
    const templating::TemplateSettings settings = catalog_settings();

    auto compiled = templating::Template::compile(source, "<string>", settings);
    if (!compiled) {
        fmt::print("compile failed: {}\n", to_string(compiled.error()));
        return 1;
    }
    auto rendered = compiled->render(context);
    if (!rendered) {
        fmt::print("render failed: {}\n", to_string(rendered.error()));
        return 1;
    }
    const Timing compile = measure(std::max(rounds / 10, 3), [&] {
        auto again = templating::Template::compile(source, "<string>", settings);
        if (!again) std::abort();
    });
    const Timing render = measure(rounds, [&] {
        auto again = compiled->render(context);
        if (!again) std::abort();
    });

    const std::string reply = run_jinja(source, context, rounds);
    const json jinja = json::parse(reply, nullptr, false);
    if (jinja.is_discarded()) {
        fmt::print("Jinja2 gave no timings: {}\n", reply);
        return 1;
    }
    const bool same = jinja["output"].get<std::string>() == *rendered;
    fmt::print("catalog-like template: {} modules, {} bytes of template, {} bytes rendered, {} rounds\n", module_count,
               source.size(), rendered->size(), rounds);
    fmt::print("output identical to Jinja2's: {}\n\n", same ? "yes" : "NO");
    fmt::print("{:<10} {:>14} {:>14} {:>14} {:>14} {:>10} {:>10}\n", "", "ours min µs", "ours median µs",
               "jinja min µs", "jinja median µs", "min ×", "median ×");
    const auto row = [&](const char* what, const Timing& ours, const json& theirs) {
        const double their_min = theirs[0].get<double>();
        const double their_median = theirs[1].get<double>();
        fmt::print("{:<10} {:>14.1f} {:>14.1f} {:>14.1f} {:>14.1f} {:>10.1f} {:>10.1f}\n", what, ours.minimum,
                   ours.median, their_min, their_median, their_min / ours.minimum, their_median / ours.median);
    };
    row("compile", compile, jinja["compile"]);
    row("render", render, jinja["render"]);
    return same ? 0 : 1;
}

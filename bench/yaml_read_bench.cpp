// What reading a document with the bounded YAML reader costs beside
// libyaml's bare event loop over the same bytes, for the documents the
// installer reads: the embedded catalog, a 4 MiB catalog of ordinary
// modules, an operator's kubeconfig of a thousand clusters with client
// certificates, a flow list of a million small items; and the time to
// refuse a megabyte of directive lines. Run by hand:
//
//   scripts/bench yaml_read_bench [rounds]     (default 9)
//
// Prints per document its bytes, the median milliseconds of the reader and
// of the event loop, their ratio, and the reader's outcome. Before directives
// were counted, the last document took the reader minutes.

#include <yaml.h>

#include <fmt/core.h>

#include <cstdlib>
#include <string>

#include "bench/bench_timing.h"
#include "commons/base/heap_policy.h"
#include "commons/engine/catalog/embedded_catalog.h"
#include "commons/platform/yaml/yaml_node.h"
#include "tests/support/ordinary_documents.h"

namespace yaml = installer_commons::platform::yaml;

namespace {

bool event_loop(const std::string& text) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) return false;
    yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    bool ok = true;
    for (;;) {
        yaml_event_t event;
        if (!yaml_parser_parse(&parser, &event)) {
            ok = false;
            break;
        }
        const bool end = event.type == YAML_STREAM_END_EVENT;
        yaml_event_delete(&event);
        if (end) break;
    }
    yaml_parser_delete(&parser);
    return ok;
}

// Without `beside_event_loop`, the reader alone: libyaml's loop over a
// megabyte of directives takes minutes.
void compare(std::string_view name, const std::string& text, int rounds, bool beside_event_loop = true) {
    std::string outcome = "read";
    const auto reader = bench::measure(rounds, [&] {
        auto document = yaml::parse_yaml(text);
        if (!document) outcome = document.error().text().substr(0, 70);
    });
    if (!beside_event_loop) {
        fmt::print("{:<24} {:>10} {:>10.2f} {:>10} {:>7}  {}\n", name, text.size(), reader.median / 1000, "-", "-",
                   outcome);
        return;
    }
    const auto bare = bench::measure(rounds, [&] { event_loop(text); });
    fmt::print("{:<24} {:>10} {:>10.2f} {:>10.2f} {:>7.2f}  {}\n", name, text.size(), reader.median / 1000,
               bare.median / 1000, reader.median / bare.median, outcome);
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const std::string_view embedded = installer_commons::engine::catalog::embedded_catalog_text();
    std::string flow_list(1 + 2 * 1'000'000, ',');
    flow_list[0] = '[';
    for (std::size_t at = 1; at < flow_list.size(); at += 2) flow_list[at] = 'a';
    flow_list.back() = ']';
    std::string directives;
    for (std::size_t i = 0; directives.size() < 1'040'000; ++i) directives += fmt::format("%TAG !{}! !\n", i);
    directives += "---\na: 1\n";

    fmt::print("{:<24} {:>10} {:>10} {:>10} {:>7}  {}\n", "document", "bytes", "reader ms", "libyaml ms", "ratio",
               "outcome");
    compare("embedded catalog", std::string(embedded), rounds);
    compare("4 MiB ordinary catalog", installer_tests::ordinary_catalog(embedded, 4 << 20), rounds);
    compare("kubeconfig 1000 users", installer_tests::operator_kubeconfig(1000), rounds);
    compare("flow list 1M items", flow_list, rounds);
    compare("1 MB of %TAG lines", directives, rounds, false);
}

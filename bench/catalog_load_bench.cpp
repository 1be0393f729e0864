// The start-up load of catalog files, and how much each grows on its way
// through the renderer's phases. Run by hand:
//
//   scripts/bench catalog_load_bench [--render] FILE...
//
// For each FILE it loads the catalog as the program does at start-up
// (load_bundle_catalog) and prints one line:
//
//   FILE: B bytes, load OUTCOME cpu C s peak P MB; template T (xT, at most U), form J (xJ), V values, depth D
//
// P is the peak resident memory above the size at the file's start of a
// process started for the file, C its CPU time, both for the load alone. T and J are the bytes of
// the catalog's template for the domain example.org and of its JSON form
// with that domain laid over its values (the renderer's answer when the
// catalog's templates add nothing), made here by the renderer's own
// functions after the load is measured; xT and xJ their size over the
// file's; V how many values that form holds, keys included, and D how
// deep it nests; U the most catalog_footprint allows its template. With
// --render each file is also rendered by the real
// renderer, and a second line tells how that ended and the renderer's peak.
// bench/catalogs/make_catalogs.py --large DIR writes the shapes that grow
// most, at the file bound.

#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_process.h"
#include "commons/base/heap_policy.h"
#include "commons/engine/catalog/bundle_catalog_loading.h"
#include "commons/engine/catalog/catalog_footprint.h"
#include "commons/engine/catalog/catalog_rendering.h"
#include "commons/engine/catalog/catalog_template.h"

namespace catalog = installer_commons::engine::catalog;
using nlohmann::json;

namespace {

std::string first_line(std::string text) {
    if (text.size() > 160) text = text.substr(0, 160) + "…";
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

void run_file(const std::string& file, bool render) {
    std::size_t file_bytes = 0;
    if (std::FILE* opened = std::fopen(file.c_str(), "rb")) {
        std::fseek(opened, 0, SEEK_END);
        file_bytes = static_cast<std::size_t>(std::ftell(opened));
        std::fclose(opened);
    }
    bench::reset_peak_resident();
    const std::size_t rest = bench::status_bytes("VmRSS");
    const double cpu_start = bench::cpu_seconds();
    auto loaded = catalog::load_bundle_catalog(file, std::nullopt);
    const double cpu = bench::cpu_seconds() - cpu_start;
    const std::size_t peak = bench::status_bytes("VmHWM");
    const double peak_mb = double(peak > rest ? peak - rest : 0) / (1 << 20);
    if (!loaded) {
        fmt::print("{}: {} bytes, load refused cpu {:.2f} s peak {:.1f} MB: {}\n", file, file_bytes, cpu, peak_mb,
                   first_line(loaded.error().message()));
        std::fflush(stdout);
        return;
    }
    std::string growth;
    const catalog::CatalogFootprint footprint = catalog::catalog_footprint(*loaded);
    const auto ratio = [&](std::size_t bytes) { return file_bytes ? double(bytes) / double(file_bytes) : 0.0; };
    auto made = catalog::make_catalog_template(*loaded, std::string("example.org"));
    if (!made) {
        growth = "no template";
    } else {
        const std::size_t template_bytes = made->source.size();
        std::string().swap(made->source);
        const std::size_t form_bytes = made->context.dump(-1, ' ', false, json::error_handler_t::replace).size();
        const catalog::CatalogFootprint shape = catalog::form_shape(made->context);
        growth = fmt::format("template {} (x{:.2f}, at most {}), form {} (x{:.2f}), {} values, depth {}",
                             template_bytes, ratio(template_bytes), footprint.template_bytes, form_bytes,
                             ratio(form_bytes), shape.form_values, shape.form_depth);
    }
    fmt::print("{}: {} bytes, load ok cpu {:.2f} s peak {:.1f} MB; {}\n", file, file_bytes, cpu, peak_mb, growth);
    if (render) {
        catalog::RendererWatch watch;
        auto rendered = catalog::render_bundle_catalog(*loaded, std::string("example.org"), {}, &watch);
        fmt::print("    install: {} (renderer peak {:.1f} MB)\n",
                   rendered ? std::string("rendered") : first_line(catalog::to_string(rendered.error())),
                   double(watch.peak_resident_bytes) / (1 << 20));
    }
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    bool render = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--render") render = true;
        else files.emplace_back(argv[i]);
    }
    if (files.empty()) {
        std::fputs("usage: catalog_load_bench [--render] FILE...\n", stderr);
        return 2;
    }
    // Each file in a process of its own, whose heap starts as the
    // program's does: a heap that kept an earlier file's freed memory would
    // load the next without growing.
    for (const std::string& file : files) {
        const pid_t child = ::fork();
        if (child == 0) {
            run_file(file, render);
            std::_Exit(0);
        }
        int status = 0;
        if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
            fmt::print("{}: the measuring process failed\n", file);
    }
    return 0;
}

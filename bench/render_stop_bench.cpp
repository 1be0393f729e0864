// How soon a stopped rendering returns when several render at once in one
// process, as the installer's threads may. Run by hand:
//
//   scripts/bench render_stop_bench [--threads N] [--calls N] [--stop-within MS]
//
// Each of N threads (8) renders N times (250) in the template renderer, at
// random a small template or one whose work the engine does not count (only
// the time limit of 5 s or the stop ends it), and for three calls in four
// requests the stop at a random moment of the first MS milliseconds (300).
// Prints the distribution of the time from the stop to the return of the
// calls the stop ended, and how many other calls failed; exits 0.
//
// Late returns show where the renderers leave the calling threads little
// room: on two cores (taskset -c 6,7 before the command) or beside other
// load.

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "commons/base/concurrency.h"
#include "commons/base/heap_policy.h"
#include "commons/base/stop_timer.h"
#include "commons/platform/templating/separate_rendering.h"

namespace templating = installer_commons::platform::templating;
namespace base = installer_commons::base;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Arguments {
    int threads = 8;
    int calls = 250;
    int stop_within_ms = 300;
};

Arguments parse_arguments(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view name = argv[i];
        const int value = std::max(1, std::atoi(argv[i + 1]));
        if (name == "--threads") arguments.threads = value;
        else if (name == "--calls") arguments.calls = value;
        else if (name == "--stop-within") arguments.stop_within_ms = value;
    }
    return arguments;
}

templating::TemplateSettings bench_settings() {
    templating::TemplateSettings settings;
    settings.delimiters = templating::Delimiters{"[[", "]]", "[%", "%]", "[#", "#]"};
    settings.time_limit = 5000ms;
    settings.max_work_steps = std::numeric_limits<std::size_t>::max();
    return settings;
}

constexpr std::string_view long_template = "[[ range(100000)|map(attribute='.' * 10000, default=0)|list|length ]]";
constexpr std::string_view small_template = "[[ values.list|sum ]]";

double at_fraction(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    const Arguments arguments = parse_arguments(argc, argv);
    const auto renderer = templating::find_template_renderer();
    if (!renderer) {
        fmt::print(stderr, "render_stop_bench: the template renderer was not built\n");
        return 1;
    }
    const templating::SeparateRendering how{*renderer};
    const templating::TemplateSettings settings = bench_settings();
    const nlohmann::json context{{"values", {{"list", {1, 2, 3}}}}};
    base::StopTimer stops;
    std::mutex mutex;
    std::vector<double> stop_to_return_ms;
    std::atomic<int> other_failures{0};

    std::vector<std::jthread> threads;
    for (int t = 0; t < arguments.threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(static_cast<unsigned>(t) * 7919u + 17u);
            std::vector<double> mine;
            for (int call = 0; call < arguments.calls; ++call) {
                const bool long_one = random() % 2 == 0;
                const bool stopped = random() % 4 != 0;
                const auto delay = std::chrono::milliseconds(random() % arguments.stop_within_ms);
                std::stop_source stop;
                std::atomic<Clock::rep> stopped_at{0};
                const std::stop_callback note(stop.get_token(),
                                              [&] { stopped_at = Clock::now().time_since_epoch().count(); });
                std::optional<base::StopTimer::Alarm> alarm;
                if (stopped) alarm.emplace(stops.arm(base::Deadline::after(delay), stop));
                const auto outcome = templating::render_template_separately(
                    long_one ? long_template : small_template, "<bench>", context, settings, stop.get_token(), how);
                const auto returned = Clock::now();
                alarm.reset();
                if (outcome.rendered) continue;
                const auto kind = outcome.rendered.error().kind;
                if (kind == templating::TemplateErrorKind::stopped) {
                    const Clock::time_point at{Clock::duration(stopped_at.load())};
                    mine.push_back(std::chrono::duration<double, std::milli>(returned - at).count());
                } else if (kind != templating::TemplateErrorKind::work_limit) {
                    ++other_failures;
                    fmt::print(stderr, "{}\n", outcome.rendered.error().detail);
                }
            }
            const std::lock_guard lock(mutex);
            stop_to_return_ms.insert(stop_to_return_ms.end(), mine.begin(), mine.end());
        });
    }
    threads.clear();

    std::sort(stop_to_return_ms.begin(), stop_to_return_ms.end());
    const auto over = [&](double ms) {
        return std::count_if(stop_to_return_ms.begin(), stop_to_return_ms.end(), [&](double d) { return d > ms; });
    };
    fmt::print(
        "{} threads, {} calls ended by their stop: stop to return min {:.1f} ms, median {:.1f} ms, 99% {:.1f} ms, "
        "max {:.1f} ms; over 100 ms {}, over 500 ms {}; other failures {}\n",
        arguments.threads, stop_to_return_ms.size(), at_fraction(stop_to_return_ms, 0),
        at_fraction(stop_to_return_ms, 0.5), at_fraction(stop_to_return_ms, 0.99), at_fraction(stop_to_return_ms, 1),
        over(100), over(500), other_failures.load());
    return 0;
}

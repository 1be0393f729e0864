// What reading a server's JSON reply costs against a plain parse of the same
// bytes: a list of many small objects (the shape that made a parse with a
// depth callback quadratic) and a cloud listing of id/name objects. Run by
// hand:
//
//   scripts/bench json_reply_bench [objects] [rounds]     (default 80000 and 9)
//
// Prints the median time of each reader and its ratio to the plain parse.
// The callback parse, the reader this one replaced, runs once a size and
// only up to 100000 objects: it is quadratic.

#include "commons/platform/http/body_text.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "commons/base/heap_policy.h"

namespace http = installer_commons::platform::http;

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_of(const std::function<bool()>& read, int rounds) {
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        if (!read()) {
            fmt::print("a read failed\n");
            std::exit(1);
        }
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::string list_of(std::size_t count, std::string_view element) {
    std::string text = "[";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text += ',';
        text += element;
    }
    return text + "]";
}

void compare(std::string_view shape, const std::string& body, std::size_t count, int rounds) {
    const double plain = milliseconds_of([&] { return !nlohmann::json::parse(body).is_discarded(); }, rounds);
    // As a reply is read for real: with a deadline and a stop to look at.
    std::stop_source stop;
    const http::RequestLimits limits{.deadline = Clock::now() + std::chrono::hours(1),
                                     .timeout_error = "late",
                                     .stop = stop.get_token(),
                                     .stop_error = "stopped"};
    const double reply = milliseconds_of([&] { return http::parse_json_reply(body, limits).has_value(); }, rounds);
    fmt::print("{:<22} {:>8} {:>10} {:>12.2f} {:>14.2f} {:>8.2f}", shape, count, body.size(), plain, reply,
               reply / plain);
    if (count <= 100'000) {
        auto bounded = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) { return depth <= 64; };
        const double callback = milliseconds_of(
            [&] { return !nlohmann::json::parse(body.begin(), body.end(), bounded).is_discarded(); }, 1);
        fmt::print(" {:>14.2f}", callback);
    }
    fmt::print("\n");
}

}  // namespace

int main(int argc, char** argv) {
    installer_commons::base::keep_freed_heap_memory();
    const std::size_t objects = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 80'000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    fmt::print("{:<22} {:>8} {:>10} {:>12} {:>14} {:>8} {:>14}\n", "shape", "objects", "bytes", "plain ms",
               "parse_reply ms", "ratio", "callback ms");
    for (std::size_t count : {objects / 8, objects / 2, objects}) {
        compare("empty objects", list_of(count, "{}"), count, rounds);
        compare("small objects", list_of(count, R"({"a":1})"), count, rounds);
    }
    compare(
        "listing",
        R"({"networks":)" +
            list_of(
                objects,
                R"({"id":"6c1f2a9e-4b1d-4a53-9d0c-3e8b2f7a1c55","name":"net","status":"ACTIVE","shared":false,"mtu":1450})") +
            "}",
        objects, rounds);
    return 0;
}

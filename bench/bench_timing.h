#pragma once
// What several benchmarks share: timing rounds, and requesting a stop some
// time after a start, as an operator's stop of the install would.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

struct Timing {
    double minimum;
    double median;
};

inline Timing summarise(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples.front(), samples[samples.size() / 2]};
}

// The minimum and median (µs) of `rounds` timed rounds after one untimed
// round, which finds the heap and the caches as the rounds after it do.
template <typename Body>
Timing measure(int rounds, Body&& body) {
    body();
    std::vector<double> samples;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        body();
        samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return summarise(std::move(samples));
}

// Requests `stop` `after` its making, unless it is dropped first.
class StopAfter {
public:
    StopAfter(std::stop_source stop, std::optional<std::chrono::milliseconds> after) {
        if (!after) return;
        thread_ = std::jthread([this, stop, after](std::stop_token ended) mutable {
            std::unique_lock lock(mutex_);
            wake_.wait_for(lock, ended, *after, [] { return false; });
            if (!ended.stop_requested()) stop.request_stop();
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread thread_;
};

}  // namespace bench

#pragma once
// Waiting in a test for what another thread does.

#include <chrono>
#include <thread>

namespace installer_tests {

// Waits until the condition holds, looking every millisecond; false when it
// still does not after the bound. The bound only keeps a broken build from
// hanging: no outcome may depend on it.
template <typename Condition>
bool eventually(Condition condition, std::chrono::steady_clock::duration bound = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace installer_tests

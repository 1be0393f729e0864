#pragma once
// What still ends a request once its reply has arrived, so that reading the
// reply stays within the request's bounds.

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>

#include "commons/base/error.h"

namespace installer_commons::platform::http {

// What still ends a request while its reply is read: its time limit, which
// the reading counts against as the transfer did, and its stop. Either ends
// the reading with the request's own error, so that a reply too large to read
// in time fails as one too slow to arrive does.
struct RequestLimits {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::string timeout_error{};
    std::stop_token stop{};
    std::string stop_error{};

    // The stop's error once a stop is requested, else the time limit's once
    // the deadline has passed; none while the request may go on.
    std::optional<base::Error> ended() const;
};

}  // namespace installer_commons::platform::http

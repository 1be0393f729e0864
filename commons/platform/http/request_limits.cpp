/*
 * Decides whether a reply's reader must give up, and with which error.
 */
#include "commons/platform/http/request_limits.h"

namespace installer_commons::platform::http {

std::optional<base::Error> RequestLimits::ended() const {
    if (stop.stop_requested()) return base::Error(stop_error);
    // A deadline of `max()` means no time limit, and the clock is not read.
    if (deadline != std::chrono::steady_clock::time_point::max() && std::chrono::steady_clock::now() >= deadline)
        return base::Error(timeout_error);
    return std::nullopt;
}

}  // namespace installer_commons::platform::http

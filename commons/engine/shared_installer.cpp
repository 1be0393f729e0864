/*
 * Pairs a turn on the mutex with the installer in one Access, obtained by waiting, by waiting up
 * to a deadline or by callback.
 */
#include "commons/engine/shared_installer.h"

namespace installer_commons::engine {

SharedInstaller::Access SharedInstaller::lock() { return Access(base::FifoGuard(mutex_), installer_); }

std::optional<SharedInstaller::Access> SharedInstaller::try_lock_until(base::Deadline deadline, std::stop_token stop) {
    auto guard = base::FifoGuard::try_lock_until(mutex_, deadline, std::move(stop));
    if (!guard) return std::nullopt;
    return Access(std::move(*guard), installer_);
}

void SharedInstaller::lock_async(base::ThreadPool& pool, std::move_only_function<void(Access)> on_turn) {
    // The callback keeps this, so the object must outlive every turn still waiting.
    mutex_.lock_async(pool, [this, on_turn = std::move(on_turn)](base::FifoGuard guard) mutable {
        on_turn(Access(std::move(guard), installer_));
    });
}

}  // namespace installer_commons::engine

#pragma once
// The installer as the program shares it: one lock around it, held by an
// installation for its whole run and taken by every command that reads the
// installer, so those wait while an installation runs. Waiters are served in
// the order they asked, so a command queued behind an installation is not
// overtaken by a later one.

#include <functional>
#include <optional>
#include <stop_token>

#include "commons/base/concurrency.h"
#include "commons/engine/installer.h"

namespace installer_commons::engine {

class SharedInstaller {
public:
    explicit SharedInstaller(Installer installer) : installer_(std::move(installer)) {}
    SharedInstaller(const SharedInstaller&) = delete;
    SharedInstaller& operator=(const SharedInstaller&) = delete;

    // The installer while the lock is held; released when it goes.
    class Access {
    public:
        Installer& operator*() const { return *installer_; }
        Installer* operator->() const { return installer_; }

    private:
        friend class SharedInstaller;
        Access(base::FifoGuard guard, Installer& installer) : guard_(std::move(guard)), installer_(&installer) {}
        base::FifoGuard guard_;
        Installer* installer_;
    };

    // Waits for its turn without a limit: an installation may run for an hour.
    Access lock();
    // Empty when the turn did not come before the deadline or stop.
    std::optional<Access> try_lock_until(base::Deadline deadline, std::stop_token stop = {});
    // Takes a turn in the same line without holding a thread while waiting:
    // `on_turn` runs on a worker of `pool` once the turn comes, holding the
    // lock until the access it is handed goes.
    void lock_async(base::ThreadPool& pool, std::move_only_function<void(Access)> on_turn);

    // Callers waiting for their turn now.
    std::size_t waiting() const { return mutex_.waiting(); }

private:
    base::FifoMutex mutex_;
    Installer installer_;
};

}  // namespace installer_commons::engine

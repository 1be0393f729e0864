#pragma once
// Counters and lists the module deployment keeps while a run goes on, shared
// by the tasks of one deployment.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "commons/base/mutex.h"

namespace installer_commons::engine::bundle {

// Created empty with the Bundle executor. Every use takes the cache's own
// lock, so tasks on several worker threads may update it at once.
class DeploymentCache {
public:
    struct Entries {
        std::map<std::string, std::uint64_t> counters;
        std::map<std::string, std::vector<std::string>> lists;
    };

    // Runs `use` with the entries under the lock; `use` must not wait on
    // anything.
    template <typename F>
    decltype(auto) with_entries(F&& use) INSTALLER_EXCLUDES(mutex_) {
        base::MutexLock lock(mutex_);
        return std::forward<F>(use)(entries_);
    }

private:
    base::Mutex mutex_;
    Entries entries_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_commons::engine::bundle

#include "commons/remote/probe/vm_cluster.h"

#include "commons/base/mutex.h"
#include "commons/base/reused_threads.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <variant>

namespace installer_commons::remote::probe {
namespace {

// A probe is repeated when the operator has corrected a machine and checks
// again, within minutes; its threads wait that long for it.
constexpr auto keep_probe_threads = std::chrono::minutes(2);

base::ReusedThreads& probe_threads() {
    // Never destroyed: the program may end while a probe is still ending.
    static auto* threads = new base::ReusedThreads(keep_probe_threads);
    return *threads;
}

// The probes of one call, all started at once, their outcomes taken in the
// order they finish. Going, it requests stop on the probes still running and
// waits for them, so no probe outlives the call that started it.
class ProbeRun {
public:
    ProbeRun() = default;
    ProbeRun(const ProbeRun&) = delete;
    ProbeRun& operator=(const ProbeRun&) = delete;
    ~ProbeRun() {
        for (auto& stop : stops_) stop.request_stop();
        base::MutexLock lock(shared_->mutex);
        shared_->changed.wait(lock, [&]() INSTALLER_REQUIRES(shared_->mutex) { return shared_->running == 0; });
    }

    void start(VmProbeTarget target, const ProbeFunction& probe) {
        // Kept before the probe starts, so that every running probe can be stopped.
        stops_.emplace_back();
        {
            base::MutexLock lock(shared_->mutex);
            ++shared_->running;
        }
        try {
            probe_threads().start(
                [shared = shared_, &probe, target = std::move(target), token = stops_.back().get_token()]() mutable {
                    std::optional<Finished> finished;
                    try {
                        finished.emplace(probe(std::move(target), std::move(token)));
                    } catch (...) {
                        finished.emplace(std::current_exception());
                    }
                    base::MutexLock lock(shared->mutex);
                    shared->finished.push_back(std::move(*finished));
                    --shared->running;
                    shared->changed.notify_all();
                });
        } catch (...) {
            stops_.pop_back();
            base::MutexLock lock(shared_->mutex);
            --shared_->running;
            throw;
        }
    }

    // The next outcome in finishing order, none when every one was taken.
    // Rethrows what the probe threw.
    std::optional<ProbeOutcome> next() {
        if (taken_ == stops_.size()) return std::nullopt;
        base::MutexLock lock(shared_->mutex);
        shared_->changed.wait(lock, [&]() INSTALLER_REQUIRES(shared_->mutex) { return !shared_->finished.empty(); });
        Finished finished = std::move(shared_->finished.front());
        shared_->finished.pop_front();
        lock.unlock();
        ++taken_;
        if (auto* error = std::get_if<std::exception_ptr>(&finished)) std::rethrow_exception(*error);
        return std::move(std::get<ProbeOutcome>(finished));
    }

private:
    using Finished = std::variant<ProbeOutcome, std::exception_ptr>;
    // Shared with the probes' threads, which finish with it after the call
    // may have stopped waiting.
    struct Shared {
        base::Mutex mutex;
        std::condition_variable_any changed;
        std::deque<Finished> finished INSTALLER_GUARDED_BY(mutex);
        std::size_t running INSTALLER_GUARDED_BY(mutex) = 0;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::vector<std::stop_source> stops_;
    std::size_t taken_ = 0;
};

}  // namespace

base::Result<ProbeResults> fetch_all_with(std::vector<VmProbeTarget> targets, const ProbeFunction& probe) {
    ProbeResults results;
    ProbeRun run;
    for (auto& target : targets) run.start(std::move(target), probe);
    for (;;) {
        try {
            auto outcome = run.next();
            if (!outcome) break;
            results.insert_or_assign(outcome->address, std::move(outcome->resources));
        } catch (const std::exception& fault) {
            // Leaving the run cancels the probes still running.
            return base::fail(std::string("resource probe task failed: ") + fault.what());
        } catch (...) {
            return base::fail("resource probe task failed");
        }
    }
    return results;
}

base::Result<ProbeResults> fetch_all_vm_resources(std::vector<VmProbeTarget> targets, const ProbeSettings& settings) {
    ProbeKeys keys;
    return fetch_all_with(std::move(targets), [&settings, &keys](VmProbeTarget target, std::stop_token stop) {
        return fetch_vm_resources(std::move(target), settings, keys, std::move(stop));
    });
}

}  // namespace installer_commons::remote::probe

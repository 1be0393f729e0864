// The `install` command run again after a completed installation, every
// step complete and unchanged: the machines and the cluster installation do
// not apply, the credentials step fetches and checks the same kubeconfig, and
// the Bundle step finds every release deployed as it should be. Measures the
// installer's own time from the call to its answer, less the time spent in
// the stand-in helm and kubectl (wall time while at least one of them runs,
// taken at the process-runner seam, so process start-up counts as tool
// time). The machines are throwaway sshd servers and the API server a
// loopback stand-in; their time counts as the installer's.
//
//   install_rerun_bench [--reruns=N] [modules...]   (default 5 reruns of 10
//   and of 100 modules; target < 50 ms)

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "commons/base/clock.h"
#include "commons/base/mutex.h"
#include "commons/base/process.h"
#include "commons/engine/bundle/bundle_run.h"
#include "commons/engine/bundle/chart_secrets.h"
#include "commons/engine/bundle/namespace_label.h"
#include "commons/engine/bundle/operator_applier.h"
#include "commons/engine/helm_chart_source.h"
#include "commons/engine/install_command.h"
#include "commons/engine/installer_builder.h"
#include "commons/engine/shared_installer.h"
#include "tests/support/install_world.h"

using namespace installer_commons;
using Clock = std::chrono::steady_clock;

namespace {

// The real runner, with the wall time during which any of its children ran.
class TimedRunner final : public base::ProcessRunner {
public:
    base::Result<base::ProcessOutput> run(const base::Command& command) override {
        {
            base::MutexLock lock(mutex_);
            if (running_++ == 0) busy_since_ = Clock::now();
            ++runs_;
        }
        auto output = base::real_process_runner().run(command);
        base::MutexLock lock(mutex_);
        if (--running_ == 0) busy_ += Clock::now() - busy_since_;
        return output;
    }

    // Tool time and runs since the last call.
    std::pair<Clock::duration, int> take() {
        base::MutexLock lock(mutex_);
        auto taken = std::make_pair(busy_, runs_);
        busy_ = {};
        runs_ = 0;
        return taken;
    }

private:
    base::Mutex mutex_;
    int running_ INSTALLER_GUARDED_BY(mutex_) = 0;
    int runs_ INSTALLER_GUARDED_BY(mutex_) = 0;
    Clock::time_point busy_since_ INSTALLER_GUARDED_BY(mutex_);
    Clock::duration busy_ INSTALLER_GUARDED_BY(mutex_){};
};

class NoEvents final : public engine::EventEmitter {
public:
    base::Status emit(std::string_view, std::string_view) override { return {}; }
};

double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

int measure(int modules, int reruns) {
    auto world = installer_tests::InstallWorld::start(modules);
    if (!world) {
        fmt::print(stderr, "cannot set up: {}\n", world.error().chained_text());
        return 1;
    }
    (*world)->enter();
    TimedRunner runner;

    engine::InstallerBuilder builder;
    builder.config = config::Config{};
    builder.executor_options.bundle_run = [&runner](const engine::catalog::Bundle& catalog, engine::Context& context,
                                                    std::stop_token stop) {
        engine::bundle::ModuleDeployHooks hooks;
        hooks.ensure_namespace = [](const std::string& name, engine::Context& run) {
            return engine::bundle::ensure_namespace_label(name, run);
        };
        hooks.apply_operator = [&runner, stop](const engine::catalog::Operator& op, engine::Context& run) {
            return engine::bundle::apply_operator(op, run, {.runner = &runner, .stop = stop});
        };
        hooks.create_chart_secrets = [](const engine::catalog::BundleDeployer& entry, engine::Context& run) {
            return engine::bundle::create_chart_secrets(entry, run);
        };
        hooks.runner = &runner;
        return engine::bundle::run_bundle(catalog, context, std::move(stop), hooks);
    };
    auto built = std::move(builder).build();
    if (!built) {
        fmt::print(stderr, "cannot build the installer: {}\n", built.error().report_text());
        return 1;
    }
    engine::SharedInstaller installer(std::move(*built));
    engine::HelmChartSource charts(&runner);
    engine::InstallServices services{installer, std::make_shared<NoEvents>(), charts, base::real_clock()};

    auto once = [&](const char* what) -> std::optional<std::pair<Clock::duration, Clock::duration>> {
        runner.take();
        const auto start = Clock::now();
        auto answer = engine::install((*world)->request(), services);
        const auto total = Clock::now() - start;
        if (!answer) {
            fmt::print(stderr, "{} failed: {}\n", what, answer.error());
            return std::nullopt;
        }
        auto [tools, runs] = runner.take();
        fmt::print("  {:<8} total {:8.1f} ms, in {:3} tool runs {:8.1f} ms, installer {:6.1f} ms\n", what, ms(total),
                   runs, ms(tools), ms(total - tools));
        return std::make_pair(total, tools);
    };

    fmt::print("{} modules\n", modules);
    if (!once("first")) return 1;
    std::vector<double> own;
    for (int i = 0; i < reruns; ++i) {
        auto rerun = once("rerun");
        if (!rerun) return 1;
        own.push_back(ms(rerun->first - rerun->second));
    }
    std::sort(own.begin(), own.end());
    fmt::print("  rerun, installer's own time: median {:.1f} ms, best {:.1f} ms (target < 50 ms)\n",
               own[own.size() / 2], own.front());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    int reruns = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--reruns=")) reruns = std::max(1, std::atoi(arg.c_str() + 9));
        else sizes.push_back(std::atoi(arg.c_str()));
    }
    if (sizes.empty()) sizes = {10, 100};
    for (int modules : sizes)
        if (int failed = measure(modules, reruns)) return failed;
    return 0;
}

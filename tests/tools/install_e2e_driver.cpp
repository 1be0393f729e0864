// One start of the installer without its window, for the end-to-end test:
// the installer is built from the state directory as start-up builds it
// (INSTALLER_STATE_DIR, INSTALLER_BUNDLE), then the front end's `install`
// command runs once with the configuration read from a file. A test can kill
// this process at any moment, as an operator closing the program would.
//
//   install_e2e_driver REQUEST.json OUTPUT-FOLDER
//
// Into the output folder go, as they happen (so a killed run leaves what it
// had done): events.jsonl, one "install-progress" payload per line;
// saves.jsonl, after every write of the run state, the operation and the text
// of meta.yaml; and at the end result.json with the command's answer and the
// telemetry collector's records.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commons/base/clock.h"
#include "commons/base/environment.h"
#include "commons/base/heap_policy.h"
#include "commons/base/owned_fd.h"
#include "commons/engine/bundle/helm_chart_source.h"
#include "commons/engine/install_command.h"
#include "commons/engine/installer_builder.h"
#include "commons/engine/shared_installer.h"
#include "commons/engine/store/file_store.h"
#include "commons/engine/store/state_dir.h"
#include "commons/engine/telemetry/telemetry_collector.h"

namespace {

using namespace installer_commons;
using nlohmann::json;

// Appends whole lines with one write each, so a line is never torn by a kill.
class LineFile {
public:
    explicit LineFile(const std::filesystem::path& path)
        : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {}

    bool append(std::string line) const {
        line.push_back('\n');
        return fd_ && ::write(fd_.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
    }

private:
    base::OwnedFd fd_;
};

class EventFile final : public engine::EventEmitter {
public:
    explicit EventFile(const std::filesystem::path& path) : file_(path) {}
    base::Status emit(std::string_view, std::string_view payload) override {
        if (!file_.append(std::string(payload))) return base::fail("cannot write the event file");
        return {};
    }

private:
    LineFile file_;
};

// The file store, with a copy of meta.yaml taken after each of its writes.
class RecordingStore final : public engine::store::StateStore {
public:
    RecordingStore(std::string_view state_dir, const base::Environment& environment, const std::filesystem::path& saves)
        : store_(state_dir, environment), saves_(saves) {}

    std::string debug() const override { return store_.debug(); }
    base::Status save(const engine::store::RunView& run) override { return record("save", store_.save(run)); }
    base::Result<std::optional<engine::store::Meta>> load() override { return store_.load(); }
    base::Result<bool> exists() override { return store_.exists(); }
    base::Status clear() override { return store_.clear(); }
    base::Status mark_completed(const engine::store::RunView& run) override {
        return record("mark_completed", store_.mark_completed(run));
    }
    base::Status mark_failed(const engine::store::RunView& run) override {
        return record("mark_failed", store_.mark_failed(run));
    }
    base::Result<std::string> deployment_id() override { return store_.deployment_id(); }

private:
    base::Status record(const char* operation, base::Status done) {
        std::ifstream in(store_.state_dir() / "meta.yaml");
        std::stringstream text;
        text << in.rdbuf();
        saves_.append(json{{"op", operation}, {"ok", done.has_value()}, {"meta", text.str()}}.dump());
        return done;
    }

    engine::store::FileStore store_;
    LineFile saves_;
};

json telemetry_json(const engine::telemetry::TelemetryEvent& event, engine::telemetry::ChartCounters charts) {
    json steps = json::array();
    for (const auto& step : event.steps) {
        json record = {{"id", step.id}, {"name", step.name}, {"outcome", engine::telemetry::to_string(step.outcome)}};
        record["duration_ms"] = step.duration_ms ? json(*step.duration_ms) : json();
        record["error_category"] = step.error_category ? json(*step.error_category) : json();
        steps.push_back(std::move(record));
    }
    return {{"deployment_id", event.deployment_id},
            {"steps", std::move(steps)},
            {"failed_step", event.failed_step ? json(*event.failed_step) : json()},
            {"error_category", event.error_category ? json(*event.error_category) : json()},
            {"charts_deployed", charts.deployed},
            {"charts_already_existing", charts.already_existing}};
}

}  // namespace

int main(int argc, char** argv) {
    const base::Environment environment = base::Environment::read_process();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s REQUEST.json OUTPUT-FOLDER\n", argv[0]);
        return 2;
    }
    std::ifstream request_file(argv[1]);
    json request = json::parse(request_file, nullptr, false);
    if (request.is_discarded()) {
        std::fprintf(stderr, "%s is not JSON\n", argv[1]);
        return 2;
    }
    const std::filesystem::path output = argv[2];
    base::keep_freed_heap_memory();

    // As start-up does: the stored configuration, else the default one.
    const std::string state_dir = engine::store::default_state_dir(environment);
    auto store = std::make_shared<RecordingStore>(state_dir, environment, output / "saves.jsonl");
    config::Config config;
    if (auto stored = store->load(); stored && *stored && (*stored)->saved_config) config = *(*stored)->saved_config;
    engine::InstallerBuilder builder;
    builder.config = std::move(config);
    builder.store = store;
    builder.environment = environment;
    auto built = std::move(builder).build();
    if (!built) {
        std::fprintf(stderr, "cannot build the installer: %s\n", built.error().report_text().c_str());
        return 3;
    }
    engine::SharedInstaller installer(std::move(*built));

    auto events = std::make_shared<EventFile>(output / "events.jsonl");
    engine::bundle::HelmChartSource charts;
    engine::InstallServices services{installer, events, charts, base::real_clock()};
    auto answer = engine::install(request, environment, services);

    auto access = installer.lock();
    json result = {
        {"answer", answer ? json() : json(answer.error())},
        {"telemetry", telemetry_json(access->telemetry()->snapshot(), access->telemetry()->chart_counters())}};
    std::ofstream(output / "result.json") << result.dump(2);
    return 0;
}

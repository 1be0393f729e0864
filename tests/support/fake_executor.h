#pragma once
// Executors and a progress sink for tests of the engine: a FakeExecutor's
// answers are scripted through a shared script that the test keeps after
// handing the executor over, and every call it gets is written to a shared
// journal, so tests can assert what ran in which order.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "commons/base/mutex.h"
#include "commons/engine/core/context.h"
#include "commons/engine/core/executor.h"

namespace installer_tests {

namespace base = installer_commons::base;
namespace config = installer_commons::config;
namespace engine = installer_commons::engine;

// Calls made to the fakes, as "<name>: <operation>", in order.
class Journal {
public:
    void add(std::string entry) {
        base::MutexLock lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        base::MutexLock lock(mutex_);
        return entries_;
    }
    // Entries naming this operation, in order.
    std::vector<std::string> of(std::string_view operation) const {
        std::vector<std::string> found;
        for (auto& entry : entries())
            if (entry.ends_with(": " + std::string(operation))) found.push_back(entry.substr(0, entry.find(':')));
        return found;
    }

private:
    mutable base::Mutex mutex_;
    std::vector<std::string> entries_ INSTALLER_GUARDED_BY(mutex_);
};

struct FakeScript {
    std::string name;
    std::string id;
    bool applicable = true;
    bool own_progress = false;
    std::uint64_t duration = 10;
    // Empty: one step with the executor's id, title and duration.
    std::optional<std::vector<engine::StepInfo>> steps;
    // The fingerprint is made from this and the configuration's settings
    // name, so that changing the name changes the inputs.
    std::string input = "inputs";
    std::vector<engine::ToolRequirement> tools;
    std::optional<std::vector<config::ConfigError>> problems;
    // What execute does; success when empty.
    std::function<base::Status(engine::Context&)> action;
};

class FakeExecutor final : public engine::Executor {
public:
    FakeExecutor(std::shared_ptr<FakeScript> script, std::shared_ptr<Journal> journal)
        : script_(std::move(script)), journal_(std::move(journal)) {}

    std::string_view name() const override { return script_->name; }
    std::string id() const override { return script_->id.empty() ? script_->name : script_->id; }
    bool is_applicable(const engine::Context&) const override {
        note("is_applicable");
        return script_->applicable;
    }
    base::Status execute(engine::Context& context, std::stop_token) const override {
        note("execute");
        if (script_->action) return script_->action(context);
        return {};
    }
    std::vector<engine::ToolRequirement> required_tools() const override { return script_->tools; }
    std::uint64_t estimated_duration(const engine::Context&) const override { return script_->duration; }
    std::vector<engine::StepInfo> steps(const engine::Context&) const override {
        if (script_->steps) return *script_->steps;
        return {{id(), script_->name, script_->duration}};
    }
    bool reports_own_progress() const override { return script_->own_progress; }
    std::optional<std::vector<config::ConfigError>> validate(const engine::Context&, std::stop_token) const override {
        return script_->problems;
    }
    std::string fingerprint(const engine::Context& context) const override {
        engine::FingerprintHasher hasher;
        hasher.write_text(script_->input);
        hasher.write_text(context.config.settings.name);
        return std::move(hasher).finish();
    }

private:
    void note(std::string_view operation) const {
        if (journal_) journal_->add(script_->name + ": " + std::string(operation));
    }
    std::shared_ptr<FakeScript> script_;
    std::shared_ptr<Journal> journal_;
};

// Keeps every event it is handed.
class RecordingSink final : public engine::ProgressSink {
public:
    void emit(engine::ProgressEvent event) override {
        base::MutexLock lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<engine::ProgressEvent> events() const {
        base::MutexLock lock(mutex_);
        return events_;
    }
    void clear() {
        base::MutexLock lock(mutex_);
        events_.clear();
    }

private:
    mutable base::Mutex mutex_;
    std::vector<engine::ProgressEvent> events_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_tests

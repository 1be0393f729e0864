#pragma once
// ClusterWrites for tests: records every write a module deployment makes on
// its cluster, in order, and fails the ones a test names, so the deployment's
// phases are tested without an API server or kubectl.

#include <map>
#include <string>
#include <vector>

#include "commons/base/mutex.h"
#include "commons/engine/bundle/cluster_writes.h"

namespace installer_tests {

class FakeClusterWrites final : public installer_commons::engine::bundle::ClusterWrites {
public:
    using Context = installer_commons::engine::Context;
    using Status = installer_commons::base::Status;

    // The write recorded as `write` ("namespace shared", "operator cert-manager",
    // "secrets A") fails with `message`; it is recorded all the same.
    void fail(std::string write, std::string message) {
        installer_commons::base::MutexLock lock(mutex_);
        failures_.insert_or_assign(std::move(write), std::move(message));
    }

    // Every write so far, as "namespace <name>", "operator <name>" or
    // "secrets <module name>".
    std::vector<std::string> writes() const {
        installer_commons::base::MutexLock lock(mutex_);
        return writes_;
    }

    Status ensure_namespace(const std::string& namespace_name, const Context&, std::stop_token) override {
        return record("namespace " + namespace_name);
    }
    Status apply_operator(const installer_commons::engine::catalog::Operator& op, const Context&,
                          std::stop_token) override {
        return record("operator " + op.name);
    }
    Status create_chart_secrets(const installer_commons::engine::catalog::BundleDeployer& entry, const Context&,
                                std::stop_token) override {
        return record("secrets " + entry.name);
    }

private:
    Status record(std::string write) {
        installer_commons::base::MutexLock lock(mutex_);
        auto failure = failures_.find(write);
        writes_.push_back(std::move(write));
        if (failure != failures_.end()) return installer_commons::base::fail(failure->second);
        return {};
    }

    mutable installer_commons::base::Mutex mutex_;
    std::map<std::string, std::string> failures_ INSTALLER_GUARDED_BY(mutex_);
    std::vector<std::string> writes_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_tests

#pragma once
// A Resolver for tests: every host gets the one scripted answer, and every
// host asked for is noted, so a check can be tested without the network and
// a test can prove a lookup did (or did not) happen.

#include <string>
#include <utility>
#include <vector>

#include "commons/base/mutex.h"
#include "commons/checks/resolver.h"

namespace installer_tests {

class FakeResolver final : public installer_commons::checks::Resolver {
public:
    using ResolveResult = installer_commons::checks::ResolveResult;

    explicit FakeResolver(ResolveResult answer = std::vector<std::string>{}) : answer_(std::move(answer)) {}

    void answer(ResolveResult answer) {
        installer_commons::base::MutexLock lock(mutex_);
        answer_ = std::move(answer);
    }

    ResolveResult resolve(const std::string& host) const override {
        installer_commons::base::MutexLock lock(mutex_);
        asked_.push_back(host);
        return answer_;
    }

    std::vector<std::string> asked() const {
        installer_commons::base::MutexLock lock(mutex_);
        return asked_;
    }

private:
    mutable installer_commons::base::Mutex mutex_;
    ResolveResult answer_ INSTALLER_GUARDED_BY(mutex_);
    mutable std::vector<std::string> asked_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_tests

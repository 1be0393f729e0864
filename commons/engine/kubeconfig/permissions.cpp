/*
 * Turns a fixed table of resources and verbs into Kubernetes access reviews and reduces the
 * answers to a single yes, no or error. The check starts one asynchronous request per verb, then
 * loops over the answers as they come in. Request callbacks and loop meet only in a shared,
 * mutex-guarded queue, and each answer carries the indices of its row and verb, so the order of
 * arrival does not matter. A counter per row tells when that row can be logged, and the number of
 * unfinished rows ends the loop.
 */
#include "commons/engine/kubeconfig/permissions.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <optional>

#include "commons/base/concurrency.h"
#include "commons/base/log.h"
#include "commons/base/mutex.h"

namespace installer_commons::engine::kubeconfig {
namespace {

namespace kube = platform::kube;

// Both indices refer to the table built in check_required_permissions, which stays unchanged while
// answers are read, so they remain valid in any order of arrival.
struct ReviewOutcome {
    std::size_t row;
    std::size_t verb;
    base::Result<kube::HttpResponse> answer;
};

// Answers arrive on the client's transfer thread; the checking thread takes
// them in arrival order and reads them, so that a large reply holds up only
// this check, not every transfer of the client. Shared, because answers of an abandoned check may
// still arrive after it returned.
class Inbox {
public:
    // The lock is released before the notification, so the woken reader does not run straight into
    // a mutex still held here.
    void push(ReviewOutcome outcome) {
        {
            base::MutexLock lock(mutex_);
            outcomes_.push_back(std::move(outcome));
        }
        arrived_.notify_one();
    }
    // Yields nullopt only when a stop is requested while the queue is empty. An answer already
    // queued is still handed out after a stop, because the wait returns the predicate's last
    // result.
    std::optional<ReviewOutcome> next(std::stop_token stop) {
        base::MutexLock lock(mutex_);
        // The client's own connect and inactivity limits end every request,
        // so this wait ends too.
        if (!arrived_.wait(lock, stop, [&]() INSTALLER_NO_THREAD_SAFETY_ANALYSIS { return !outcomes_.empty(); }))
            return std::nullopt;
        // Moved out first, since pop_front destroys the element.
        ReviewOutcome out = std::move(outcomes_.front());
        outcomes_.pop_front();
        return out;
    }

private:
    base::Mutex mutex_;
    // The _any variant is needed because the lock is a base::MutexLock, not a std::unique_lock,
    // and because its wait accepts a stop token.
    std::condition_variable_any arrived_;
    std::deque<ReviewOutcome> outcomes_ INSTALLER_GUARDED_BY(mutex_);
};

// pending counts the verbs of a row still unanswered; allowed_all starts true and a single denial
// turns it false for good.
struct RowProgress {
    std::size_t pending = 0;
    bool allowed_all = true;
};

}  // namespace

std::vector<ResourcePermission> required_permissions() {
    using P = ResourcePermission;
    const std::vector<std::string> read = {"get", "list", "watch"};
    const std::vector<std::string> write = {"get", "list", "create", "update", "watch"};
    const std::vector<std::string> manage = {"get", "list", "create", "update"};
    // Kubernetes lets an account hand out rights it does not hold itself only with bind (for
    // bindings) and escalate (for roles), so plain create and update would not be enough here.
    const std::vector<std::string> rbac = {"get", "list", "create", "update", "bind", "escalate"};
    return {
        P::core("nodes", read),
        P::core("namespaces", {"get", "list", "create", "watch"}),
        P::core("pods", read),
        P::core("services", write),
        P::core("configmaps", write),
        P::core("secrets", write),
        P::core("persistentvolumes", write),
        P::core("persistentvolumeclaims", write),
        P::core("serviceaccounts", manage),
        P::make("apps", "deployments", write),
        P::make("apps", "statefulsets", write),
        P::make("apps", "daemonsets", write),
        P::make("apps", "replicasets", write),
        P::make("rbac.authorization.k8s.io", "roles", rbac),
        P::make("rbac.authorization.k8s.io", "rolebindings", rbac),
        P::make("rbac.authorization.k8s.io", "clusterroles", rbac),
        P::make("rbac.authorization.k8s.io", "clusterrolebindings", rbac),
        P::make("storage.k8s.io", "storageclasses", manage),
        P::make("apiextensions.k8s.io", "customresourcedefinitions", manage),
        P::make("networking.k8s.io", "ingresses", manage),
        P::make("networking.k8s.io", "ingressclasses", manage),
        P::make("batch", "jobs", write),
        P::make("batch", "cronjobs", write),
        P::make("helm.cattle.io", "helmcharts", manage),
        P::make("helm.cattle.io", "helmchartconfigs", manage),
        P::make("minio.min.io", "tenants", manage),
        P::make("monitoring.coreos.com", "servicemonitors", manage),
        P::make("monitoring.coreos.com", "prometheuses", manage),
        P::make("monitoring.coreos.com", "alertmanagers", manage),
    };
}

base::Result<bool> check_required_permissions(const kube::Client& client, std::stop_token stop) {
    base::log::info(permissions_log_target, "  → Checking required permissions...");
    const std::vector<ResourcePermission> table = required_permissions();
    // Each callback holds its own reference, so the queue outlives an early return for as long as
    // a request may still push to it.
    auto inbox = std::make_shared<Inbox>();
    std::vector<RowProgress> rows(table.size());
    for (std::size_t row = 0; row < table.size(); ++row) {
        // Every row needs at least one verb: pending falls only when an answer arrives, so a row
        // with none would never finish and the loop below would keep waiting.
        rows[row].pending = table[row].verbs.size();
        for (std::size_t verb = 0; verb < table[row].verbs.size(); ++verb) {
            auto request = kube::self_subject_access_review_request(
                {table[row].api_group, table[row].resource, table[row].verbs[verb]});
            // The same token goes to the request and to the wait below, so one stop reaches both.
            request.stop = stop;
            client.start(std::move(request), [inbox, row, verb](base::Result<kube::HttpResponse> answer) {
                inbox->push({row, verb, std::move(answer)});
            });
        }
    }

    bool all_granted = true;
    std::size_t rows_left = table.size();
    // For nodes, with get, list and watch, pending goes 3, 2, 1, 0; the third answer logs the row
    // and lowers rows_left.
    while (rows_left > 0) {
        auto outcome = inbox->next(stop);
        // Cancellation is an error and not false, so a caller can tell it from missing
        // permissions.
        if (!outcome) return base::fail("The permission check was cancelled");
        const ResourcePermission& permission = table[outcome->row];
        RowProgress& progress = rows[outcome->row];
        auto allowed = kube::access_review_allowed(outcome->answer);
        if (!allowed) {
            const base::Error& error = allowed.error();
            base::log::debug(permissions_log_target, "  Could not check permission for {}/{} ({}): {}",
                             permission.api_group.empty() ? "core" : permission.api_group, permission.resource,
                             permission.verbs[outcome->verb], error.message());
            base::log::warn(permissions_log_target, "  Failed to check permissions for {}/{}: {}", permission.api_group,
                            permission.resource, error.message());
            return std::unexpected(std::move(allowed.error()));
        }
        // A denial, unlike a failed review, does not end the check: the remaining rows are still
        // awaited, so the log names every row that lacks something.
        if (!*allowed) progress.allowed_all = false;
        if (--progress.pending > 0) continue;
        --rows_left;
        if (progress.allowed_all) {
            base::log::info(permissions_log_target, "  ✓ {}/{}: Permissions granted", permission.api_group,
                            permission.resource);
        } else {
            all_granted = false;
            base::log::error(permissions_log_target, "  ✗ {}/{}: Missing permissions", permission.api_group,
                             permission.resource);
        }
    }
    return all_granted;
}

}  // namespace installer_commons::engine::kubeconfig

#pragma once
// Before an HTTP-01 issuer is accepted, plain HTTP for the deployment's
// domain on port 80 has to reach the cluster's machines. The check answers by
// name resolution when the domain resolves to a node's address; otherwise
// every node serves a random token on port 80 for a short while (a shell loop
// started over SSH) and a GET of the domain must return a body holding it.
// The caller's thread runs the check; the listeners run as tasks of the pool.

#include "commons/base/concurrency.h"
#include "commons/checks/resolver.h"
#include "commons/config/infrastructure.h"
#include "commons/config/settings.h"
#include "commons/remote/ssh/host_key_policy.h"

#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::checks {

// Success, or the failure's one short text.
using Http01Outcome = std::expected<void, std::string>;

// The check's fixed values; tests shorten them so that failing paths end fast.
struct Http01Timings {
    // The remote loop's own `timeout` and the local limit on waiting for the
    // remote command to end: one value, in whole seconds on the command line.
    std::chrono::seconds listener_lifetime{15};
    // Between starting the listeners and the first request.
    std::chrono::milliseconds settle_pause{500};
    int attempts = 15;
    // One request, from connecting until the whole body has arrived.
    std::chrono::milliseconds request_timeout{2000};
    // After every failed attempt, the last one included.
    std::chrono::milliseconds retry_pause{1000};
    std::chrono::seconds ssh_connect_timeout{10};
    std::chrono::seconds ssh_inactivity_timeout{30};
};

// A response as the probe sees it: the body decoded to UTF-8 text; the status
// is never examined but kept for the log of a caller that wants it.
struct Http01Response {
    long status = 0;
    std::string body;
};

// Where a GET failed: before a response arrived, or while its body was read.
struct Http01GetFailure {
    enum class Stage { request, body };
    Stage stage = Stage::request;
    std::string text;
};

// One GET with a fresh client and the time limit.
class HttpGetter {
public:
    virtual ~HttpGetter() = default;
    virtual std::expected<Http01Response, Http01GetFailure> get(const std::string& url,
                                                                std::chrono::milliseconds limit) const = 0;
};

// The GET of http01_get, by libcurl.
class CurlHttpGetter final : public HttpGetter {
public:
    std::expected<Http01Response, Http01GetFailure> get(const std::string& url,
                                                        std::chrono::milliseconds limit) const override;
};

// Starts one node's token listener as a task and hands back its handle.
class Http01ListenerStarter {
public:
    virtual ~Http01ListenerStarter() = default;
    virtual base::TaskHandle<Http01Outcome> start(const config::SshConfig& ssh,
                                                  const config::KubernetesProvisioningNodeConfig& node,
                                                  const std::string& token) const = 0;
};

// The seams of the check. Null members take the real thing.
struct Http01Environment {
    // Every listener verifies the node's host key against this file, trusting
    // a first contact, as every other SSH connection of the system does.
    remote::ssh::HostKeyPolicy host_key_policy;
    Http01Timings timings;
    // Runs the listener tasks; the process-wide pool when null.
    base::ThreadPool* pool = nullptr;
    // Asked for the domain; SystemResolver when null.
    std::shared_ptr<const Resolver> resolver;
    // CurlHttpGetter when null.
    std::shared_ptr<const HttpGetter> http_getter;
    // serve_http01_token on the pool when null.
    std::shared_ptr<const Http01ListenerStarter> listener_starter;
};

// The probe's GET: a fresh client per call, the limit on the whole exchange,
// the body decoded by its byte-order mark, else the Content-Type's charset,
// else as UTF-8. Proxy settings come from the environment.
std::expected<Http01Response, Http01GetFailure> http01_get(const std::string& url, std::chrono::milliseconds limit);

// The nodes of a check: control-plane nodes in their order, then workers.
using Http01Nodes = std::vector<const config::KubernetesProvisioningNodeConfig*>;

// Runs the whole check on the calling thread and answers success or one of
// "DNS resolution failed: Failed to resolve domain name" and
// "HTTP reachability check failed: Failed to reach domain"; everything else
// it has to say goes to the log. Listener tasks are cancelled and awaited in
// start order before it returns, whatever the outcome.
Http01Outcome run_http01_check_blocking(const Http01Nodes& nodes, const config::SshConfig& ssh, std::string_view domain,
                                        const Http01Environment& environment);

// One node's listener: logs in over SSH and runs the listener command until
// it ends, its lifetime passes or stop is requested. The SSH connection is
// closed on every path. The result is informational; the probe discards it.
Http01Outcome serve_http01_token(const config::SshConfig& ssh, const config::KubernetesProvisioningNodeConfig& node,
                                 const std::string& token, const remote::ssh::HostKeyPolicy& host_key_policy,
                                 const Http01Timings& timings, std::stop_token stop = {});

// The remote command serving the token on port 80 for the lifetime. Refused
// unless the token is made of lowercase hexadecimal digits and hyphens only
// and the lifetime is positive: both are pasted into a shell command as they
// are.
std::expected<std::string, std::string> http01_listener_command(std::string_view token, std::chrono::seconds lifetime);

}  // namespace installer_commons::checks

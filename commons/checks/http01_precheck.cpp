/*
 * Decides whether a domain leads to the cluster's nodes over plain HTTP. The domain is resolved
 * first, and a match with a node's address or name settles the matter. Otherwise one listener per
 * node is started over SSH, each serving the same random token, and the domain is fetched until
 * the token comes back or the attempts run out. Listeners are stopped and awaited before the probe
 * returns. The final caller sees one of two fixed failure texts; the details go to the log.
 */
#include "commons/checks/http01_precheck.h"

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/uuid.h"
#include "commons/platform/http/body_text.h"
#include "commons/remote/ssh/ssh_manager.h"
#include "commons/remote/ssh_identity_from_config.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <thread>

namespace installer_commons::checks {

using config::KubernetesProvisioningNodeConfig;
using config::SshConfig;
namespace {

namespace ssh = remote::ssh;

constexpr std::string_view log_target = "installer_commons::config::cert_manager_input";
// These two sentences are the only failures run_http01_check_blocking() returns, and they end up
// in the operator's report word for word.
constexpr std::string_view dns_failure = "DNS resolution failed: Failed to resolve domain name";
constexpr std::string_view reach_failure = "HTTP reachability check failed: Failed to reach domain";
// A body is kept whole for the substring test; more than this from a port-80
// answer is no token response, and keeping it all could exhaust memory.
constexpr std::size_t max_body_bytes = 1 << 20;

// ---- HTTP -----------------------------------------------------------------

struct Transfer {
    // Raw bytes as received; the text is decoded only once the transfer has succeeded.
    std::string body;
    // Tells a failure before the answer's headers were complete from one while reading the body.
    bool headers_done = false;
    // Marks an abort made by on_body(), which libcurl itself reports only as a write error.
    bool too_large = false;
};

// libcurl passes one complete header line per call, without a closing NUL, hence the explicit
// length. With "HTTP/1.1 100 Continue", a blank line and then "HTTP/1.1 200 OK", the flag goes
// true and back to false, so a failure after that still counts as a request failure.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    std::string_view line(data, size * count);
    // The blank line ends a header block; an interim 1xx block is followed by another.
    if (line == "\r\n" || line == "\n") transfer->headers_done = true;
    else if (line.starts_with("HTTP/")) transfer->headers_done = false;
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* userdata) {
    auto* transfer = static_cast<Transfer*>(userdata);
    // Body bytes prove that the headers are over, whatever on_header() saw.
    transfer->headers_done = true;
    // Tested before appending, so the buffer never passes the limit. With 1,000,000 bytes held, a
    // chunk of 48,576 fills it to exactly 1,048,576 and is kept; one byte more ends the transfer.
    if (transfer->body.size() + size * count > max_body_bytes) {
        transfer->too_large = true;
        return 0;  // ends the transfer with a write error
    }
    transfer->body.append(data, size * count);
    return size * count;
}

}  // namespace

// Blocks for at most the limit, which is raised to 1 ms if it is lower. A 404 or 500 is a response
// and not a failure, since libcurl is not told to fail on status codes. Redirects are not
// followed, as that is its default.
std::expected<Http01Response, Http01GetFailure> http01_get(const std::string& url, std::chrono::milliseconds limit) {
    std::unique_ptr<CURL, decltype(&::curl_easy_cleanup)> curl(::curl_easy_init(), &::curl_easy_cleanup);
    if (!curl)
        return std::unexpected(Http01GetFailure{Http01GetFailure::Stage::request, "cannot create an HTTP client"});
    Transfer transfer;
    // Starts empty so that the code below can tell when libcurl wrote no detail.
    char error_text[CURL_ERROR_SIZE] = {};
    ::curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    ::curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
    ::curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    // libcurl reads 0 as "no limit"; every request here has one.
    ::curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(limit.count(), 1)));
    ::curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, error_text);
    ::curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
    ::curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &transfer);
    ::curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_body);
    ::curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &transfer);
    CURLcode rc = ::curl_easy_perform(curl.get());
    if (rc != CURLE_OK) {
        // The size limit comes first because libcurl's text would speak only of a write error.
        // Next comes the detailed message, and the general text for the code is the last resort.
        std::string text = transfer.too_large      ? fmt::format("response body larger than {} bytes", max_body_bytes)
                           : error_text[0] != '\0' ? std::string(error_text)
                                                   : std::string(::curl_easy_strerror(rc));
        auto stage = transfer.headers_done ? Http01GetFailure::Stage::body : Http01GetFailure::Stage::request;
        return std::unexpected(Http01GetFailure{stage, std::move(text)});
    }
    Http01Response response;
    ::curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
    // Stays null when the server sent no content type. The string belongs to the curl handle, so
    // it is used before the handle is released.
    const char* content_type = nullptr;
    ::curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &content_type);
    response.body = platform::http::decode_text_body(transfer.body, content_type != nullptr ? content_type : "");
    return response;
}

std::expected<Http01Response, Http01GetFailure> CurlHttpGetter::get(const std::string& url,
                                                                    std::chrono::milliseconds limit) const {
    return http01_get(url, limit);
}

namespace {

// ---- probe ----------------------------------------------------------------

// Cancels and awaits every listener in start order when it goes, whichever
// way the probe ends.
class ListenerTasks {
public:
    ListenerTasks() = default;
    ListenerTasks(const ListenerTasks&) = delete;
    ListenerTasks& operator=(const ListenerTasks&) = delete;
    // Covers the exits by exception, such as a later listener failing to start while earlier ones
    // run. After an explicit stop_all() the list is empty and this does nothing.
    ~ListenerTasks() { stop_all(); }

    void add(base::TaskHandle<Http01Outcome> task) { tasks_.push_back(std::move(task)); }

    // Each task is asked to stop and awaited before the next is asked. Handles without a task are
    // skipped, since there is nothing to wait for.
    void stop_all() {
        for (auto& task : tasks_) {
            if (!task.valid()) continue;
            task.request_stop();
            // Each wait point of a listener watches its stop token, so this
            // ends within a poll slice of the request.
            task.wait(base::Deadline::never());
            // get() rethrows what the task threw. It must not leave this function, which also runs
            // in the destructor, where an escaping exception ends the program.
            try {
                (void)task.get();
            } catch (...) {
                // A listener's outcome, even a thrown one, is of no interest.
            }
        }
        tasks_.clear();
    }

private:
    std::vector<base::TaskHandle<Http01Outcome>> tasks_;
};

// Succeeds only when the token is read back through the domain, which shows that the request
// reached one of the listeners. Listener outcomes are not consulted: a node that could not be
// started shows up only as a missing token.
Http01Outcome probe(const Http01Nodes& nodes, const SshConfig& ssh_config, std::string_view domain,
                    const Http01Environment& environment) {
    if (nodes.empty()) return std::unexpected(std::string("HTTP-01 validation: node list is empty"));
    const Http01Timings& timings = environment.timings;
    // One token serves all nodes, as any of them may answer for the domain. Its 36 lowercase hex
    // digits and hyphens are within what http01_listener_command() accepts.
    std::string token = base::Uuid::new_v4().to_string();

    // Declared before the first start, so that leaving the loop by an exception still stops what
    // is running.
    ListenerTasks listeners;
    for (const auto* node : nodes) {
        if (environment.listener_starter) {
            listeners.add(environment.listener_starter->start(ssh_config, *node, token));
            continue;
        }
        base::ThreadPool& pool = environment.pool != nullptr ? *environment.pool : base::ThreadPool::shared();
        // The settings, node, token and policy are captured by value, so the task holds no
        // reference to the caller's objects while it waits in the pool or runs.
        listeners.add(pool.submit(
            [ssh_config, node = *node, token, policy = environment.host_key_policy, timings](std::stop_token stop) {
                return serve_http01_token(ssh_config, node, token, policy, timings, std::move(stop));
            }));
    }

    std::string url = fmt::format("http://{}:80/", domain);
    // The listeners log in and open their port in the background; without this pause the first
    // attempts would likely be spent before any of them listens.
    std::this_thread::sleep_for(timings.settle_pause);
    base::log::info(log_target, "HTTP-01 validation: sending GET {}", url);

    // Kept in a named variable because `getter` may refer to it for the whole loop.
    const CurlHttpGetter curl;
    const HttpGetter& getter = environment.http_getter ? *environment.http_getter : curl;
    bool passed = false;
    std::string last_failure;
    // Only the latest failure is kept for the result. Attempts are logged from 0, so with three of
    // them the last is "attempt 2". With a count of 0 no request is made and the probe fails with
    // an empty text.
    for (int attempt = 0; attempt < timings.attempts; ++attempt) {
        auto response = getter.get(url, timings.request_timeout);
        if (!response) {
            const auto& failure = response.error();
            if (failure.stage == Http01GetFailure::Stage::request) {
                base::log::warn(log_target, "HTTP-01 validation: GET {} failed on attempt {}: {}", url, attempt,
                                failure.text);
                last_failure = fmt::format("Failed to make GET request to {}: {}", url, failure.text);
            } else {
                base::log::warn(log_target, "HTTP-01 validation: failed to read body on attempt {}: {}", attempt,
                                failure.text);
                last_failure = fmt::format("Failed to read body on attempt: {}", failure.text);
            }
        } else if (response->body.find(token) != std::string::npos) {
            // The token may stand anywhere in the body, and the status code is not looked at.
            passed = true;
            break;
        } else {
            // Whatever answered on port 80 chose this text: escaped and cut
            // before it enters a record or the failure text.
            std::string body = base::sanitize_for_message(response->body);
            base::log::warn(log_target, "HTTP-01 validation: token mismatch on attempt {} (body: {}), retrying...",
                            attempt, body);
            last_failure = fmt::format("Failed to validated token: expected {}, got {}", token, body);
        }
        // Runs after each failed attempt, the last one included; a match leaves the loop before
        // it.
        std::this_thread::sleep_for(timings.retry_pause);
    }

    // Done here and not left to the destructor, so that the listeners have ended before success is
    // logged.
    listeners.stop_all();
    if (!passed) return std::unexpected(last_failure);
    base::log::info(log_target, "HTTP-01 validation: HTTP reachability check passed.");
    return {};
}

}  // namespace

// Builds a shell line for the node. For the token "ab-1" and 60 seconds it starts with "timeout 60
// bash -c", announces a Content-Length of 4 and sends "ab-1" as the body.
std::expected<std::string, std::string> http01_listener_command(std::string_view token, std::chrono::seconds lifetime) {
    // The token is placed unescaped inside two levels of quotes and a printf format. This set has
    // no quote, dollar sign, backslash or percent sign, any of which could change the command.
    // Uppercase hex is refused too.
    bool token_ok = !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
    });
    if (!token_ok) return std::unexpected(std::string("the token holds characters other than a-f, 0-9 and '-'"));
    // A duration of 0 would switch the `timeout` command off and leave the loop running on the
    // node.
    if (lifetime.count() <= 0) return std::unexpected(std::string("the listener lifetime must be positive"));
    std::string command = "timeout ";
    command += std::to_string(lifetime.count());
    command += " bash -c 'while true; do printf ";
    command += '"';
    // The doubled backslashes put a literal \r\n into the command; the printf on the node turns it
    // into line ends.
    command += "HTTP/1.1 200 OK\\r\\nContent-Type: text/plain\\r\\nContent-Length: ";
    command += std::to_string(token.size());
    command += "\\r\\nConnection: close\\r\\n\\r\\n";
    command += token;
    command += '"';
    // Each nc ends after one connection, so the loop starts another for the next attempt.
    // Listening on port 80 normally needs root, hence sudo.
    command += " | sudo nc -l -p 80 -q 1; done'";
    return command;
}

// Runs one node's listener and blocks until the remote command ends, the lifetime passes or a stop
// is requested. The command is built first, so a bad token or lifetime is refused before any
// connection is made.
Http01Outcome serve_http01_token(const SshConfig& ssh_config, const KubernetesProvisioningNodeConfig& node,
                                 const std::string& token, const ssh::HostKeyPolicy& host_key_policy,
                                 const Http01Timings& timings, std::stop_token stop) {
    const std::string& host = node.hostname;
    auto command = http01_listener_command(token, timings.listener_lifetime);
    if (!command)
        return std::unexpected(fmt::format("nc listener: refused to start on '{}': {}", host, command.error()));
    base::log::info(log_target, "HTTP-01 validation: starting nc listener on {} with token '{}'", host, token);
    // The task may have waited in the pool until the probe was over; then no connection is opened.
    if (stop.stop_requested()) return std::unexpected(fmt::format("nc listener on '{}' cancelled", host));

    ssh::SshManager manager(remote::ssh_identity_from_config(ssh_config), host_key_policy,
                            ssh::SshLimits{timings.ssh_connect_timeout, timings.ssh_inactivity_timeout});
    std::uint16_t port = node.ssh_port.value_or(22);
    auto key = manager.private_key();
    if (!key) {
        return std::unexpected(
            fmt::format("nc listener: failed to connect to '{}': {}", host, ssh::to_string(key.error())));
    }
    // The connection lives in this scope: every way out closes it.
    auto connection = manager.connect(ssh_config.user, host, port, **key, stop);
    if (!connection) {
        return std::unexpected(
            fmt::format("nc listener: failed to connect to '{}': {}", host, ssh::to_string(connection.error())));
    }
    auto channel = connection->start_command(*command, stop);
    if (!channel) {
        return std::unexpected(
            fmt::format("nc listener: failed to start on '{}': {}", host, ssh::to_string(channel.error())));
    }

    // The collection ends at the lifetime or at the caller's stop, whichever
    // comes first; a timer turns the lifetime into a stop request.
    std::stop_source collection_stop;
    // If the stop was already requested, the callback runs at once in this constructor, so a stop
    // that came while the command was starting is not lost.
    std::stop_callback relay(stop, [&collection_stop] { collection_stop.request_stop(); });
    std::atomic<bool> timed_out{false};
    // A true result means that the full lifetime was slept; a stopped timer does nothing. The flag
    // is set before the stop request, so a collection ended by the timer finds it set.
    std::jthread timer([&](std::stop_token timer_stop) {
        if (base::sleep_for(timings.listener_lifetime, timer_stop)) {
            timed_out = true;
            collection_stop.request_stop();
        }
    });
    auto output = ssh::collect_exec_output(std::move(*channel), connection->label(), collection_stop.get_token());
    // Wakes the timer early when the collection ended on its own, instead of sitting out the
    // lifetime. After the join no other thread writes `timed_out`.
    timer.request_stop();
    timer.join();

    if (output) return {};
    // The caller's stop is tested before the timeout, so when both happened the outcome is
    // "cancelled" and no error is logged.
    if (stop.stop_requested()) return std::unexpected(fmt::format("nc listener on '{}' cancelled", host));
    if (timed_out) {
        // Dropping the channel closes it; the remote loop ends at its own timeout.
        base::log::error(log_target, "nc listener on '{}' timed out after {}s", host,
                         timings.listener_lifetime.count());
        return std::unexpected(
            fmt::format("nc listener on '{}' timed out after {} seconds", host, timings.listener_lifetime.count()));
    }
    std::string failure = fmt::format("nc listener on '{}' failed: {}", host, ssh::to_string(output.error()));
    base::log::error(log_target, "{}", failure);
    return std::unexpected(failure);
}

// The DNS comparison goes first because it needs no login to the nodes and can make the probe
// unnecessary. The node pointers must not be null and must stay valid until the return.
Http01Outcome run_http01_check_blocking(const Http01Nodes& nodes, const SshConfig& ssh_config, std::string_view domain,
                                        const Http01Environment& environment) {
    base::log::info(log_target, "HTTP-01 validation: resolving domain '{}'...", domain);
    const std::string host(domain);
    auto resolved = environment.resolver ? environment.resolver->resolve(host) : SystemResolver().resolve(host);
    if (!resolved) {
        base::log::warn(log_target, "HTTP-01 validation: DNS check failed: {}", resolved.error());
        return std::unexpected(std::string(dns_failure));
    }
    // The comparison is by exact text. A node listed under a name matches only if that name is the
    // domain itself; its own address is not looked up, and such a node is left to the probe.
    std::set<std::string, std::less<>> addresses(resolved->begin(), resolved->end());
    for (const auto* node : nodes) {
        if (addresses.contains(node->hostname) || node->hostname == domain) {
            base::log::info(log_target, "HTTP-01 validation: DNS check passed — '{}' resolves to a node address.",
                            domain);
            return {};
        }
    }
    base::log::info(log_target,
                    "HTTP-01 validation: '{}' resolves to none of the node addresses —              falling back to "
                    "the reachability probe.",
                    domain);
    auto probed = probe(nodes, ssh_config, domain, environment);
    if (!probed) {
        // The probe's reason can hold the token and text from whatever answered, so it goes to the
        // log and the caller gets the fixed sentence.
        base::log::warn(log_target, "HTTP-01 validation: HTTP reachability check failed: {}", probed.error());
        return std::unexpected(std::string(reach_failure));
    }
    return {};
}

}  // namespace installer_commons::checks

#pragma once
// A small client of the Kubernetes REST API over libcurl: one transfer engine
// per client (a curl multi handle driven by the client's own thread, with one
// small pool of kept-alive connections), so that many requests are in flight
// at once, multiplexed over one HTTP/2 connection where the server offers it
// and taking turns on the pool's connections where it speaks only HTTP/1.1,
// while each caller waits only for its own answer. A client is meant to be
// made once per cluster and shared by everything that talks to that cluster.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/secret_text.h"
#include "commons/platform/http/request_limits.h"
#include "commons/platform/kube/kubeconfig.h"

namespace installer_commons::platform::kube {

// Client certificate and key in PEM form, already read from their files.
struct ClientIdentity {
    std::string certificate_pem;
    base::SecretText key_pem;
};

// Everything a client needs to reach one API server.
struct ClientConfig {
    std::string cluster_url;  // "https://host:6443", maybe with a path prefix
    std::string default_namespace = "default";
    std::optional<std::string> certificate_authority_pem;
    bool accept_invalid_certificates = false;
    bool disable_compression = false;
    std::optional<base::SecretText> bearer_token;
    std::optional<std::string> basic_username;
    std::optional<base::SecretText> basic_password;
    std::optional<ClientIdentity> identity;
    // Empty: connect directly, whatever the environment says.
    std::optional<std::string> proxy_url;
    std::optional<std::string> tls_server_name;
    std::optional<std::string> impersonate_user;
    std::vector<std::string> impersonate_groups;
    // Set when the credentials need something this client cannot do (an exec
    // plugin, an auth provider): create() then fails with this text.
    std::optional<std::string> unsupported_authentication;
    std::chrono::milliseconds connect_timeout{30'000};
    // Inactivity limits: a transfer with no byte moving for this long fails.
    std::chrono::milliseconds read_timeout{295'000};
    std::chrono::milliseconds write_timeout{295'000};
    // The whole request, however its bytes trickle: a server sending a byte
    // now and then never trips the inactivity limits, and without this would
    // hold a request until its reply reached the size bound, weeks later. It
    // leaves a request all the time the connect and read limits allow.
    std::chrono::milliseconds request_timeout{330'000};
};

// Options of kubeconfig_client_config beyond the file.
struct KubeconfigOptions {
    std::optional<std::string> context{};  // absent: the file's current-context
    // The proxy environment (HTTPS_PROXY, then https_proxy), read by the
    // caller so that the choice stays testable.
    std::optional<std::string> https_proxy_environment{};
};

// The client configuration of a context by kubectl's rules: the context's
// cluster and user, certificate authority and client certificate as files or
// data, bearer token or token file, basic credentials, impersonation, proxy
// (the cluster's proxy-url, else the environment's), tls-server-name,
// insecure-skip-tls-verify. A user that authenticates only through an exec
// plugin or an auth provider cannot be served and fails with a message that
// says so.
base::Result<ClientConfig> kubeconfig_client_config(const Kubeconfig& config, const KubeconfigOptions& options);

struct HttpResponse {
    long status = 0;
    std::string body;
    // Reading the body counts against the request's time limit and stop
    // (parse_json_reply in json_reply.h).
    http::RequestLimits limits{};
};

struct HttpRequest {
    std::string method;  // "GET", "POST", "PATCH"
    std::string path;    // "/version", "/apis/…"; the query included
    std::string content_type;
    std::string body;
    // A stop request ends the transfer at once with an error.
    std::stop_token stop{};
    // Sending the request twice does no more than sending it once. GET,
    // HEAD, OPTIONS, PUT and DELETE are so by their definition whatever this
    // says; a POST or PATCH only when its maker knows it (an access review
    // changes nothing, a server-side apply of the same object is the same
    // apply). A request that went out on a kept-alive connection which then
    // ended before any answer came is sent again on a new one; but the
    // server may have ended it after doing the work, so a request that is not
    // idempotent always opens a connection of its own and is never resent.
    bool idempotent = false;
};

// Replies larger than this end the transfer with an error.
inline constexpr std::size_t max_response_bytes = 16 * 1024 * 1024;
// Connections one client keeps open at most. Over HTTP/2 one carries a whole
// burst; a server that speaks only HTTP/1.1 answers one request at a time
// per connection, and the requests beyond these wait for one of them to be
// free rather than each costing the server a TLS handshake.
inline constexpr std::size_t max_connections_per_client = 8;

struct ServerVersion {
    std::string major;
    std::string minor;
    std::string git_version;
};

class Client {
public:
    // Checks the configuration (URL, header-safe token, loadable PEM data)
    // and starts the transfer thread. Sends nothing.
    static base::Result<Client> create(ClientConfig config);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    // Stops the transfer thread; requests still in flight end with an error
    // and their answers are not awaited.
    ~Client();

    const std::string& default_namespace() const;
    const std::string& cluster_url() const;

    using Completion = std::move_only_function<void(base::Result<HttpResponse>)>;
    // Starts a request; `done` runs on the transfer thread once with the
    // answer (any status) or a transport error. Keep `done` short.
    void start(HttpRequest request, Completion done) const;
    // Sends a request and waits for its answer; a status of 400 or above is
    // an error with the API's message.
    base::Result<HttpResponse> send(HttpRequest request) const;

    // GET /version.
    base::Result<ServerVersion> server_version(std::stop_token stop = {}) const;
    // Server-side apply of one object (YAML or JSON text) at its resource
    // path ("/api/v1/namespaces/x"), with the field manager, forced or not.
    base::Result<std::string> apply(std::string_view resource_path, std::string_view manifest,
                                    std::string_view field_manager, bool force, std::stop_token stop = {}) const;

private:
    struct Engine;
    explicit Client(std::unique_ptr<Engine> engine);
    std::unique_ptr<Engine> engine_;
};

// Turns an answer into the body of a success, or the error of a failure
// with the API's Status message.
base::Result<std::string> success_body(const base::Result<HttpResponse>& answer);

// A self-subject access review: may the client's account do `verb` on
// `resource` of `group` in all namespaces? Answers the status's `allowed`
// (false when the answer carries no status).
struct ResourceAttributes {
    std::string group;
    std::string resource;
    std::string verb;
};
HttpRequest self_subject_access_review_request(const ResourceAttributes& attributes);
base::Result<bool> access_review_allowed(const base::Result<HttpResponse>& answer);

}  // namespace installer_commons::platform::kube

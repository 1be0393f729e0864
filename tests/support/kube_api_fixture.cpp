/*
 * Serves a small part of the Kubernetes API over TLS on a chosen address and keeps a record of
 * what clients asked. Starting a fixture makes a certificate authority and a server certificate,
 * then gives the HTTP server a callback into the shared Impl. Each request is matched to a user,
 * answered from the options and the discovery tables, and recorded under a mutex for the test to
 * read. Client certificates and kubeconfigs are signed on demand by the same authority, which is
 * how the handshake recognises them. The helpers at the end run the real kubectl.
 */
#include "tests/support/kube_api_fixture.h"

#include "tests/support/test_certificates.h"

#include "commons/base/process.h"
#include "tests/support/api_stand_in.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

namespace installer_tests {
namespace {

namespace base = installer_commons::base;

base::Status write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A file that did not open and a write that failed both leave the stream false, so this one
    // check covers both.
    if (!out) return base::fail("cannot write " + path.string());
    return {};
}

// Kubernetes clients read a failure from a Status object in the body, so `code` has to repeat the
// HTTP status the caller sends with it.
std::string status_json(int code, const std::string& reason, const std::string& message) {
    return nlohmann::json{{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
                          {"status", "Failure"}, {"message", message}, {"reason", reason},
                          {"code", code}}
        .dump();
}

// The API groups and resources of the discovery documents: those the
// installation's permission check names, and the review it posts.
struct DiscoveredResource {
    // The plural form, as it stands in URL paths and in the `resource` attribute of an access
    // review.
    const char* name;
    const char* kind;
    // Tells kubectl whether a namespace belongs in the resource's path.
    bool namespaced;
};

struct DiscoveredGroup {
    const char* group;  // empty for the core group
    const char* version;
    std::vector<DiscoveredResource> resources;
};

// Built on first use and only read afterwards, so requests handled at the same time can share it
// without a lock. kubectl resolves resource names through this list, so a resource it is to
// recognise needs an entry here.
const std::vector<DiscoveredGroup>& discovered_groups() {
    static const std::vector<DiscoveredGroup> groups = {
        {"",
         "v1",
         {{"nodes", "Node", false},
          {"namespaces", "Namespace", false},
          {"pods", "Pod", true},
          {"services", "Service", true},
          {"configmaps", "ConfigMap", true},
          {"secrets", "Secret", true},
          {"persistentvolumes", "PersistentVolume", false},
          {"persistentvolumeclaims", "PersistentVolumeClaim", true},
          {"serviceaccounts", "ServiceAccount", true}}},
        {"apps",
         "v1",
         {{"deployments", "Deployment", true},
          {"statefulsets", "StatefulSet", true},
          {"daemonsets", "DaemonSet", true},
          {"replicasets", "ReplicaSet", true}}},
        {"rbac.authorization.k8s.io",
         "v1",
         {{"roles", "Role", true},
          {"rolebindings", "RoleBinding", true},
          {"clusterroles", "ClusterRole", false},
          {"clusterrolebindings", "ClusterRoleBinding", false}}},
        {"authorization.k8s.io", "v1", {{"selfsubjectaccessreviews", "SelfSubjectAccessReview", false}}},
        {"storage.k8s.io", "v1", {{"storageclasses", "StorageClass", false}}},
        {"apiextensions.k8s.io", "v1", {{"customresourcedefinitions", "CustomResourceDefinition", false}}},
        {"networking.k8s.io", "v1", {{"ingresses", "Ingress", true}, {"ingressclasses", "IngressClass", false}}},
        {"batch", "v1", {{"jobs", "Job", true}, {"cronjobs", "CronJob", true}}},
        {"helm.cattle.io", "v1", {{"helmcharts", "HelmChart", true}, {"helmchartconfigs", "HelmChartConfig", true}}},
        {"minio.min.io", "v2", {{"tenants", "Tenant", true}}},
        {"monitoring.coreos.com",
         "v1",
         {{"servicemonitors", "ServiceMonitor", true},
          {"prometheuses", "Prometheus", true},
          {"alertmanagers", "Alertmanager", true}}},
    };
    return groups;
}

// The core group has no name and gives just "v1"; a named one gives "apps/v1". The same text
// serves as `groupVersion` and as the tail of the discovery path.
std::string group_version(const DiscoveredGroup& group) {
    return *group.group ? std::string(group.group) + "/" + group.version : std::string(group.version);
}

nlohmann::json resource_list(const DiscoveredGroup& group) {
    nlohmann::json resources = nlohmann::json::array();
    for (const auto& resource : group.resources) {
        // The name is a plain char pointer, so it is wrapped in a string_view to compare text
        // rather than addresses. A review can only be created; the other resources offer the usual
        // seven verbs.
        nlohmann::json verbs = std::string_view(resource.name) == "selfsubjectaccessreviews"
                                   ? nlohmann::json{"create"}
                                   : nlohmann::json{"create", "delete", "get", "list", "patch", "update", "watch"};
        resources.push_back({{"name", resource.name},
                             {"singularName", ""},
                             {"namespaced", resource.namespaced},
                             {"kind", resource.kind},
                             {"verbs", std::move(verbs)}});
    }
    return {{"kind", "APIResourceList"},
            {"apiVersion", "v1"},
            {"groupVersion", group_version(group)},
            {"resources", std::move(resources)}};
}

// GET /api, /apis, /api/v1 and /apis/<group>/<version>, as kubectl reads
// them before it names a resource; nothing for any other path.
std::optional<nlohmann::json> discovery_document(const std::string& path, const std::string& server_address) {
    const auto& groups = discovered_groups();
    if (path == "/api")
        return nlohmann::json{
            {"kind", "APIVersions"},
            {"versions", {"v1"}},
            {"serverAddressByClientCIDRs", {{{"clientCIDR", "0.0.0.0/0"}, {"serverAddress", server_address}}}}};
    if (path == "/apis") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& group : groups) {
            // /apis lists named groups only; clients find the core group through /api.
            if (!*group.group) continue;
            nlohmann::json version = {{"groupVersion", group_version(group)}, {"version", group.version}};
            list.push_back({{"name", group.group}, {"versions", {version}}, {"preferredVersion", version}});
        }
        return nlohmann::json{{"kind", "APIGroupList"}, {"apiVersion", "v1"}, {"groups", std::move(list)}};
    }
    // The path must match in full: the core group answers to "/api/v1" and the apps group to
    // "/apis/apps/v1", while a longer path such as "/api/v1/nodes" matches nothing.
    for (const auto& group : groups) {
        const std::string prefix = *group.group ? "/apis/" : "/api/";
        if (path == prefix + group_version(group)) return resource_list(group);
    }
    return std::nullopt;
}

}  // namespace

struct KubeApiFixture::Impl {
    KubeApiOptions options;
    base::TempDir dir;
    // These start out null but already carry the OpenSSL function that frees them; start() moves
    // the real keys and certificates in.
    KeyPtr ca_key{nullptr, &::EVP_PKEY_free};
    CertPtr ca_cert{nullptr, &::X509_free};
    KeyPtr server_key{nullptr, &::EVP_PKEY_free};
    CertPtr server_cert{nullptr, &::X509_free};
    std::unique_ptr<ApiStandIn> server;
    std::string server_address;

    // Guards `requests` and `hung_up`, which requests change as they are answered. `options` needs
    // no lock, being filled before the server starts and only read from then on.
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    // Calls from `options.hang_up_once` that have had their one hang-up.
    std::set<std::string> hung_up;

    explicit Impl(base::TempDir folder) : dir(std::move(folder)) {}

    // The user the request is made as: a known bearer token or a client
    // certificate the handshake verified.
    std::string authenticate(const ApiRequest& request) const {
        // A bearer header decides alone: an unknown token gives no user even when the connection
        // also has a verified certificate. "Bearer " is seven characters, so "Bearer good-token"
        // is looked up as "good-token". An empty result makes serve() answer 401.
        if (request.authorization.rfind("Bearer ", 0) == 0) {
            auto found = options.tokens.find(request.authorization.substr(7));
            return found == options.tokens.end() ? "" : found->second;
        }
        return request.verified_peer;
    }

    ApiReply answer(const ApiRequest& request) {
        RecordedRequest record{request.method, request.target,        request.content_type,
                               request.body,   authenticate(request), request.protocol};
        // The reply is worked out before the lock is taken, since serve() changes nothing; only
        // the bookkeeping below has to wait its turn.
        ApiReply reply = serve(record);
        std::lock_guard lock(mutex);
        // The query is dropped, so "PATCH /api/v1/namespaces/a?force=true" becomes "PATCH
        // /api/v1/namespaces/a". Without a "?" the whole path is kept. This has to come before the
        // record is moved into the list.
        std::string call = record.method + " " + record.path.substr(0, record.path.find('?'));
        // insert() reports true only the first time, so a listed call is cut off once and its
        // retry is answered. The cut-off request is recorded too, so a retried call counts twice.
        if (options.hang_up_once.contains(call) && hung_up.insert(call).second) reply.hang_up = true;
        requests.push_back(std::move(record));
        return reply;
    }

    ApiReply serve(const RecordedRequest& request) const {
        auto reply = [](int code, std::string body) { return ApiReply{code, "application/json", std::move(body)}; };
        // Comes before any path is looked at, so even /version and discovery need a known user.
        if (request.user.empty()) return reply(401, status_json(401, "Unauthorized", "Unauthorized"));
        // Routes are compared without the query; `request.path` keeps it for the apply check
        // further down.
        std::string path = request.path.substr(0, request.path.find('?'));
        if (request.method == "GET" && path == "/version")
            return reply(200, nlohmann::json{{"major", options.major},
                                             {"minor", options.minor},
                                             {"gitVersion", "v" + options.major + "." + options.minor + ".0"}}
                                  .dump());
        if (request.method == "GET")
            if (auto document = discovery_document(path, server_address)) return reply(200, document->dump());
        if (request.method == "POST" && path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews") {
            // Only JSON is spoken here; clients that try protobuf first fall
            // back to JSON on 415, as they do with a real server that lacks it.
            if (request.content_type.rfind("application/json", 0) != 0)
                return reply(415, status_json(415, "UnsupportedMediaType", "the body must be JSON"));
            // Refuses the review itself, before its body is read. That is a different answer from
            // a review that succeeds and says "not allowed".
            if (options.reviews_forbidden)
                return reply(403, status_json(403, "Forbidden",
                                              "selfsubjectaccessreviews.authorization.k8s.io is forbidden: User \"" +
                                                  request.user + "\" cannot create resource"));
            // The last argument turns exceptions off: a body that is not JSON comes back as a
            // discarded value and gets a 400 instead of throwing out of the request handler.
            auto review = nlohmann::json::parse(request.body, nullptr, false);
            if (review.is_discarded() || !review.contains("spec"))
                return reply(400, status_json(400, "BadRequest", "malformed review"));
            const auto& attributes = review["spec"]["resourceAttributes"];
            // Builds "group/resource/verb", the form the entries of `denied` and `without_status`
            // must have: "apps/deployments/create", or "/nodes/list" for the core group, whose
            // empty name leaves the leading slash.
            std::string key = attributes.value("group", "") + "/" + attributes.value("resource", "") + "/" +
                              attributes.value("verb", "");
            // Whatever is not denied is allowed. A key in `without_status` gets no status added,
            // so the posted review goes back without a verdict from here.
            if (!options.without_status.contains(key)) review["status"] = {{"allowed", !options.denied.contains(key)}};
            return reply(201, review.dump());
        }
        // Only server-side apply is accepted, on any path. Nothing is stored: the reply just
        // echoes the path, and a later GET of the applied object still ends in the 404 below.
        if (request.method == "PATCH") {
            if (request.content_type != "application/apply-patch+yaml")
                return reply(415, status_json(415, "UnsupportedMediaType", "unsupported media type"));
            // The field manager is a query parameter, so the full path is searched here.
            if (request.path.find("fieldManager=") == std::string::npos)
                return reply(422, status_json(422, "Invalid", "fieldManager is required for apply requests"));
            return reply(200, nlohmann::json{{"kind", "Applied"}, {"path", request.path}}.dump());
        }
        return reply(404, status_json(404, "NotFound", "the server could not find the requested resource"));
    }
};

base::Result<std::unique_ptr<KubeApiFixture>> KubeApiFixture::start(KubeApiOptions options) {
    auto dir = base::TempDir::create_in_system_temp("kube-api-");
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto impl = std::make_unique<Impl>(std::move(*dir));
    impl->options = std::move(options);
    impl->ca_key = new_key();
    // The authority comes first because its key signs the server certificate below.
    impl->ca_cert = make_certificate(impl->ca_key.get(), "stand-in-ca", "", nullptr, nullptr, true, "");
    impl->server_key = new_key();
    std::string alt_names = "IP:" + impl->options.address + ",DNS:localhost,DNS:kubernetes.default";
    impl->server_cert = make_certificate(impl->server_key.get(), "kube-apiserver", "", impl->ca_cert.get(),
                                         impl->ca_key.get(), false, alt_names);

    SSL_CTX* context = ::SSL_CTX_new(::TLS_server_method());
    if (!context || ::SSL_CTX_use_certificate(context, impl->server_cert.get()) != 1 ||
        ::SSL_CTX_use_PrivateKey(context, impl->server_key.get()) != 1) {
        // The context may be null here if creating it was what failed. Freeing it leaves the
        // certificate and key to `impl`, because OpenSSL takes its own references to them.
        if (context) ::SSL_CTX_free(context);
        return base::fail("the stand-in API server could not set up TLS");
    }
    ::X509_STORE_add_cert(::SSL_CTX_get_cert_store(context), impl->ca_cert.get());
    ::SSL_CTX_add_client_CA(context, impl->ca_cert.get());
    // A client certificate is optional (tokens need none), but one that is
    // offered must be the authority's.
    ::SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

    // The callback keeps a plain pointer. It stays valid when `impl` moves into the fixture, since
    // moving a unique_ptr leaves the object where it is.
    Impl* raw = impl.get();
    auto server = ApiStandIn::start({.address = impl->options.address,
                                     .port = impl->options.port,
                                     .http2 = impl->options.http2,
                                     .latency = impl->options.latency},
                                    context, [raw](const ApiRequest& request) { return raw->answer(request); });
    if (!server) return std::unexpected(std::move(server.error()));
    impl->server = std::move(*server);
    const std::string& address = impl->options.address;
    // An IPv6 address needs brackets before a port can follow: "::1" with port 6443 becomes
    // "[::1]:6443".
    impl->server_address = (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" +
                           std::to_string(impl->server->port());

    std::filesystem::path ca_file = impl->dir.path() / "ca.crt";
    if (auto written = write_text(ca_file, pem_of(impl->ca_cert.get())); !written)
        return std::unexpected(std::move(written.error()));
    // Read now, because the next line moves `impl` away and leaves it null.
    const std::uint16_t port = impl->server->port();
    std::unique_ptr<KubeApiFixture> fixture(new KubeApiFixture(std::move(impl)));
    fixture->ca_file_ = ca_file;
    fixture->port_ = port;
    return fixture;
}

std::unique_ptr<KubeApiFixture> start_api(KubeApiOptions options) {
    // emplace() leaves an existing entry alone, so a test can map "good-token" to another user
    // beforehand.
    options.tokens.emplace("good-token", "operator");
    auto api = KubeApiFixture::start(std::move(options));
    // A failed start marks the test as failed but does not end it, so the caller gets a null
    // pointer and has to check for it.
    EXPECT_TRUE(api) << (api ? "" : api.error().message());
    return api ? std::move(*api) : nullptr;
}

KubeApiFixture::KubeApiFixture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stopping has to come first. Members are destroyed in reverse order, so the mutex and the
// recorded requests would otherwise go before the server whose callback uses them.
KubeApiFixture::~KubeApiFixture() { stop(); }

void KubeApiFixture::stop() {
    // The server object is kept after stopping, since the counter methods below still go through
    // it.
    if (impl_ && impl_->server) impl_->server->stop();
}

std::string KubeApiFixture::url() const {
    const std::string& address = impl_->options.address;
    std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return "https://" + host + ":" + std::to_string(port_);
}

std::string KubeApiFixture::ca_pem() const { return pem_of(impl_->ca_cert.get()); }

base::Result<ClientCertificateFiles> KubeApiFixture::issue_client_certificate(const std::string& user, bool trusted) {
    KeyPtr key = new_key();
    KeyPtr stranger_key = new_key();
    CertPtr stranger = make_certificate(stranger_key.get(), "stranger-ca", "", nullptr, nullptr, true, "");
    // With `trusted` off, the certificate is signed by an authority made just for this call. The
    // server's TLS context does not know it, so the handshake rejects the certificate.
    X509* issuer = trusted ? impl_->ca_cert.get() : stranger.get();
    EVP_PKEY* issuer_key = trusted ? impl_->ca_key.get() : stranger_key.get();
    CertPtr cert = make_certificate(key.get(), user, "system:masters", issuer, issuer_key, false, "");
    // The files are named after the user, so a second certificate for the same name, trusted or
    // not, replaces the first.
    ClientCertificateFiles files{impl_->dir.path() / (user + ".crt"), impl_->dir.path() / (user + ".key")};
    if (auto written = write_text(files.certificate, pem_of(cert.get())); !written)
        return std::unexpected(std::move(written.error()));
    if (auto written = write_text(files.key, pem_of(key.get())); !written)
        return std::unexpected(std::move(written.error()));
    return files;
}

base::Result<std::string> KubeApiFixture::admin_kubeconfig(const std::string& user, const std::string& server) {
    auto files = issue_client_certificate(user);
    if (!files) return std::unexpected(std::move(files.error()));
    auto encode = [](const std::string& text) {
        // Base64 turns every three bytes or part of them into four characters, and EVP_EncodeBlock
        // adds a terminating zero. Ten bytes need 4 * 4 + 1 = 17; the call returns 16, and the
        // resize below drops the zero.
        std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
        int size =
            ::EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                              reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
        out.resize(static_cast<std::size_t>(size));
        return out;
    };
    auto read = [](const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), {});
    };
    // Certificates and key are embedded, so the text works without the files it came from.
    // EVP_EncodeBlock adds no line breaks, which keeps each value on its one YAML line. `server`
    // is written as given and need not equal url().
    return "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " + encode(ca_pem()) +
           "\n    server: " + server +
           "\n  name: default\ncontexts:\n- context:\n    cluster: default\n    user: default\n  name: default\n"
           "current-context: default\nkind: Config\npreferences: {}\nusers:\n- name: default\n  user:\n"
           "    client-certificate-data: " +
           encode(read(files->certificate)) + "\n    client-key-data: " + encode(read(files->key)) + "\n";
}

std::vector<RecordedRequest> KubeApiFixture::requests() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy made under the lock, so the caller can go through it while further requests
    // arrive.
    return impl_->requests;
}

std::size_t KubeApiFixture::request_count(const std::string& method) const {
    std::lock_guard lock(impl_->mutex);
    // Counts every recorded request with this method, including those answered with an error. The
    // comparison is exact, so "PATCH" and "patch" differ.
    return static_cast<std::size_t>(std::ranges::count_if(
        impl_->requests, [&](const RecordedRequest& request) { return request.method == method; }));
}

// This and the following figures come from the HTTP server's own counters, not from the recorded
// requests.
std::size_t KubeApiFixture::peak_concurrency() const { return impl_->server->counters().peak_in_flight; }

std::size_t KubeApiFixture::accepted_connections() const { return impl_->server->counters().accepted; }

std::size_t KubeApiFixture::connections() const { return impl_->server->counters().connections; }

std::size_t KubeApiFixture::resumed_connections() const { return impl_->server->counters().resumed; }

std::size_t KubeApiFixture::request_rounds() const { return impl_->server->counters().request_rounds; }

std::size_t KubeApiFixture::close_idle_connections() { return impl_->server->close_idle_connections(); }

std::string find_kubectl() {
    auto found = base::find_program("kubectl");
    // Empty when kubectl is not on this machine; run_kubectl() relies on that.
    return found ? found->string() : "";
}

std::optional<std::string> run_kubectl(const std::vector<std::string>& arguments) {
    base::Command command;
    command.program = find_kubectl();
    if (command.program.empty()) return std::nullopt;
    command.args = arguments;
    command.time_limit = std::chrono::seconds(60);
    auto output = base::real_process_runner().run(command);
    // A missing program, a failed run and a non-zero exit all give nullopt, so a caller that must
    // tell them apart has to ask find_kubectl() first. Standard error is not passed on.
    if (!output || !output->success()) return std::nullopt;
    return output->standard_output;
}

}  // namespace installer_tests

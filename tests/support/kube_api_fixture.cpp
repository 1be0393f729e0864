#include "tests/support/kube_api_fixture.h"

#include "tests/support/test_certificates.h"

#include "commons/base/process.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include <sys/socket.h>

namespace installer_tests {
namespace {

namespace base = installer_commons::base;

base::Status write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return base::fail("cannot write " + path.string());
    return {};
}

std::string status_json(int code, const std::string& reason, const std::string& message) {
    return nlohmann::json{{"kind", "Status"},    {"apiVersion", "v1"}, {"metadata", nlohmann::json::object()},
                          {"status", "Failure"}, {"message", message}, {"reason", reason},
                          {"code", code}}
        .dump();
}

// The library listens with a backlog of five, so a burst of parallel
// connections would wait a second for SYN retries; Linux lets a second
// listen() raise the backlog of the bound socket.
class StandInServer : public httplib::SSLServer {
public:
    using httplib::SSLServer::SSLServer;
    void widen_backlog() { ::listen(svr_sock_, 1024); }
};

}  // namespace

struct KubeApiFixture::Impl {
    KubeApiOptions options;
    base::TempDir dir;
    KeyPtr ca_key{nullptr, &::EVP_PKEY_free};
    CertPtr ca_cert{nullptr, &::X509_free};
    KeyPtr server_key{nullptr, &::EVP_PKEY_free};
    CertPtr server_cert{nullptr, &::X509_free};
    std::unique_ptr<StandInServer> server;
    std::thread thread;

    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::size_t in_flight = 0;
    std::size_t peak = 0;

    explicit Impl(base::TempDir folder) : dir(std::move(folder)) {}

    // The user the request is made as: a known bearer token or a client
    // certificate the handshake verified.
    std::string authenticate(const httplib::Request& request) const {
        std::string header = request.get_header_value("Authorization");
        if (header.rfind("Bearer ", 0) == 0) {
            auto found = options.tokens.find(header.substr(7));
            return found == options.tokens.end() ? "" : found->second;
        }
        if (request.ssl) {
            X509* peer = ::SSL_get0_peer_certificate(request.ssl);
            if (peer && ::SSL_get_verify_result(request.ssl) == X509_V_OK) return common_name(peer);
        }
        return "";
    }

    void answer(const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            peak = std::max(peak, ++in_flight);
        }
        if (options.latency.count() > 0) std::this_thread::sleep_for(options.latency);
        RecordedRequest record{request.method, request.target, request.get_header_value("Content-Type"), request.body,
                               authenticate(request)};
        serve(record, response);
        std::lock_guard lock(mutex);
        --in_flight;
        requests.push_back(std::move(record));
    }

    void serve(const RecordedRequest& request, httplib::Response& response) const {
        auto reply = [&](int code, const std::string& body) {
            response.status = code;
            response.set_content(body, "application/json");
        };
        if (request.user.empty()) return reply(401, status_json(401, "Unauthorized", "Unauthorized"));
        std::string path = request.path.substr(0, request.path.find('?'));
        if (request.method == "GET" && path == "/version")
            return reply(200, nlohmann::json{{"major", options.major},
                                             {"minor", options.minor},
                                             {"gitVersion", "v" + options.major + "." + options.minor + ".0"}}
                                  .dump());
        if (request.method == "POST" && path == "/apis/authorization.k8s.io/v1/selfsubjectaccessreviews") {
            // Only JSON is spoken here; clients that try protobuf first fall
            // back to JSON on 415, as they do with a real server that lacks it.
            if (request.content_type.rfind("application/json", 0) != 0)
                return reply(415, status_json(415, "UnsupportedMediaType", "the body must be JSON"));
            if (options.reviews_forbidden)
                return reply(403, status_json(403, "Forbidden",
                                              "selfsubjectaccessreviews.authorization.k8s.io is forbidden: User \"" +
                                                  request.user + "\" cannot create resource"));
            auto review = nlohmann::json::parse(request.body, nullptr, false);
            if (review.is_discarded() || !review.contains("spec"))
                return reply(400, status_json(400, "BadRequest", "malformed review"));
            const auto& attributes = review["spec"]["resourceAttributes"];
            std::string key = attributes.value("group", "") + "/" + attributes.value("resource", "") + "/" +
                              attributes.value("verb", "");
            if (!options.without_status.contains(key)) review["status"] = {{"allowed", !options.denied.contains(key)}};
            return reply(201, review.dump());
        }
        if (request.method == "PATCH") {
            if (request.content_type != "application/apply-patch+yaml")
                return reply(415, status_json(415, "UnsupportedMediaType", "unsupported media type"));
            if (request.path.find("fieldManager=") == std::string::npos)
                return reply(422, status_json(422, "Invalid", "fieldManager is required for apply requests"));
            return reply(200, nlohmann::json{{"kind", "Applied"}, {"path", request.path}}.dump());
        }
        reply(404, status_json(404, "NotFound", "the server could not find the requested resource"));
    }
};

base::Result<std::unique_ptr<KubeApiFixture>> KubeApiFixture::start(KubeApiOptions options) {
    auto dir = base::TempDir::create_in_system_temp("kube-api-");
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto impl = std::make_unique<Impl>(std::move(*dir));
    impl->options = std::move(options);
    impl->ca_key = new_key();
    impl->ca_cert = make_certificate(impl->ca_key.get(), "stand-in-ca", "", nullptr, nullptr, true, "");
    impl->server_key = new_key();
    std::string alt_names = "IP:" + impl->options.address + ",DNS:localhost,DNS:kubernetes.default";
    impl->server_cert = make_certificate(impl->server_key.get(), "kube-apiserver", "", impl->ca_cert.get(),
                                         impl->ca_key.get(), false, alt_names);
    Impl* raw = impl.get();
    impl->server = std::make_unique<StandInServer>([raw](SSL_CTX& context) {
        ::SSL_CTX_use_certificate(&context, raw->server_cert.get());
        ::SSL_CTX_use_PrivateKey(&context, raw->server_key.get());
        X509_STORE* store = ::SSL_CTX_get_cert_store(&context);
        ::X509_STORE_add_cert(store, raw->ca_cert.get());
        // A client certificate is optional (tokens need none), but one that
        // is offered must be the authority's.
        ::SSL_CTX_set_verify(&context, SSL_VERIFY_PEER, nullptr);
        return true;
    });
    if (!impl->server->is_valid()) return base::fail("the stand-in API server could not set up TLS");
    impl->server->new_task_queue = [threads = impl->options.threads] { return new httplib::ThreadPool(threads); };
    impl->server->set_keep_alive_timeout(1);
    auto handler = [raw](const httplib::Request& request, httplib::Response& response) {
        raw->answer(request, response);
    };
    impl->server->Get(".*", handler);
    impl->server->Post(".*", handler);
    impl->server->Patch(".*", handler);
    impl->server->Put(".*", handler);
    impl->server->Delete(".*", handler);
    int port = impl->options.port == 0
                   ? impl->server->bind_to_any_port(impl->options.address)
                   : (impl->server->bind_to_port(impl->options.address, impl->options.port) ? impl->options.port : -1);
    if (port <= 0) return base::fail("the stand-in API server could not listen on " + impl->options.address);
    impl->server->widen_backlog();
    impl->thread = std::thread([raw] { raw->server->listen_after_bind(); });
    // The library's stop() does nothing until its listen loop has begun, so a
    // fixture stopped before then would wait forever for its thread to end.
    for (int waited = 0; !impl->server->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::filesystem::path ca_file = impl->dir.path() / "ca.crt";
    if (auto written = write_text(ca_file, pem_of(impl->ca_cert.get())); !written)
        return std::unexpected(std::move(written.error()));
    std::unique_ptr<KubeApiFixture> fixture(new KubeApiFixture(std::move(impl)));
    fixture->ca_file_ = ca_file;
    fixture->port_ = static_cast<std::uint16_t>(port);
    return fixture;
}

KubeApiFixture::KubeApiFixture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KubeApiFixture::~KubeApiFixture() { stop(); }

void KubeApiFixture::stop() {
    if (!impl_ || !impl_->server) return;
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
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
    X509* issuer = trusted ? impl_->ca_cert.get() : stranger.get();
    EVP_PKEY* issuer_key = trusted ? impl_->ca_key.get() : stranger_key.get();
    CertPtr cert = make_certificate(key.get(), user, "system:masters", issuer, issuer_key, false, "");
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
    return "apiVersion: v1\nclusters:\n- cluster:\n    certificate-authority-data: " + encode(ca_pem()) +
           "\n    server: " + server +
           "\n  name: default\ncontexts:\n- context:\n    cluster: default\n    user: default\n  name: default\n"
           "current-context: default\nkind: Config\npreferences: {}\nusers:\n- name: default\n  user:\n"
           "    client-certificate-data: " +
           encode(read(files->certificate)) + "\n    client-key-data: " + encode(read(files->key)) + "\n";
}

std::vector<RecordedRequest> KubeApiFixture::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t KubeApiFixture::request_count(const std::string& method) const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<std::size_t>(std::ranges::count_if(
        impl_->requests, [&](const RecordedRequest& request) { return request.method == method; }));
}

std::size_t KubeApiFixture::peak_concurrency() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->peak;
}

std::string find_kubectl() {
    auto found = base::find_program("kubectl");
    return found ? found->string() : "";
}

std::optional<std::string> run_kubectl(const std::vector<std::string>& arguments) {
    base::Command command;
    command.program = find_kubectl();
    if (command.program.empty()) return std::nullopt;
    command.args = arguments;
    command.time_limit = std::chrono::seconds(60);
    auto output = base::real_process_runner().run(command);
    if (!output || !output->success()) return std::nullopt;
    return output->standard_output;
}

}  // namespace installer_tests

#pragma once
// A stand-in Kubernetes API server for tests: HTTPS on a loopback address
// with certificates made when it starts (a certificate authority, a server
// certificate for the address, and client certificates on request). It
// authenticates a bearer token or a client certificate signed by its
// authority, answers GET /version, the discovery documents kubectl reads
// first, self-subject access reviews and server-side apply, and records
// every request it receives. Where speed is concerned it behaves like a real
// API server: HTTP/2, TCP_NODELAY, TLS sessions that resume.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "commons/base/error.h"
#include "commons/base/files.h"

namespace installer_tests {

struct KubeApiOptions {
    std::string address = "127.0.0.1";
    std::uint16_t port = 0;  // 0: a free port
    // Bearer token to the user name it stands for.
    std::map<std::string, std::string> tokens{};
    std::string major = "1";
    std::string minor = "31";
    // Added before every answer, as a distant server would.
    std::chrono::milliseconds latency{0};
    // "group/resource/verb" ("/nodes/get" for the core group) that every
    // user is denied; everything else is allowed.
    std::set<std::string> denied{};
    // Reviews of these "group/resource/verb" come back without a status.
    std::set<std::string> without_status{};
    // Creating a self-subject access review is refused with 403.
    bool reviews_forbidden = false;
    // HTTP/2 offered to clients that ask for it; false: HTTP/1.1 only.
    bool http2 = true;
    // Requests ("POST /api/v1/namespaces", the path without its query) the
    // server takes and records the first time each comes, then leaves
    // unanswered, closing their connection: a server that failed after
    // doing the work.
    std::set<std::string> hang_up_once{};
};

struct RecordedRequest {
    std::string method;
    std::string path;  // with the query
    std::string content_type;
    std::string body;
    std::string user;      // who it was authenticated as; empty when refused
    std::string protocol;  // "h2" or "http/1.1"
};

struct ClientCertificateFiles {
    std::filesystem::path certificate;
    std::filesystem::path key;
};

class KubeApiFixture {
public:
    static installer_commons::base::Result<std::unique_ptr<KubeApiFixture>> start(KubeApiOptions options);
    ~KubeApiFixture();
    KubeApiFixture(const KubeApiFixture&) = delete;
    KubeApiFixture& operator=(const KubeApiFixture&) = delete;

    // "https://127.0.0.1:<port>"
    std::string url() const;
    std::uint16_t port() const { return port_; }
    // The authority's certificate (PEM file and its text).
    const std::filesystem::path& ca_file() const { return ca_file_; }
    std::string ca_pem() const;
    // A client certificate for the user, signed by the server's authority
    // (or by a stranger's, which the server refuses).
    installer_commons::base::Result<ClientCertificateFiles> issue_client_certificate(const std::string& user,
                                                                                     bool trusted = true);
    // An administrator kubeconfig as RKE2 writes it (cluster, user and
    // context all "default"), with the authority and a client certificate
    // for `user` embedded as data, pointing at `server`.
    installer_commons::base::Result<std::string> admin_kubeconfig(const std::string& user, const std::string& server);
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count(const std::string& method) const;
    // The most requests that were being answered at the same moment.
    std::size_t peak_concurrency() const;
    // TCP connections the server accepted.
    std::size_t accepted_connections() const;
    // TLS connections made to the server, and how many of them resumed an
    // earlier session.
    std::size_t connections() const;
    std::size_t resumed_connections() const;
    // Times a request arrived while no other was being answered.
    std::size_t request_rounds() const;
    // Closes every connection with no request in progress as a server's idle
    // timeout does, and waits until they are closed; answers how many.
    std::size_t close_idle_connections();
    void stop();

private:
    struct Impl;
    explicit KubeApiFixture(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    std::filesystem::path ca_file_;
    std::uint16_t port_ = 0;
};

// The local kubectl, or empty when none is installed.
std::string find_kubectl();
// Runs kubectl with the arguments (a minute at most); its standard output,
// or nothing when it could not run or failed.
std::optional<std::string> run_kubectl(const std::vector<std::string>& arguments);

// A started stand-in that also takes the bearer token "good-token" (user
// "operator"); null, with the failure reported to the running test, when it
// does not start.
std::unique_ptr<KubeApiFixture> start_api(KubeApiOptions options = {});

}  // namespace installer_tests

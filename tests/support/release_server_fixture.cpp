/*
 * Runs an HTTPS server on a thread of its own, answering from a fixed map of files and noting each
 * path it is asked for. start() makes the certificates, binds a port, launches the thread and
 * writes the authority's certificate to a temporary folder before it hands out the fixture. The
 * server's callbacks hold a raw pointer to the heap-allocated Impl, whose address stays the same
 * when its owner is moved. stop() joins the thread, which must happen before Impl goes.
 */
#include "tests/support/release_server_fixture.h"

#include "commons/base/files.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_files.h"

#include <httplib.h>
#include <openssl/ssl.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace installer_tests {

namespace base = installer_commons::base;

struct ReleaseServerFixture::Impl {
    std::map<std::string, ReleaseFile> files;
    base::TempDir dir;
    KeyPtr ca_key{nullptr, &::EVP_PKEY_free};
    CertPtr ca_cert{nullptr, &::X509_free};
    KeyPtr server_key{nullptr, &::EVP_PKEY_free};
    CertPtr server_cert{nullptr, &::X509_free};
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::vector<std::string> requested;

    Impl(std::map<std::string, ReleaseFile> served, base::TempDir folder)
        : files(std::move(served)), dir(std::move(folder)) {}

    // Runs on the server's threads while a test may be reading the list, hence the lock around the
    // record. The map is not changed after start, so it is read without one. The path is noted
    // before the lookup, so requests that end in 404 are recorded too.
    void answer(const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard lock(mutex);
            requested.push_back(request.path);
        }
        auto found = files.find(request.path);
        if (found == files.end()) {
            response.status = 404;
            response.set_content("Not Found", "text/plain");
            return;
        }
        response.status = found->second.status;
        if (!found->second.location.empty()) response.set_header("Location", found->second.location);
        response.set_content(found->second.body, "application/octet-stream");
    }
};

base::Result<std::unique_ptr<ReleaseServerFixture>> ReleaseServerFixture::start(
    std::map<std::string, ReleaseFile> files) {
    auto dir = base::TempDir::create_in_system_temp("release-server-");
    if (!dir) return std::unexpected(std::move(dir.error()));
    auto impl = std::make_unique<Impl>(std::move(files), std::move(*dir));
    impl->ca_key = new_key();
    impl->ca_cert = make_certificate(impl->ca_key.get(), "stand-in-release-ca", "", nullptr, nullptr, true, "");
    impl->server_key = new_key();
    impl->server_cert = make_certificate(impl->server_key.get(), "release-server", "", impl->ca_cert.get(),
                                         impl->ca_key.get(), false, "IP:127.0.0.1,DNS:localhost");
    Impl* raw = impl.get();
    // The callback runs inside the server's constructor, so the key and certificate have to exist
    // before this line.
    impl->server = std::make_unique<httplib::SSLServer>([raw](SSL_CTX& context) {
        ::SSL_CTX_use_certificate(&context, raw->server_cert.get());
        ::SSL_CTX_use_PrivateKey(&context, raw->server_key.get());
        return true;
    });
    if (!impl->server->is_valid()) return base::fail("the stand-in release server could not set up TLS");
    impl->server->Get(
        ".*", [raw](const httplib::Request& request, httplib::Response& response) { raw->answer(request, response); });
    // Binding happens here rather than on the thread, so that the port is known and a failure can
    // be returned to the caller.
    impl->port = impl->server->bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) return base::fail("the stand-in release server could not listen on 127.0.0.1");
    // listen_after_bind() blocks until the server is stopped, so it needs its own thread.
    impl->thread = std::thread([raw] { raw->server->listen_after_bind(); });
    // The library's stop() does nothing until its listen loop has begun, so a
    // fixture stopped before then would wait forever for its thread to end.
    for (int waited = 0; !impl->server->is_running() && waited < 5000; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    write_file(impl->dir.path() / "ca.crt", pem_of(impl->ca_cert.get()));
    // The constructor is private, which std::make_unique cannot reach.
    return std::unique_ptr<ReleaseServerFixture>(new ReleaseServerFixture(std::move(impl)));
}

ReleaseServerFixture::ReleaseServerFixture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    ca_file_ = impl_->dir.path() / "ca.crt";
}

ReleaseServerFixture::~ReleaseServerFixture() { stop(); }

void ReleaseServerFixture::stop() {
    // A second call, such as the destructor's after an explicit stop(), finds the thread already
    // joined and does not join it again.
    if (!impl_ || !impl_->server) return;
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string ReleaseServerFixture::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }

const std::filesystem::path& ReleaseServerFixture::ca_file() const { return ca_file_; }

std::vector<std::string> ReleaseServerFixture::requested_paths() const {
    // Returns a copy made under the lock, so the caller can walk it while requests still arrive.
    std::lock_guard lock(impl_->mutex);
    return impl_->requested;
}

}  // namespace installer_tests

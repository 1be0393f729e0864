#include "commons/remote/ssh/ssh_manager.h"

#include "commons/base/log.h"
#include "commons/remote/ssh/base64.h"
#include "commons/remote/ssh/libssh_support.h"
#include "commons/remote/ssh/session.h"
#include "commons/remote/ssh/tcp_connect.h"

#include <fmt/core.h>
#include <libssh/libssh.h>

#include <vector>

namespace installer_commons::remote::ssh {
namespace {

constexpr std::string_view ssh_client_log_target = "installer_commons::installer::utils::ssh::client";
constexpr std::string_view no_identity = "SshManager has no SSH identity configured";
// The library names the server's signature-algorithm list only in this
// packet-level record; nothing else of that level is kept.
constexpr std::string_view signature_algorithms_record = "Extension: server-sig-algs=<";

// The library's own cipher list in another order: AES-GCM before
// ChaCha20-Poly1305, both authenticated encryption and equally sound. Over
// OpenSSL 3 the library initialises ChaCha20 and its Poly1305 key afresh for
// every packet, where GCM only steps its counter, so a connection's few
// packets cost fewer instructions.
constexpr const char* preferred_ciphers =
    "aes256-gcm@openssh.com,aes128-gcm@openssh.com,chacha20-poly1305@openssh.com,aes256-ctr,aes192-ctr,aes128-ctr";

enum class RsaHash { sha256, sha512 };

// The hash the library will sign an RSA key with: the strongest that the
// server announced in its signature-algorithm list, else SHA-1.
std::optional<RsaHash> announced_rsa_hash(const std::optional<std::string>& record) {
    if (!record) return std::nullopt;
    std::string_view list(*record);
    list.remove_prefix(signature_algorithms_record.size());
    if (list.ends_with('>')) list.remove_suffix(1);
    bool sha256 = false;
    while (!list.empty()) {
        auto comma = list.find(',');
        auto name = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (name == "rsa-sha2-512") return RsaHash::sha512;
        if (name == "rsa-sha2-256") sha256 = true;
    }
    if (sha256) return RsaHash::sha256;
    return std::nullopt;
}

std::string debug_rsa_hash(std::optional<RsaHash> hash) {
    if (!hash) return "None";
    return *hash == RsaHash::sha512 ? "Some(Sha512)" : "Some(Sha256)";
}

// The server's host key in the SSH wire form, or empty.
std::string server_key_blob(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK || key == nullptr) return {};
    char* base64 = nullptr;
    std::string blob;
    if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK && base64 != nullptr) {
        if (auto decoded = detail::base64_decode(base64)) blob.assign(decoded->expose());
    }
    ssh_string_free_char(base64);
    ssh_key_free(key);
    return blob;
}

// One connection attempt, stage by stage: each stage either moves the
// attempt on or answers the error that ends it. Whatever the attempt opened
// is released with it.
class ConnectAttempt {
public:
    ConnectAttempt(const SshManager& manager, std::string_view user, std::string_view host, std::uint16_t port,
                   const PrivateKey& key, std::stop_token stop)
        : manager_(manager),
          limits_(manager.limits()),
          user_(user),
          host_(host),
          port_(port),
          key_(key),
          stop_(std::move(stop)),
          label_(connection_label(user, host, port)),
          connect_deadline_(detail::Clock::now() +
                            std::chrono::duration_cast<detail::Clock::duration>(limits_.connect_timeout)),
          login_deadline_(connect_deadline_ +
                          std::chrono::duration_cast<detail::Clock::duration>(limits_.login_timeout)) {}

    // The authenticated session, for the caller to wrap as its connection.
    std::expected<std::shared_ptr<detail::Session>, SshError> run() {
        if (auto opened = open_session(); !opened) return std::unexpected(opened.error());
        if (auto shaken = handshake(); !shaken) return std::unexpected(shaken.error());
        if (auto verified = verify_host_key(); !verified) return std::unexpected(verified.error());
        auto hash = choose_rsa_hash();
        if (!hash) return std::unexpected(hash.error());
        if (hash->already_authenticated) return session_;
        return authenticate(hash->hash);
    }

private:
    struct HashChoice {
        std::optional<RsaHash> hash;
        // The server let the user in without any key.
        bool already_authenticated = false;
    };

    SshError library_failure() const {
        return SshError::connect(fmt::format("{}: {}", label_, detail::library_error(session_->handle)));
    }
    SshError cancelled() const { return SshError::connect(label_ + ": cancelled"); }
    SshError connect_timed_out() const { return SshError::timed_out(limits_.connect_timeout); }
    SshError login_timed_out() const { return SshError::timed_out(limits_.connect_timeout + limits_.login_timeout); }

    // The TCP connection under the connect deadline, and a library session
    // on it configured with the library's defaults and ours alone.
    std::expected<void, SshError> open_session() {
        auto socket = detail::open_tcp_connection(host_, port_, connect_deadline_, stop_);
        if (!socket) {
            switch (socket.error().reason) {
                case detail::TcpFailure::Reason::deadline: return std::unexpected(connect_timed_out());
                case detail::TcpFailure::Reason::stopped: return std::unexpected(cancelled());
                case detail::TcpFailure::Reason::failed:
                    return std::unexpected(SshError::connect(fmt::format("{}: {}", label_, socket.error().message)));
            }
        }
        auto wake = detail::open_wake_fd();
        if (!wake) {
            return std::unexpected(
                SshError::connect(fmt::format("{}: cannot create an SSH session: {}", label_, wake.error())));
        }
        ssh_session handle = ssh_new();
        if (handle == nullptr) return std::unexpected(SshError::connect(label_ + ": cannot create an SSH session"));
        // The inactivity limit starts once the connection is established; the
        // connect deadline governs until then.
        session_ = std::make_shared<detail::Session>(handle, std::move(*wake), std::nullopt);
        session_->output_limit = limits_.output_limit;

        const auto& known_hosts_file = manager_.host_key_policy().known_hosts_file;
        std::string host_text(host_), user_text(user_);
        std::string known_hosts = known_hosts_file.string();
        std::string ssh_folder = known_hosts_file.has_parent_path() ? known_hosts_file.parent_path().string() : ".";
        unsigned int port_number = port_;
        bool process_config = false;
        // No ssh_config files: the settings are the library's defaults and ours.
        // The known-hosts option only orders the host-key algorithms so that a
        // server offers the kind of key already recorded for it; the decision
        // itself is the handler's. The library reads its global file for the
        // same ordering, which an empty one leaves to ours alone.
        // The SSH folder would otherwise come from the user database (a read
        // of the passwd file per connection) only to name default files that
        // are never read here: no config, no default identities.
        if (ssh_options_set(handle, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
            ssh_options_set(handle, SSH_OPTIONS_HOST, host_text.c_str()) != SSH_OK ||
            ssh_options_set(handle, SSH_OPTIONS_PORT, &port_number) != SSH_OK ||
            ssh_options_set(handle, SSH_OPTIONS_USER, user_text.c_str()) != SSH_OK ||
            ssh_options_set(handle, SSH_OPTIONS_SSH_DIR, ssh_folder.c_str()) != SSH_OK ||
            ssh_options_set(handle, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
            ssh_options_set(handle, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
            ssh_options_set(handle, SSH_OPTIONS_CIPHERS_C_S, preferred_ciphers) != SSH_OK ||
            ssh_options_set(handle, SSH_OPTIONS_CIPHERS_S_C, preferred_ciphers) != SSH_OK) {
            return std::unexpected(library_failure());
        }
        // From here the session owns the socket and closes it when freed.
        socket_t fd = socket->get();
        if (ssh_options_set(handle, SSH_OPTIONS_FD, &fd) != SSH_OK) return std::unexpected(library_failure());
        (void)socket->release();
        ssh_set_blocking(handle, 0);
        return {};
    }

    // Identification strings and the first key exchange, under the connect
    // deadline. For an RSA key the capture of the server's signature-algorithm
    // list starts here: the list arrives right after the key exchange.
    std::expected<void, SshError> handshake() {
        if (key_.is_rsa()) capture_.emplace(SSH_LOG_PACKET, signature_algorithms_record);
        auto connected =
            detail::drive(*session_, connect_deadline_, stop_, [&] { return ssh_connect(session_->handle); });
        if (!connected) {
            switch (connected.error()) {
                case detail::Wait::deadline: return std::unexpected(connect_timed_out());
                case detail::Wait::stopped: return std::unexpected(cancelled());
                default: return std::unexpected(library_failure());
            }
        }
        if (*connected != SSH_OK) return std::unexpected(library_failure());
        return {};
    }

    std::expected<void, SshError> verify_host_key() {
        SshHandler handler(manager_.host_key_policy());
        if (!handler.accept_server_key(label_, host_, port_, server_key_blob(session_->handle))) {
            return std::unexpected(SshError::host_key_rejected(label_));
        }
        session_->inactivity_timeout = limits_.inactivity_timeout;
        session_->touch();
        return {};
    }

    // For an RSA key, a "none" request makes the server's extension list
    // arrive before the record names the hash (the list precedes the answer).
    std::expected<HashChoice, SshError> choose_rsa_hash() {
        if (!key_.is_rsa()) return HashChoice{};
        auto probed = detail::drive(
            *session_, login_deadline_, stop_, [&] { return ssh_userauth_none(session_->handle, nullptr); },
            SSH_AUTH_AGAIN);
        if (!probed || *probed == SSH_AUTH_ERROR) return std::unexpected(auth_failure(probed));
        auto hash = announced_rsa_hash(capture_->first());
        capture_.reset();
        return HashChoice{hash, *probed == SSH_AUTH_SUCCESS};
    }

    std::expected<std::shared_ptr<detail::Session>, SshError> authenticate(std::optional<RsaHash> hash) {
        base::log::info(ssh_client_log_target, "{}: authenticating with {} key (fingerprint {}, rsa_hash={})", label_,
                        key_.algorithm(), key_.fingerprint(), debug_rsa_hash(hash));
        auto authenticated = detail::drive(
            *session_, login_deadline_, stop_,
            [&] { return ssh_userauth_publickey(session_->handle, nullptr, key_.handle()); }, SSH_AUTH_AGAIN);
        if (!authenticated || *authenticated != SSH_AUTH_SUCCESS) return std::unexpected(auth_failure(authenticated));
        return session_;
    }

    SshError rejected() {
        capture_.reset();
        base::log::warn(ssh_client_log_target, "{}: server rejected the public key (fingerprint {})", label_,
                        key_.fingerprint());
        return SshError::auth_failed(label_);
    }

    SshError auth_failure(const std::expected<int, detail::Wait>& result) {
        if (!result) {
            if (result.error() == detail::Wait::stopped) return cancelled();
            if (result.error() == detail::Wait::deadline) return login_timed_out();
            return rejected();  // idle or lost while the answer was awaited
        }
        if (*result == SSH_AUTH_ERROR && ssh_is_connected(session_->handle)) return library_failure();
        return rejected();
    }

    const SshManager& manager_;
    const SshLimits& limits_;
    std::string_view user_;
    std::string_view host_;
    std::uint16_t port_;
    const PrivateKey& key_;
    std::stop_token stop_;
    std::string label_;
    detail::Clock::time_point connect_deadline_;
    detail::Clock::time_point login_deadline_;
    std::shared_ptr<detail::Session> session_;
    std::optional<detail::LibraryLogCapture> capture_;
};

}  // namespace

SshManager::SshManager(std::optional<SshIdentity> identity, HostKeyPolicy host_key_policy, SshLimits limits)
    : host_key_policy_(std::move(host_key_policy)), identity_(std::move(identity)), limits_(limits) {}

SshManager::~SshManager() = default;

std::expected<const PrivateKey*, SshError> SshManager::private_key(std::stop_token stop) {
    if (!identity_) return std::unexpected(SshError::connect(std::string(no_identity)));
    if (const PrivateKey* ready = decoded_key_ready_.load(std::memory_order_acquire)) return ready;
    base::MutexLock permit(decoded_key_permit_);
    if (const PrivateKey* ready = decoded_key_ready_.load(std::memory_order_acquire)) return ready;
    auto key = load_private_key(
        PrivateKeySource{PrivateKeySource::File{identity_->private_key_path, identity_->passphrase}}, std::move(stop));
    if (!key) return std::unexpected(key.error());
    decoded_key_ = std::make_unique<PrivateKey>(std::move(*key));
    decoded_key_ready_.store(decoded_key_.get(), std::memory_order_release);
    return decoded_key_.get();
}

std::expected<SshConnection, SshError> SshManager::connect(std::string_view user, std::string_view host,
                                                           std::uint16_t port, const PrivateKey& key,
                                                           std::stop_token stop) const {
    auto session = ConnectAttempt(*this, user, host, port, key, std::move(stop)).run();
    if (!session) return std::unexpected(session.error());
    return SshConnection(std::string(user), std::string(host), port, std::move(*session));
}

std::expected<ExecOutput, SshError> SshManager::execute(std::string_view host, std::uint16_t port,
                                                        std::string_view command, std::stop_token stop) {
    if (!identity_) return std::unexpected(SshError::connect(std::string(no_identity)));
    return execute_as(identity_->user, host, port, command, std::move(stop));
}

std::expected<ExecOutput, SshError> SshManager::execute_as(std::string_view user, std::string_view host,
                                                           std::uint16_t port, std::string_view command,
                                                           std::stop_token stop) {
    auto key = private_key(stop);
    if (!key) return std::unexpected(key.error());
    return execute_with_key(**key, host, port, user, command, stop);
}

std::expected<ExecOutput, SshError> SshManager::execute_with_key(const PrivateKey& key, std::string_view host,
                                                                 std::uint16_t port, std::string_view user,
                                                                 std::string_view command, std::stop_token stop) const {
    auto connection = connect(user, host, port, key, stop);
    if (!connection) return std::unexpected(connection.error());
    return connection->exec(command, stop);
}

std::expected<ExecOutput, SshError> SshManager::run(const RemoteCommand& command, std::stop_token stop) {
    if (command.login && command.login->key) {
        return execute_with_key(*command.login->key, command.host, command.port, command.login->user, command.command,
                                std::move(stop));
    }
    if (command.user) return execute_as(*command.user, command.host, command.port, command.command, std::move(stop));
    return execute(command.host, command.port, command.command, std::move(stop));
}

}  // namespace installer_commons::remote::ssh

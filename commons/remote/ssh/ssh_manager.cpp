#include "commons/remote/ssh/ssh_manager.h"

#include "commons/base/log.h"
#include "commons/remote/ssh/libssh_support.h"
#include "commons/remote/ssh/secure_bytes.h"
#include "commons/remote/ssh/session.h"
#include "commons/remote/ssh/tcp_connect.h"

#include <fmt/core.h>
#include <libssh/libssh.h>
#include <unistd.h>

#include <vector>

namespace installer_commons::remote::ssh {
namespace {

constexpr std::string_view log_target = "installer_commons::installer::utils::ssh::client";
constexpr std::string_view no_identity = "SshManager has no SSH identity configured";

std::string library_error(ssh_session session) {
    const char* text = ssh_get_error(session);
    return text != nullptr && *text != '\0' ? text : "unknown SSH library error";
}

enum class RsaHash { sha256, sha512 };

// The hash the library will sign an RSA key with: the strongest that the
// server announced in its signature-algorithm list, else SHA-1. The library
// keeps that list to itself and only names it in a packet-level log record,
// which is where it is read from.
std::optional<RsaHash> announced_rsa_hash(const std::vector<std::string>& library_messages) {
    constexpr std::string_view prefix = "Extension: server-sig-algs=<";
    for (const auto& message : library_messages) {
        if (!message.starts_with(prefix)) continue;
        std::string_view list(message);
        list.remove_prefix(prefix.size());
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
    }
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
    detail::SecureBytes blob;
    if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK && base64 != nullptr) {
        if (!detail::base64_decode(base64, blob)) blob.clear();
    }
    ssh_string_free_char(base64);
    ssh_key_free(key);
    return std::string(detail::as_text(blob));
}

}  // namespace

SshManager::SshManager(std::optional<config::SshConfig> ssh_config, HostKeyPolicy host_key_policy, SshLimits limits)
    : host_key_policy_(std::move(host_key_policy)), ssh_config_(std::move(ssh_config)), limits_(limits) {}

SshManager::~SshManager() = default;

std::expected<const PrivateKey*, SshError> SshManager::private_key() {
    if (!ssh_config_) return std::unexpected(SshError::connect(std::string(no_identity)));
    PrivateKeySource source{PrivateKeySource::File{
        ssh_config_->private_key.path, ssh_config_->private_key_password
                                           ? std::optional(base::SecretText(*ssh_config_->private_key_password))
                                           : std::nullopt}};
    if (const PrivateKey* ready = decoded_key_ready_.load(std::memory_order_acquire)) return ready;
    std::lock_guard permit(decoded_key_permit_);
    if (const PrivateKey* ready = decoded_key_ready_.load(std::memory_order_acquire)) return ready;
    auto key = load_private_key(std::move(source));
    if (!key) return std::unexpected(key.error());
    decoded_key_ = std::make_unique<PrivateKey>(std::move(*key));
    decoded_key_ready_.store(decoded_key_.get(), std::memory_order_release);
    return decoded_key_.get();
}

std::expected<SshConnection, SshError> SshManager::connect(std::string_view user, std::string_view host,
                                                           std::uint16_t port, const PrivateKey& key,
                                                           std::stop_token stop) const {
    const std::string label = connection_label(user, host, port);
    const auto deadline =
        detail::Clock::now() + std::chrono::duration_cast<detail::Clock::duration>(limits_.connect_timeout);
    auto cancelled = [&] { return SshError::connect(label + ": cancelled"); };

    auto socket = detail::open_tcp_connection(host, port, deadline, stop);
    if (!socket) {
        switch (socket.error().reason) {
            case detail::TcpFailure::Reason::deadline:
                return std::unexpected(SshError::timed_out(limits_.connect_timeout));
            case detail::TcpFailure::Reason::stopped: return std::unexpected(cancelled());
            case detail::TcpFailure::Reason::failed:
                return std::unexpected(SshError::connect(fmt::format("{}: {}", label, socket.error().message)));
        }
    }
    ssh_session handle = ssh_new();
    if (handle == nullptr) {
        ::close(*socket);
        return std::unexpected(SshError::connect(label + ": cannot create an SSH session"));
    }
    // The inactivity limit starts once the connection is established; the
    // connect deadline governs until then.
    auto session = std::make_shared<detail::Session>(handle, std::nullopt);

    std::string host_text(host), user_text(user);
    std::string known_hosts = host_key_policy_.known_hosts_file.string();
    unsigned int port_number = port;
    bool process_config = false;
    socket_t fd = *socket;
    // No ssh_config files: the settings are the library's defaults and ours.
    // The known-hosts options only order the host-key algorithms so that a
    // server offers the kind of key already recorded for it; the decision
    // itself is the handler's.
    if (ssh_options_set(handle, SSH_OPTIONS_PROCESS_CONFIG, &process_config) != SSH_OK ||
        ssh_options_set(handle, SSH_OPTIONS_HOST, host_text.c_str()) != SSH_OK ||
        ssh_options_set(handle, SSH_OPTIONS_PORT, &port_number) != SSH_OK ||
        ssh_options_set(handle, SSH_OPTIONS_USER, user_text.c_str()) != SSH_OK ||
        ssh_options_set(handle, SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
        ssh_options_set(handle, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, known_hosts.c_str()) != SSH_OK ||
        ssh_options_set(handle, SSH_OPTIONS_FD, &fd) != SSH_OK) {
        ::close(fd);
        return std::unexpected(SshError::connect(fmt::format("{}: {}", label, library_error(handle))));
    }
    ssh_set_blocking(handle, 0);

    // For an RSA key the server's signature-algorithm list decides the hash;
    // it is only visible in the library's packet log of this thread.
    std::optional<detail::LibraryLogCapture> capture;
    if (key.is_rsa()) capture.emplace(SSH_LOG_PACKET);

    auto connected = detail::drive(*session, deadline, stop, [&] { return ssh_connect(handle); });
    if (!connected) {
        switch (connected.error()) {
            case detail::Wait::deadline: return std::unexpected(SshError::timed_out(limits_.connect_timeout));
            case detail::Wait::stopped: return std::unexpected(cancelled());
            default: return std::unexpected(SshError::connect(fmt::format("{}: {}", label, library_error(handle))));
        }
    }
    if (*connected != SSH_OK)
        return std::unexpected(SshError::connect(fmt::format("{}: {}", label, library_error(handle))));

    SshHandler handler(host_key_policy_);
    if (!handler.accept_server_key(label, host, port, server_key_blob(handle))) {
        return std::unexpected(SshError::host_key_rejected(label));
    }
    session->inactivity_timeout = limits_.inactivity_timeout;
    session->touch();

    auto rejected = [&] {
        capture.reset();
        base::log::warn(log_target, "{}: server rejected the public key (fingerprint {})", label, key.fingerprint());
        return std::unexpected(SshError::auth_failed(label));
    };
    auto auth_failure = [&](std::expected<int, detail::Wait> result) -> std::expected<SshConnection, SshError> {
        if (!result) {
            if (result.error() == detail::Wait::stopped) return std::unexpected(cancelled());
            return rejected();  // idle or lost while the answer was awaited
        }
        if (*result == SSH_AUTH_ERROR && ssh_is_connected(handle)) {
            return std::unexpected(SshError::connect(fmt::format("{}: {}", label, library_error(handle))));
        }
        return rejected();
    };

    std::optional<RsaHash> rsa_hash;
    if (key.is_rsa()) {
        // A "none" request makes the server's extension list arrive before
        // the record below names the hash (the list precedes the answer).
        auto probed = detail::drive(
            *session, std::nullopt, stop, [&] { return ssh_userauth_none(handle, nullptr); }, SSH_AUTH_AGAIN);
        if (!probed || *probed == SSH_AUTH_ERROR) return auth_failure(probed);
        rsa_hash = announced_rsa_hash(capture->messages());
        capture.reset();
        if (*probed == SSH_AUTH_SUCCESS) {
            return SshConnection(std::move(user_text), std::move(host_text), port, std::move(session));
        }
    }

    base::log::info(log_target, "{}: authenticating with {} key (fingerprint {}, rsa_hash={})", label, key.algorithm(),
                    key.fingerprint(), debug_rsa_hash(rsa_hash));
    auto authenticated = detail::drive(
        *session, std::nullopt, stop, [&] { return ssh_userauth_publickey(handle, nullptr, key.handle()); },
        SSH_AUTH_AGAIN);
    if (!authenticated || *authenticated != SSH_AUTH_SUCCESS) return auth_failure(authenticated);
    return SshConnection(std::move(user_text), std::move(host_text), port, std::move(session));
}

std::expected<ExecOutput, SshError> SshManager::execute(std::string_view host, std::uint16_t port,
                                                        std::string_view command, std::stop_token stop) {
    if (!ssh_config_) return std::unexpected(SshError::connect(std::string(no_identity)));
    auto key = private_key();
    if (!key) return std::unexpected(key.error());
    return execute_with_key(**key, host, port, ssh_config_->user, command, stop);
}

std::expected<ExecOutput, SshError> SshManager::execute_with_key(const PrivateKey& key, std::string_view host,
                                                                 std::uint16_t port, std::string_view user,
                                                                 std::string_view command, std::stop_token stop) const {
    auto connection = connect(user, host, port, key, stop);
    if (!connection) return std::unexpected(connection.error());
    return connection->exec(command, stop);
}

}  // namespace installer_commons::remote::ssh

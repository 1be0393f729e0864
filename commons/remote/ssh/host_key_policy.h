#pragma once
// Whether to trust the host key a server presents: trust on first use,
// verified against the known-hosts file ever after.

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace installer_commons::remote::ssh {

// Carried by every SshManager and copied into each connection's handler.
struct HostKeyPolicy {
    std::filesystem::path known_hosts_file;

    // The known-hosts file of the installer's state directory, which Ansible
    // runs use as well.
    static HostKeyPolicy in_state_dir(const std::filesystem::path& state_dir) { return {state_dir / "known_hosts"}; }

    friend bool operator==(const HostKeyPolicy&, const HostKeyPolicy&) = default;
};

// The host-key decision of one connection.
class SshHandler {
public:
    explicit SshHandler(HostKeyPolicy policy) : host_key_policy_(std::move(policy)) {}

    // Called once per connection, after the first key exchange proved that
    // the server holds the key (given in the SSH wire form) and before
    // authentication. A first contact records the key and accepts it; a key
    // that differs from the recorded ones is refused with a warning that
    // names both fingerprints and the entry to remove if the change is
    // legitimate. A known-hosts file that cannot be read or written refuses too.
    bool accept_server_key(std::string_view label, std::string_view host, std::uint16_t port,
                           std::string_view server_key_blob) const;

    const HostKeyPolicy& host_key_policy() const { return host_key_policy_; }

private:
    HostKeyPolicy host_key_policy_;
};

}  // namespace installer_commons::remote::ssh

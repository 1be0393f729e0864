#pragma once
// The known-hosts file: the server host keys trusted so far, in the OpenSSH
// format, so that ssh and Ansible can use the same file. A host seen for the
// first time has its key recorded; a host whose key differs from the recorded
// one is refused.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace installer_commons::remote::ssh {

// One line of the file that names the host.
struct KnownHostEntry {
    std::size_t line = 0;  // 1-based line number
    std::string hosts;     // the line's host field as written
    std::string key_type;  // "ssh-ed25519", "ecdsa-sha2-nistp256", …
    std::string key_blob;  // the public key in the SSH wire form
    bool revoked = false;  // marked "@revoked"
    friend bool operator==(const KnownHostEntry&, const KnownHostEntry&) = default;
};

enum class HostKeyVerdict {
    known,     // the presented key is recorded for the host
    recorded,  // first contact: the key was added to the file
    changed,   // the host has other keys recorded, or this key is revoked
};

struct HostKeyCheck {
    HostKeyVerdict verdict = HostKeyVerdict::known;
    // For changed: the host's entries, which the operator may need to remove.
    std::vector<KnownHostEntry> entries;
};

class KnownHosts {
public:
    explicit KnownHosts(std::filesystem::path file) : file_(std::move(file)) {}

    const std::filesystem::path& file() const { return file_; }

    // The entries for host and port, plain or hashed, in file order. Reads
    // without any lock: the file is only ever replaced whole.
    std::expected<std::vector<KnownHostEntry>, std::string> lookup(std::string_view host, std::uint16_t port) const;

    // Decides about the key a server presented (SSH wire form), recording it
    // on first contact. Writers are serialised across threads and processes
    // by an advisory lock on "<file>.lock" held around read, change and
    // rename, and the file is replaced atomically, so many first contacts at
    // once all land, whoever makes them.
    std::expected<HostKeyCheck, std::string> check(std::string_view host, std::uint16_t port,
                                                   std::string_view key_blob) const;

private:
    std::filesystem::path file_;
};

// The host field OpenSSH writes: "host" for port 22, else "[host]:port";
// names lower-cased.
std::string known_host_name(std::string_view host, std::uint16_t port);

// "SHA256:" and the unpadded Base64 of the SHA-256 of a public key blob.
std::string sha256_fingerprint(std::string_view key_blob);

}  // namespace installer_commons::remote::ssh

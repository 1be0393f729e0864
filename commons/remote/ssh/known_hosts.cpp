#include "commons/remote/ssh/known_hosts.h"

#include "commons/base/files.h"
#include "commons/remote/ssh/secure_bytes.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

namespace installer_commons::remote::ssh {
namespace {

// One lock for every known-hosts file of the process: updates are rare
// (first contacts) and short, and a probe of many machines makes them all at once.
std::mutex& update_lock() {
    static std::mutex lock;
    return lock;
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// OpenSSH's host patterns: "*" any run, "?" one character.
bool glob_match(std::string_view pattern, std::string_view text) {
    if (pattern.empty()) return text.empty();
    if (pattern[0] == '*') {
        for (std::size_t i = 0; i <= text.size(); ++i) {
            if (glob_match(pattern.substr(1), text.substr(i))) return true;
        }
        return false;
    }
    if (text.empty()) return false;
    if (pattern[0] == '?' || pattern[0] == text[0]) return glob_match(pattern.substr(1), text.substr(1));
    return false;
}

bool hashed_match(std::string_view field, std::string_view name) {
    // |1|base64(salt)|base64(HMAC-SHA1(salt, name))
    auto rest = field.substr(3);
    auto bar = rest.find('|');
    if (bar == std::string_view::npos) return false;
    detail::SecureBytes salt, expected;
    if (!detail::base64_decode(rest.substr(0, bar), salt) || !detail::base64_decode(rest.substr(bar + 1), expected)) {
        return false;
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (HMAC(EVP_sha1(), salt.data(), static_cast<int>(salt.size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &size) == nullptr) {
        return false;
    }
    return size == expected.size() && CRYPTO_memcmp(mac, expected.data(), size) == 0;
}

bool hosts_match(std::string_view field, std::string_view name) {
    if (field.starts_with("|1|")) return hashed_match(field, name);
    bool matched = false;
    while (!field.empty()) {
        auto comma = field.find(',');
        auto pattern = field.substr(0, comma);
        field = comma == std::string_view::npos ? std::string_view() : field.substr(comma + 1);
        bool negated = pattern.starts_with('!');
        if (negated) pattern.remove_prefix(1);
        if (glob_match(lower(pattern), name)) {
            if (negated) return false;
            matched = true;
        }
    }
    return matched;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec) return std::string();
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::unexpected(fmt::format("Cannot read {}", path.string()));
    return content.str();
}

std::vector<KnownHostEntry> entries_for(std::string_view content, std::string_view name) {
    std::vector<KnownHostEntry> entries;
    std::size_t number = 0;
    while (!content.empty()) {
        ++number;
        auto end = content.find('\n');
        auto line = content.substr(0, end);
        content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto fields = words(line);
        if (fields.empty() || fields[0].starts_with('#')) continue;
        bool revoked = false;
        if (fields[0].starts_with('@')) {
            // Certificate authorities vouch for keys we do not check as
            // certificates; only a revocation concerns a plain key.
            if (fields[0] != "@revoked") continue;
            revoked = true;
            fields.erase(fields.begin());
        }
        if (fields.size() < 3 || !hosts_match(fields[0], name)) continue;
        detail::SecureBytes blob;
        if (!detail::base64_decode(fields[2], blob)) continue;
        entries.push_back(
            {number, std::string(fields[0]), std::string(fields[1]), std::string(detail::as_text(blob)), revoked});
    }
    return entries;
}

std::string key_type_of(std::string_view blob) {
    if (blob.size() < 4) return {};
    auto n = (std::uint32_t{static_cast<unsigned char>(blob[0])} << 24) |
             (std::uint32_t{static_cast<unsigned char>(blob[1])} << 16) |
             (std::uint32_t{static_cast<unsigned char>(blob[2])} << 8) | static_cast<unsigned char>(blob[3]);
    if (blob.size() - 4 < n) return {};
    return std::string(blob.substr(4, n));
}

std::optional<HostKeyCheck> decide(const std::vector<KnownHostEntry>& entries, std::string_view key_blob) {
    bool known = false;
    for (const auto& entry : entries) {
        if (entry.key_blob != key_blob) continue;
        if (entry.revoked) return HostKeyCheck{HostKeyVerdict::changed, entries};
        known = true;
    }
    if (known) return HostKeyCheck{HostKeyVerdict::known, {}};
    bool any_trusted = false;
    for (const auto& entry : entries) any_trusted = any_trusted || !entry.revoked;
    if (any_trusted) return HostKeyCheck{HostKeyVerdict::changed, entries};
    return std::nullopt;  // nothing recorded for this host
}

}  // namespace

std::string known_host_name(std::string_view host, std::uint16_t port) {
    if (port == 22) return lower(host);
    return fmt::format("[{}]:{}", lower(host), port);
}

std::string sha256_fingerprint(std::string_view key_blob) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size(), digest);
    return "SHA256:" + detail::base64_encode(digest, sizeof digest, false);
}

std::expected<std::vector<KnownHostEntry>, std::string> KnownHosts::lookup(std::string_view host,
                                                                           std::uint16_t port) const {
    auto content = read_file(file_);
    if (!content) return std::unexpected(content.error());
    return entries_for(*content, known_host_name(host, port));
}

std::expected<HostKeyCheck, std::string> KnownHosts::check(std::string_view host, std::uint16_t port,
                                                           std::string_view key_blob) const {
    std::string name = known_host_name(host, port);
    auto entries = lookup(host, port);
    if (!entries) return std::unexpected(entries.error());
    if (auto decided = decide(*entries, key_blob)) return *decided;

    std::lock_guard guard(update_lock());
    // Another connection may have recorded this host while we looked.
    auto content = read_file(file_);
    if (!content) return std::unexpected(content.error());
    if (auto decided = decide(entries_for(*content, name), key_blob)) return *decided;

    std::string type = key_type_of(key_blob);
    if (type.empty()) return std::unexpected("The server's host key is malformed");
    std::string updated = *content;
    if (!updated.empty() && !updated.ends_with('\n')) updated += '\n';
    updated +=
        fmt::format("{} {} {}\n", name, type,
                    detail::base64_encode(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size()));
    if (auto folder = file_.parent_path(); !folder.empty()) {
        // A first contact may come before anything else was written to the
        // state directory; it is created owner-only like every state folder.
        std::error_code ec;
        if (!std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
            if (ec) return std::unexpected(fmt::format("Cannot create {}: {}", folder.string(), ec.message()));
        }
    }
    if (auto written = base::write_file_atomically(file_, updated); !written) {
        return std::unexpected(written.error().chained_text());
    }
    return HostKeyCheck{HostKeyVerdict::recorded, {}};
}

}  // namespace installer_commons::remote::ssh

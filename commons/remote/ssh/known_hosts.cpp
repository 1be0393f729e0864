#include "commons/remote/ssh/known_hosts.h"

#include "commons/base/file_lock.h"
#include "commons/base/files.h"
#include "commons/remote/ssh/base64.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace installer_commons::remote::ssh {
namespace {

using namespace std::chrono_literals;

// An update holds the lock for a read, an append and a rename: milliseconds.
// A holder that keeps it far longer is stuck, and the host is refused rather
// than waited for without end.
constexpr auto lock_wait_limit = 10s;

// Writers of one known-hosts file are serialised across processes (two
// installers, or an installer and a tool sharing the file) by an advisory
// lock on a file beside it.
std::expected<base::FileLock, std::string> lock_for_update(const std::filesystem::path& file) {
    std::filesystem::path path = file;
    path += ".lock";
    auto lock = base::FileLock::acquire(path, lock_wait_limit);
    if (!lock) return std::unexpected(lock.error().chained_text());
    return std::move(*lock);
}

// A first contact may come before anything else was written to the state
// directory; it is created owner-only like every state folder.
std::expected<void, std::string> ensure_folder(const std::filesystem::path& file) {
    auto folder = file.parent_path();
    if (folder.empty()) return {};
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) return {};
    std::filesystem::create_directories(folder, ec);
    if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
    if (ec) return std::unexpected(fmt::format("Cannot create {}: {}", folder.string(), ec.message()));
    return {};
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
    auto salt = detail::base64_decode(rest.substr(0, bar));
    auto expected = detail::base64_decode(rest.substr(bar + 1));
    if (!salt || !expected) return false;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (HMAC(EVP_sha1(), salt->bytes(), static_cast<int>(salt->size()),
             reinterpret_cast<const unsigned char*>(name.data()), name.size(), mac, &size) == nullptr) {
        return false;
    }
    return size == expected->size() && CRYPTO_memcmp(mac, expected->bytes(), size) == 0;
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

// Far beyond any real file (a line is about a hundred bytes): the file is
// shared with other tools, and what it holds is not ours to trust in size.
constexpr std::uintmax_t max_known_hosts_size = 16 * 1024 * 1024;

std::string too_large(const std::filesystem::path& path) {
    return fmt::format("Cannot read {}: it holds more than {} bytes", path.string(), max_known_hosts_size);
}

// Every connection reads the file, so it is read with the system calls
// themselves: opening a stream for it cost several times the reading.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
    auto failed = [&] {
        return std::unexpected(fmt::format("Cannot read {}: {}", path.string(), std::strerror(errno)));
    };
    base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ENOTDIR) return std::string();
        return failed();
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) &&
        static_cast<std::uintmax_t>(status.st_size) > max_known_hosts_size) {
        return std::unexpected(too_large(path));
    }
    // Read straight into the text at the size seen; what a file grown
    // meanwhile holds beyond it comes through a small buffer, so the text is
    // not reallocated for the empty read that ends every file.
    std::string content(S_ISREG(status.st_mode) ? static_cast<std::size_t>(status.st_size) : 0, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed();
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    content.resize(filled);
    char more[1024];
    for (;;) {
        ssize_t got = ::read(fd.get(), more, sizeof more);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed();
        if (got == 0) return content;
        if (content.size() + static_cast<std::size_t>(got) > max_known_hosts_size) {
            return std::unexpected(too_large(path));
        }
        content.append(more, static_cast<std::size_t>(got));
    }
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
        auto blob = detail::base64_decode(fields[2]);
        if (!blob) continue;
        entries.push_back(
            {number, std::string(fields[0]), std::string(fields[1]), std::string(blob->expose()), revoked});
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
    return "SHA256:" +
           detail::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false);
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

    if (auto folder = ensure_folder(file_); !folder) return std::unexpected(folder.error());
    auto lock = lock_for_update(file_);
    if (!lock) return std::unexpected(lock.error());
    // Another connection, here or in another process, may have recorded this
    // host while we looked.
    auto content = read_file(file_);
    if (!content) return std::unexpected(content.error());
    if (auto decided = decide(entries_for(*content, name), key_blob)) return *decided;

    std::string type = key_type_of(key_blob);
    if (type.empty()) return std::unexpected("The server's host key is malformed");
    std::string updated = *content;
    if (!updated.empty() && !updated.ends_with('\n')) updated += '\n';
    updated += fmt::format("{} {} {}\n", name, type, detail::base64_encode(key_blob));
    if (auto written = base::write_file_atomically(file_, updated); !written) {
        return std::unexpected(written.error().chained_text());
    }
    return HostKeyCheck{HostKeyVerdict::recorded, {}};
}

}  // namespace installer_commons::remote::ssh

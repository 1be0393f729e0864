/*
 * Encodes configuration values as bytes and digests them with SHA-256. Callers write values in a
 * fixed order into a growing buffer, and finish hands that buffer to fingerprint_hex. Paths take a
 * longer way: a Windows prefix is recognised and encoded first, then the remaining components are
 * fed with a running value that records where they end. Order, width and tag numbers are all part
 * of the stored result, so changing any of them makes old fingerprints differ.
 */
#include "commons/engine/core/fingerprint.h"

#include <bit>

#include "commons/base/hashing.h"

namespace installer_commons::engine {
namespace {

// Kind numbers of the Windows path prefixes, in the order the stored
// fingerprints were made with.
enum class PrefixKind : std::uint64_t {
    verbatim = 0,          // \\?\name
    verbatim_unc = 1,      // \\?\UNC\server\share
    verbatim_disk = 2,     // \\?\C:
    device_namespace = 3,  // \\.\name
    unc = 4,               // \\server\share
    disk = 5,              // C:
};

// The views point into the path given to parse_prefix and are valid only as long as that text is.
struct PathPrefix {
    PrefixKind kind;
    std::string_view first{};   // name or server
    std::string_view second{};  // share
    char drive = 0;             // upper-cased, disk kinds only
    std::size_t length = 0;     // bytes of the path the prefix takes

    bool verbatim() const {
        return kind == PrefixKind::verbatim || kind == PrefixKind::verbatim_unc || kind == PrefixKind::verbatim_disk;
    }
};

bool is_separator(char c) { return c == '\\' || c == '/'; }
// After a verbatim prefix only the backslash separates: the text is passed to
// the file system as it stands.
bool is_separator(char c, bool verbatim) { return verbatim ? c == '\\' : is_separator(c); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The text up to the first separator, and what follows that separator.
std::pair<std::string_view, std::string_view> next_component(std::string_view path, bool verbatim) {
    // "srv/sh/x" gives "srv" and "sh/x"; without a separator the whole text is the component and
    // the rest is empty.
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (is_separator(path[i], verbatim)) return {path.substr(0, i), path.substr(i + 1)};
    }
    return {path, {}};
}

// Counts the separator before the share as well; an absent share takes no bytes.
std::size_t share_length(std::string_view share) { return share.empty() ? 0 : 1 + share.size(); }

// Tries the longer forms before the shorter ones, since they all begin with two separators.
// Nothing is returned for a path without a prefix, which is then hashed as components alone.
std::optional<PathPrefix> parse_prefix(std::string_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        // Backslashes are required here: "//?/C:/a" does not match and is read further down as
        // server "?" with share "C:".
        if (path.starts_with(R"(\\?\)")) {
            std::string_view rest = path.substr(4);
            if (rest.starts_with(R"(UNC\)")) {
                auto [server, after_server] = next_component(rest.substr(4), true);
                auto share = next_component(after_server, true).first;
                // The 8 covers the marker and "UNC\". For \\?\UNC\srv\sh\x the prefix takes 8 + 3
                // + 3 = 14 bytes, leaving "\x".
                return PathPrefix{.kind = PrefixKind::verbatim_unc,
                                  .first = server,
                                  .second = share,
                                  .length = 8 + server.size() + share_length(share)};
            }
            // Only an exact drive counts after a verbatim prefix.
            if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':' &&
                (rest.size() == 2 || rest[2] == '\\')) {
                return PathPrefix{.kind = PrefixKind::verbatim_disk, .drive = ascii_upper(rest[0]), .length = 6};
            }
            // Text such as "C:name" is no exact drive and ends up here as a plain name.
            auto name = next_component(rest, true).first;
            return PathPrefix{.kind = PrefixKind::verbatim, .first = name, .length = 4 + name.size()};
        }
        if (path.size() >= 4 && path[2] == '.' && is_separator(path[3])) {
            auto name = next_component(path.substr(4), false).first;
            return PathPrefix{.kind = PrefixKind::device_namespace, .first = name, .length = 4 + name.size()};
        }
        auto [server, after_server] = next_component(path.substr(2), false);
        auto share = next_component(after_server, false).first;
        // Both parts are needed: \\server alone has no prefix, and "server" is later fed as an
        // ordinary component.
        if (server.empty() || share.empty()) return std::nullopt;
        return PathPrefix{.kind = PrefixKind::unc,
                          .first = server,
                          .second = share,
                          .length = 2 + server.size() + share_length(share)};
    }
    if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
        return PathPrefix{.kind = PrefixKind::disk, .drive = ascii_upper(path[0]), .length = 2};
    }
    return std::nullopt;
}

// The kind goes first because it tells how the following bytes are laid out. Names carry their
// length, so server and share cannot run into each other.
void write_prefix(FingerprintHasher& hasher, const PathPrefix& prefix) {
    hasher.write_u64(static_cast<std::uint64_t>(prefix.kind));
    switch (prefix.kind) {
        case PrefixKind::verbatim_disk:
        case PrefixKind::disk: hasher.write_u8(static_cast<std::uint8_t>(prefix.drive)); break;
        case PrefixKind::verbatim:
        case PrefixKind::device_namespace: hasher.write_byte_string(prefix.first); break;
        case PrefixKind::verbatim_unc:
        case PrefixKind::unc:
            hasher.write_byte_string(prefix.first);
            hasher.write_byte_string(prefix.second);
            break;
    }
}

}  // namespace

void FingerprintHasher::write_u64(std::uint64_t value) {
    // Shifting instead of copying memory puts the lowest byte first on any host.
    for (int i = 0; i < 8; ++i) buffer_.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void FingerprintHasher::write_u16(std::uint16_t value) {
    buffer_.push_back(static_cast<std::uint8_t>(value));
    buffer_.push_back(static_cast<std::uint8_t>(value >> 8));
}

void FingerprintHasher::write_u8(std::uint8_t value) { buffer_.push_back(value); }

void FingerprintHasher::write_text(std::string_view text) {
    write_raw(text);
    buffer_.push_back(0xFF);
}

void FingerprintHasher::write_byte_string(std::string_view bytes) {
    write_u64(bytes.size());
    write_raw(bytes);
}

void FingerprintHasher::write_raw(std::string_view bytes) { buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); }

void FingerprintHasher::write_uuid(std::span<const std::uint8_t, 16> bytes) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

void FingerprintHasher::write_optional_text(const std::optional<std::string>& text) {
    // The tag keeps an absent text (eight zero bytes) apart from an empty one (a tag of 1, then
    // 0xFF).
    write_presence(text.has_value());
    if (text) write_text(*text);
}

void FingerprintHasher::write_optional_u16(const std::optional<std::uint16_t>& value) {
    write_presence(value.has_value());
    if (value) write_u16(*value);
}

// Gives the buffer away, hence callable only on an expiring hasher; read bytes() beforehand if
// they are needed.
std::string FingerprintHasher::finish() && { return fingerprint_hex(std::move(buffer_)); }

std::string fingerprint_hex(std::vector<std::uint8_t> buffer) {
    return base::to_hex(base::sha256(std::string_view(reinterpret_cast<const char*>(buffer.data()), buffer.size())));
}

void hash_path(FingerprintHasher& hasher, std::string_view path) {
    auto prefix = parse_prefix(path);
    bool verbatim = false;
    if (prefix) {
        write_prefix(hasher, *prefix);
        verbatim = prefix->verbatim();
        // Must follow write_prefix and use its length, so that no prefix text is fed again as a
        // component.
        path.remove_prefix(prefix->length);
    }

    // Components are fed back to back without separators; the accumulator of
    // their lengths keeps "ab/c" and "a/bc" apart.
    std::uint64_t accumulator = 0;
    auto feed = [&](std::string_view component) {
        hasher.write_raw(component);
        // Rotating after each addition makes the position of a length count, not just the sum. For
        // "keys" and "id": 0 + 4 rotated by 2 is 1, then 1 + 2 = 3 rotated by 2 is
        // 0xC000000000000000.
        accumulator = std::rotr(accumulator + component.size(), 2);
    };
    std::size_t start = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!is_separator(path[i], verbatim)) continue;
        // An empty stretch comes from a leading or doubled separator and is not fed, so it leaves
        // the accumulator alone as well.
        if (i > start) feed(path.substr(start, i - start));
        start = i + 1;
        // A "." right after a separator names the same folder; a "." at the
        // very start of the path is kept.
        if (!verbatim) {
            std::string_view tail = path.substr(start);
            // Moves the start past the dot, so the next separator finds an empty stretch. In
            // "/a/./b" the start goes from 3 to 4 and the separator at 4 feeds nothing. ".." fails
            // the test and is kept.
            if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && is_separator(tail[1]))) start += 1;
        }
    }
    // The last component has no separator after it to trigger the feed in the loop.
    if (start < path.size()) feed(path.substr(start));
    // Written even when nothing was fed: an empty path yields eight zero bytes.
    hasher.write_u64(accumulator);
}

}  // namespace installer_commons::engine

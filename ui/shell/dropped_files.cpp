#include "ui/shell/dropped_files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"
#include "commons/base/owned_fd.h"

namespace installer_ui_lib::shell {
namespace base = installer_commons::base;
namespace log = installer_commons::base::log;
namespace {

constexpr std::string_view drop_log_target = "installer_ui_lib::shell::dropped_files";

// Why a file could not be read, as the page is told it (dropped_files.h):
// the page says it in its own words, in the language the operator reads at
// that moment, which the system's own text would not follow.
std::string_view failure_code(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR: return "not_found";
        case EACCES:
        case EPERM: return "no_permission";
        case EFBIG:
        case EOVERFLOW: return "too_large";
        default: return "unreadable";
    }
}

// The local path an address names, or none: another scheme, or a file of
// another machine (a file manager of a remote session names its own files
// with its host name, and a path here would be a different file).
std::optional<std::string> local_path(const std::string& uri) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(uri.c_str(), &host, nullptr);
    std::optional<std::string> local;
    const bool this_machine =
        host == nullptr || std::string_view(host) == "localhost" || std::string_view(host) == g_get_host_name();
    if (path != nullptr && this_machine) local = path;
    g_free(path);
    g_free(host);
    return local;
}

// What a path names, as far as the page is concerned: a regular file, what
// is left out as a folder is (any other kind of file), or a file that cannot
// be looked at, with why.
struct Looked {
    enum class Kind { regular, left_out, unknown } kind;
    int error = 0;
};

Looked look_at(const std::string& path) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) return {Looked::Kind::unknown, errno};
    return {S_ISREG(metadata.st_mode) ? Looked::Kind::regular : Looked::Kind::left_out};
}

struct FileRead {
    std::string bytes;
    std::string_view failure;  // a code of dropped_files.h, or empty
};

// The log keeps the system's own words, which the page does not show.
FileRead read_failure(const std::string& path, int error) {
    log::info(drop_log_target, "Could not read the dropped file {}: {}", base::sanitize_for_message(path),
              std::system_category().message(error));
    return {{}, failure_code(error)};
}

// At most `max_bytes` of the regular file at `path`.
FileRead read_regular_file(const std::string& path, std::size_t max_bytes) {
    // Not blocking: the path may have become a FIFO since it was looked at.
    const base::OwnedFd descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!descriptor) return read_failure(path, errno);
    struct stat metadata {};
    if (::fstat(descriptor.get(), &metadata) != 0) return read_failure(path, errno);
    if (!S_ISREG(metadata.st_mode)) return {{}, "not_regular"};
    FileRead read;
    char buffer[65536];
    // One byte past the bound tells a file that is longer from one that
    // fills it exactly.
    while (read.bytes.size() <= max_bytes) {
        const std::size_t wanted = std::min(sizeof buffer, max_bytes + 1 - read.bytes.size());
        const ssize_t got = ::read(descriptor.get(), buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return read_failure(path, errno);
        if (got == 0) break;
        read.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (read.bytes.size() > max_bytes) return {{}, "too_large"};
    return read;
}

// The page's rule for a configuration's name, which picks the one file it
// imports.
bool is_configuration_name(std::string_view name) {
    auto ends_with = [name](std::string_view suffix) {
        return name.size() >= suffix.size() &&
               g_ascii_strncasecmp(name.data() + name.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
    };
    return ends_with(".yaml") || ends_with(".yml");
}

std::string base64(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    return text;
}

}  // namespace

bool holds_dropped_file(const std::vector<std::string>& uris, DroppedFileLimits limits) {
    if (uris.size() > limits.max_items) return true;
    return std::ranges::any_of(uris, [](const std::string& uri) {
        auto path = local_path(uri);
        return path && look_at(*path).kind != Looked::Kind::left_out;
    });
}

DropReading read_dropped_files(const std::vector<std::string>& uris, DroppedFileLimits limits) {
    if (uris.size() > limits.max_items) {
        log::info(drop_log_target, "Refused a drop of more than {} items", limits.max_items);
        return {nlohmann::json{{"too_many_items", limits.max_items}}.dump(), false};
    }
    DropReading reading;
    auto files = nlohmann::json::array();
    auto refused = nlohmann::json::array();
    std::size_t refused_count = 0;
    // Logged once for the drop: a folder's worth of items left out would
    // otherwise fill the log.
    std::size_t left_out = 0;
    std::string first_left_out;
    bool read_one = false;
    for (const std::string& uri : uris) {
        auto path = local_path(uri);
        const Looked looked = path ? look_at(*path) : Looked{Looked::Kind::left_out};
        if (looked.kind == Looked::Kind::left_out) {
            if (left_out++ == 0) first_left_out = path ? *path : uri;
            continue;
        }
        gchar* shown = g_filename_display_basename(path->c_str());
        std::string name(shown);
        g_free(shown);
        if (!is_configuration_name(name)) {
            if (refused_count++ < limits.max_named) refused.push_back(std::move(name));
            continue;
        }
        if (read_one) continue;
        read_one = true;
        nlohmann::json file = {{"name", std::move(name)}};
        const FileRead read = looked.kind == Looked::Kind::unknown ? read_failure(*path, looked.error)
                                                                   : read_regular_file(*path, limits.max_bytes);
        if (read.failure.empty()) file["bytes"] = base64(read.bytes);
        else file["error"] = read.failure;
        reading.configuration_read = read.failure.empty();
        files.push_back(std::move(file));
    }
    if (left_out > 0)
        log::info(drop_log_target,
                  "Left out {} dropped items that are not regular files of this machine, the first of them {}",
                  left_out, base::sanitize_for_message(first_left_out));
    const nlohmann::json payload = {
        {"files", std::move(files)}, {"refused", std::move(refused)}, {"refused_count", refused_count}};
    reading.payload = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reading;
}

}  // namespace installer_ui_lib::shell

#include "ui/shell/dropped_files.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <expected>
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

std::string error_text(int error) { return std::system_category().message(error); }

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

struct FileRead {
    std::string bytes;
    bool cut = false;
};

// At most `max_bytes` of a regular file; none for anything else, which is
// left out as a dropped folder is.
std::optional<std::expected<FileRead, int>> read_regular_file(const std::string& path, std::size_t max_bytes) {
    struct stat metadata {};
    if (::stat(path.c_str(), &metadata) != 0) return std::unexpected(errno);
    if (!S_ISREG(metadata.st_mode)) return std::nullopt;
    // Not blocking: the path may have become a FIFO since.
    const base::OwnedFd descriptor(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!descriptor) return std::unexpected(errno);
    if (::fstat(descriptor.get(), &metadata) != 0 || !S_ISREG(metadata.st_mode)) return std::nullopt;
    FileRead read;
    char buffer[65536];
    // One byte past the bound tells a file that is longer from one that
    // fills it exactly.
    while (read.bytes.size() <= max_bytes) {
        const std::size_t wanted = std::min(sizeof buffer, max_bytes + 1 - read.bytes.size());
        const ssize_t got = ::read(descriptor.get(), buffer, wanted);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) break;
        read.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (read.bytes.size() > max_bytes) {
        read.bytes.resize(max_bytes);
        read.cut = true;
    }
    return read;
}

std::string base64(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    return text;
}

}  // namespace

std::string read_dropped_files(const std::vector<std::string>& uris, DroppedFileLimits limits) {
    auto files = nlohmann::json::array();
    for (const auto& uri : uris) {
        if (files.size() >= limits.max_files) {
            log::info(drop_log_target, "Dropped files past the first {} were left out", limits.max_files);
            break;
        }
        auto path = local_path(uri);
        if (!path) {
            log::info(drop_log_target, "Left out a dropped item that is not a file of this machine: {}",
                      base::sanitize_for_message(uri));
            continue;
        }
        gchar* shown = g_filename_display_basename(path->c_str());
        nlohmann::json file = {{"name", shown}};
        g_free(shown);
        auto read = read_regular_file(*path, limits.max_bytes);
        if (!read) {
            log::info(drop_log_target, "Left out a dropped item that is not a regular file: {}",
                      base::sanitize_for_message(*path));
            continue;
        }
        if (!*read) {
            file["error"] = error_text(read->error());
        } else {
            file["bytes"] = base64((*read)->bytes);
            if ((*read)->cut) file["cut"] = true;
        }
        files.push_back(std::move(file));
    }
    return nlohmann::json{{"files", std::move(files)}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace installer_ui_lib::shell

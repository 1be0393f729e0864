#include "commons/engine/store/state_dir.h"

#include <errno.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "commons/base/files.h"
#include "commons/base/os_error.h"
#include "commons/base/utf8.h"

namespace installer_commons::engine::store {
namespace {

constexpr std::string_view state_dir_name = ".vantor-installer";

}  // namespace

std::string absolutize_path(std::string_view path, const base::Environment& environment) {
    std::string expanded = base::expand_tilde(path, base::home_dir(environment));
    if (expanded.empty()) return expanded;
    // No file operation can take a NUL byte; such a path cannot be resolved
    // and is handed back as expanded.
    if (expanded.find('\0') != std::string::npos) return expanded;
    std::error_code error;
    auto absolute = std::filesystem::absolute(expanded, error);
    if (error) return expanded;
    auto normal = absolute.lexically_normal().string();
    // lexically_normal keeps a trailing separator as an empty last element;
    // the directory is the same without it.
    if (normal.size() > 1 && normal.ends_with('/')) normal.pop_back();
    return normal;
}

std::string default_state_dir(const base::Environment& environment) {
    if (auto value = environment.variable("INSTALLER_STATE_DIR")) return absolutize_path(*value, environment);
    if (auto home = base::home_dir(environment))
        return absolutize_path((std::filesystem::path(*home) / state_dir_name).string(), environment);
    return absolutize_path(state_dir_name, environment);
}

namespace {

// Creates one folder owner-only. EEXIST is left to the caller, which checks
// what is there.
int make_owner_only_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0) return errno;
    // mkdir's mode passes through the umask, which can only take bits away;
    // chmod states the intent exactly.
    if (::chmod(dir.c_str(), 0700) != 0) return errno;
    return 0;
}

int ensure_dir(const std::filesystem::path& dir) {
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT) return errno;
    int error = make_owner_only_dir(dir);
    if (error == EEXIST) {
        // Another process made it between the test and the mkdir.
        if (::stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
        return errno;
    }
    return error;
}

}  // namespace

base::Status create_state_dir(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    std::filesystem::path prefix;
    for (const auto& part : dir) {
        prefix /= part;
        if (part.empty() || part == "/" || part == "." || part == "..") continue;
        if (int error = ensure_dir(prefix); error != 0) {
            return std::unexpected(
                base::os_error(error).context("Failed to create state directory '" + display_path(dir) + "'"));
        }
    }
    return {};
}

std::string display_path(const std::filesystem::path& path) { return base::decode_utf8_lossy(path.native()); }

}  // namespace installer_commons::engine::store

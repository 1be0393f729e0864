/*
 * Finds out whether the state directory can be used by really writing to it, and turns a failure
 * into a text for the operator. `check_state_dir` picks the path and hands it to
 * `check_state_dir_at`, which creates the directory if needed, makes a new probe file under a
 * random name, writes to it and removes it. A failure comes back as a StartupError with an error
 * code and a finished message, which `show_start_error_dialog` shows with advice.
 */
#include "ui/state_dir_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "commons/base/files.h"
#include "commons/base/owned_fd.h"
#include "commons/engine/store/state_dir.h"
#include "ui/shell/start_error_dialog.h"

namespace installer_ui_lib {
namespace fs = std::filesystem;
using installer_commons::engine::store::display_path;
namespace {

constexpr std::string_view probe_prefix = ".write-probe";
constexpr std::string_view probe_content = "vantorel-installer";
// Bounds the search for a free name, so a suffix source that keeps repeating a taken one ends in
// an error, not an endless loop.
constexpr int max_probe_attempts = 65536;

// Owns the probe's descriptor; removes the probe when done, then the
// descriptor closes.
class ProbeFile {
public:
    ProbeFile(installer_commons::base::OwnedFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    // A copy would unlink the same path a second time.
    ProbeFile(const ProbeFile&) = delete;
    ProbeFile& operator=(const ProbeFile&) = delete;
    ~ProbeFile() {
        ::unlink(path_.c_str());  // a failure to remove is ignored
    }
    int fd() const { return fd_.get(); }

private:
    installer_commons::base::OwnedFd fd_;
    std::string path_;
};

std::error_code errno_code(int value) { return {value, std::generic_category()}; }

}  // namespace

std::string to_string(const StartupError& error) { return error.message; }

// Values are compared with errno constants only in the two categories that carry them. EIO shares
// its words with foreign categories, so a write that stalls at zero bytes reads "other error".
std::string error_kind_text(std::error_code error) {
    if (error.category() != std::generic_category() && error.category() != std::system_category()) return "other error";
    switch (error.value()) {
        case EACCES:
        case EPERM: return "permission denied";
        case ENOENT: return "entity not found";
        case EEXIST: return "entity already exists";
        case ENOSPC: return "no storage space";
        case EROFS: return "read-only filesystem or storage medium";
        case EDQUOT: return "filesystem quota exceeded";
        case ENOTDIR: return "not a directory";
        case EISDIR: return "is a directory";
        case ENAMETOOLONG: return "filename too long";
        case ELOOP: return "filesystem loop or indirection limit (e.g. symlink loop)";
        case EFBIG: return "file too large";
        case EBUSY: return "resource busy";
        case ETXTBSY: return "executable file busy";
        case EINVAL: return "invalid input parameter";
        case EINTR: return "operation interrupted";
        case EIO: return "other error";
        case ENOMEM: return "out of memory";
        default: return "uncategorized error";
    }
}

StartupError state_dir_not_writable_error(const std::string& path, std::error_code cause) {
    return {cause, fmt::format("State directory '{}' is not writable: {}", display_path(path), error_kind_text(cause))};
}

std::string random_probe_suffix() { return installer_commons::base::random_name_part(6); }

std::expected<void, StartupError> check_state_dir_at(const std::string& path,
                                                     const std::function<std::string()>& next_suffix) {
    // The empty path names the current directory, which exists.
    if (!path.empty()) {
        struct stat metadata {};
        // stat follows links, so a link to a directory passes; any failure, not just a missing
        // path, goes on to creation.
        if (::stat(path.c_str(), &metadata) != 0) {
            // The store's own creation, so a dangling link or a racing
            // creator fails here as it would there, not later as "not
            // writable".
            auto created = installer_commons::engine::store::create_state_dir(path);
            // Read before building the error below can change errno; it is used only if creation
            // failed.
            int cause = errno;
            if (!created) return std::unexpected(StartupError{errno_code(cause), created.error().chained_text()});
        } else if (!S_ISDIR(metadata.st_mode)) {
            return std::unexpected(
                StartupError{errno_code(ENOTDIR),
                             fmt::format("State path '{}' already exists but is not a directory", display_path(path))});
        }
    }

    installer_commons::base::OwnedFd fd;
    int open_error = 0;
    std::string probe_path;
    for (int attempt = 0; attempt < max_probe_attempts; ++attempt) {
        std::string name = std::string(probe_prefix) + next_suffix();
        probe_path = path.empty() ? name : (fs::path(path) / name).string();
        // O_EXCL refuses a name that exists, even as a dangling link, so the probe never opens or
        // overwrites a file that was there before. Only EEXIST leads to another name; an error
        // such as EROFS would not go away with a new one.
        fd.reset(::open(probe_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        open_error = errno;
        if (fd || open_error != EEXIST) break;
    }
    if (!fd) {
        // Every name taken reads as "already exists", as the last open said.
        return std::unexpected(state_dir_not_writable_error(path, errno_code(open_error)));
    }
    // Built only once the open has succeeded; from here on every return removes the probe.
    ProbeFile probe(std::move(fd), probe_path);

    std::string_view rest = probe_content;
    // Creating a file can succeed on a full disk where writing fails, so content is written too. A
    // write may be short: after 10 of the 18 bytes, the next one sends the remaining 8.
    while (!rest.empty()) {
        ssize_t written = ::write(probe.fd(), rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        // The error takes errno before the probe's destructor runs, whose unlink could change it.
        if (written < 0) return std::unexpected(state_dir_not_writable_error(path, errno_code(errno)));
        // A write that makes no progress would loop forever.
        if (written == 0) return std::unexpected(state_dir_not_writable_error(path, errno_code(EIO)));
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, StartupError> check_state_dir(const installer_commons::base::Environment& environment) {
    using installer_commons::engine::store::absolutize_path;
    using installer_commons::engine::store::default_state_dir;
    return check_state_dir_at(absolutize_path(default_state_dir(environment), environment), random_probe_suffix);
}

void show_start_error_dialog(const StartupError& error) {
    shell::show_error_dialog(
        start_error_title,
        fmt::format("{}\n\nEither give that directory write permission, or set the INSTALLER_STATE_DIR environment "
                    "variable to a different writable location. Then start the installer again.",
                    to_string(error)));
}

}  // namespace installer_ui_lib

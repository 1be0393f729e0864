/*
 * Reads a state file into checked UTF-8 text, replaces one through an atomic write, and tells a
 * kept kubeconfig by its name and place. Read failures travel as an errno value, so a caller can
 * tell a missing file from other causes before asking for the text. Write failures are rebuilt so
 * that the caller's message stands outermost.
 */
#include "commons/engine/store/state_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "commons/base/files.h"
#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/utf8.h"

namespace installer_commons::engine::store {

bool FileReadFailure::missing() const { return errnum == ENOENT; }

std::string FileReadFailure::text() const {
    // A failed system call sets a nonzero errno, which leaves 0 free to mark bad UTF-8.
    if (errnum == 0) return "stream did not contain valid UTF-8";
    return base::os_error_text(errnum);
}

std::expected<std::string, FileReadFailure> read_state_file(const std::filesystem::path& path) {
    base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(FileReadFailure{errno});
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            // A signal arrived before any byte was read; nothing is lost, so the read is repeated.
            if (errno == EINTR) continue;
            return std::unexpected(FileReadFailure{errno});
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // Tested after each chunk, so the text exceeds the bound by at most one buffer (16384
        // bytes) before the read is given up. A file of exactly the bound passes.
        if (text.size() > max_state_file_bytes) return std::unexpected(FileReadFailure{EFBIG});
    }
    // Checked on the whole text, because a character of several bytes may be split between two
    // reads.
    if (!base::is_valid_utf8(text)) return std::unexpected(FileReadFailure{0});
    return text;
}

base::Status replace_state_file(const std::filesystem::path& path, std::string_view bytes, std::string message,
                                const base::FileOperations& files) {
    auto written = base::write_file_atomically(path, bytes, files);
    if (written) return {};
    // The atomic write names the file in its own outer message; the store's
    // message names it already, so only the causes below are kept.
    const auto& chain = written.error().chain();
    // The chain runs from the outermost message to the root cause. A single entry has no cause
    // below it, so it is kept as the cause itself.
    if (chain.size() < 2) return std::unexpected(base::Error(chain.front()).context(std::move(message)));
    base::Error cause(chain.back());
    // Rebuilds from the root outwards and stops before the outermost entry: {outer, A, B} starts
    // as B, gains A, and ends as {message, A, B}. With two entries the loop does not run.
    for (auto it = chain.rbegin() + 1; it != chain.rend() - 1; ++it) cause = std::move(cause).context(*it);
    return std::unexpected(std::move(cause).context(std::move(message)));
}

bool is_kept_kubeconfig(const std::filesystem::path& path, const std::filesystem::path& state_dir) {
    // The paths are compared as written, without asking the file system, so state_dir has to be
    // spelled like the file's parent, with no trailing slash.
    if (path.parent_path() != state_dir) return false;
    const std::string name = path.filename().string();
    // The prefix ".tmp" and six characters make exactly 10, so ".tmpAb12Cd" goes on to the next
    // test and ".tmpAb12" does not.
    if (name.size() != kept_kubeconfig_prefix.size() + 6 || !name.starts_with(kept_kubeconfig_prefix)) return false;
    // The cast is needed because isalnum is undefined for negative values, which a plain char may
    // hold for bytes above 127.
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kept_kubeconfig_prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace installer_commons::engine::store

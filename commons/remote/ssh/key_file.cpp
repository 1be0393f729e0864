/*
 * Reads a private-key file whole into a wiping buffer. The path is examined first, then opened,
 * and the type and size are checked on the descriptor before the first read. The loop then reads
 * to the end of the file and applies the limit again as it goes.
 */
#include "commons/remote/ssh/key_file.h"

#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace installer_commons::remote::ssh {

std::expected<base::SecretText, KeyFileError> read_key_file(const std::filesystem::path& path, std::size_t limit) {
    auto failed = [&](std::string what) { return std::unexpected(KeyFileError{false, std::move(what)}); };
    struct stat info {};
    // This first look serves to tell a path that cannot be examined, the only failure with
    // `not_found` set, from later ones.
    if (::stat(path.c_str(), &info) != 0) {
        return std::unexpected(
            KeyFileError{true, fmt::format("cannot examine {}: {}", path.string(), base::os_error_text(errno))});
    }
    // Non-blocking, so that opening a FIFO cannot wait for a writer; the type
    // is checked on the opened descriptor, which no rename can swap.
    base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return failed(fmt::format("cannot open {}: {}", path.string(), base::os_error_text(errno)));
    if (::fstat(fd.get(), &info) != 0) {
        return failed(fmt::format("cannot examine {}: {}", path.string(), base::os_error_text(errno)));
    }
    if (!S_ISREG(info.st_mode)) return failed(fmt::format("{} is not a regular file", path.string()));
    if (static_cast<std::uintmax_t>(info.st_size) > limit) {
        return failed(fmt::format("{} holds {} bytes, more than a private key file can ({} bytes)", path.string(),
                                  info.st_size, limit));
    }
    base::SecretText content;
    content.reserve(static_cast<std::size_t>(info.st_size));
    constexpr std::size_t chunk = 4096;
    for (;;) {
        // The file may grow while it is read; the limit holds all the same.
        if (content.size() > limit) {
            return failed(fmt::format("{} holds more than a private key file can ({} bytes)", path.string(), limit));
        }
        std::size_t used = content.size();
        content.resize(used + chunk);
        ssize_t n = ::read(fd.get(), content.data() + used, chunk);
        if (n < 0 && errno == EINTR) {
            // Takes back the chunk just added; otherwise its unread bytes would stay in the key.
            content.truncate(used);
            continue;
        }
        if (n < 0) {
            // Saved first, since building the message may change errno.
            int error = errno;
            return failed(fmt::format("cannot read {}: {}", path.string(), base::os_error_text(error)));
        }
        // Keeps only what arrived, as a read may return less than a chunk; zero bytes mean the
        // end.
        content.truncate(used + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    return content;
}

}  // namespace installer_commons::remote::ssh

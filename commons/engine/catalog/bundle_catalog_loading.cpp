/*
 * Picks the source of the catalog, reads a chosen file under a size bound and hands its text to
 * parse_bundle_catalog. The environment overload settles on one path first and passes it on as the
 * option path; the embedded text is used only when neither path is set. Errors from reading are
 * returned unchanged.
 */
#include "commons/engine/catalog/bundle_catalog_loading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/core.h>

#include "commons/base/debug_format.h"
#include "commons/base/os_error.h"
#include "commons/base/owned_fd.h"
#include "commons/base/utf8.h"
#include "commons/engine/catalog/embedded_catalog.h"

namespace installer_commons::engine::catalog {

namespace {

base::Result<std::string> read_file(const std::string& path) {
    base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(base::os_error(errno));
    // The size from fstat is only a hint: if it fails or the file is a device, the reserve is
    // skipped and the loop still enforces the bound.
    std::string text;
    // Sized once for a regular file, so that its text is not held in a
    // buffer grown to twice its size.
    if (struct stat status{}; ::fstat(fd.get(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0)
        text.reserve(std::min<std::size_t>(static_cast<std::size_t>(status.st_size), max_catalog_file_bytes + 1));
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            return std::unexpected(base::os_error(errno));
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each chunk, so the text passes the bound by at most one buffer.
        if (text.size() > max_catalog_file_bytes)
            return base::fail(fmt::format("the catalog file '{}' is larger than {} bytes",
                                          base::sanitize_for_message(path), max_catalog_file_bytes));
    }
    // Checked on the whole text, since a character may straddle two chunks.
    if (!base::is_valid_utf8(text)) return base::fail("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

base::Result<Bundle> load_bundle_catalog(const std::optional<std::string>& option_path,
                                         const std::optional<std::string>& environment_path) {
    // Tests whether a path is set, not whether it is empty.
    const std::optional<std::string>& path = option_path ? option_path : environment_path;
    if (!path) return parse_bundle_catalog(embedded_catalog_text());
    auto text = read_file(*path);
    if (!text) return std::unexpected(std::move(text.error()));
    return parse_bundle_catalog(std::make_shared<const std::string>(std::move(*text)));
}

std::optional<std::string> chosen_catalog_file(const base::Environment& environment) {
    if (auto option = environment.option(bundle_environment_variable)) return std::string(*option);
    if (auto value = environment.variable(bundle_environment_variable)) return std::string(*value);
    return std::nullopt;
}

base::Result<Bundle> load_bundle_catalog(const base::Environment& environment) {
    return load_bundle_catalog(chosen_catalog_file(environment), std::nullopt);
}

}  // namespace installer_commons::engine::catalog

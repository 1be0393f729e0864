#pragma once
// Reading and replacing the files of the state directory (meta.yaml,
// config.yaml, deployment-id) with the store's messages.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "commons/base/error.h"
#include "commons/base/files.h"

namespace installer_commons::engine::store {

// Why a file of the state directory could not be read: an operating-system
// error, or bytes that are not UTF-8.
struct FileReadFailure {
    int errnum = 0;  // 0 when the bytes were read but are not UTF-8
    bool missing() const;
    // "No such file or directory (os error 2)", "stream did not contain valid UTF-8".
    std::string text() const;
};

// The store writes these files itself and they hold a few kilobytes; one
// grown past the bound the documents' own reader sets for its text is not a
// run state, and is not read into memory whole.
inline constexpr std::size_t max_state_file_bytes = std::size_t{16} << 20;

// The whole file as UTF-8 text; a file larger than max_state_file_bytes fails
// as the system's own "File too large" (EFBIG), before the rest is read.
std::expected<std::string, FileReadFailure> read_state_file(const std::filesystem::path& path);

// Replaces the file atomically and owner-only (0600): a write cut short leaves
// the previous file whole. The error is `message` over the operating-system
// cause.
base::Status replace_state_file(const std::filesystem::path& path, std::string_view bytes, std::string message,
                                const base::FileOperations& files = base::real_file_operations());

// The kubeconfig that temporary-file mode keeps in the state directory for
// the recorded cluster: the prefix and six random letters or digits. It
// belongs to the run state, so resetting the state removes it.
inline constexpr std::string_view kept_kubeconfig_prefix = ".tmp";
bool is_kept_kubeconfig(const std::filesystem::path& path, const std::filesystem::path& state_dir);

}  // namespace installer_commons::engine::store

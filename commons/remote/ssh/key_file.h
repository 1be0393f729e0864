#pragma once
// The one reader of private-key files, for the SSH client and the agent alike:
// only a regular file is read, never more than a key could possibly need, and
// the bytes go straight into a wiping buffer.

#include "commons/base/secret_text.h"

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace installer_commons::remote::ssh {

// Far above any real key (an RSA key of 16384 bits takes about 13 kB in any
// form), so only something that is not a key file reaches it.
inline constexpr std::size_t max_key_file_size = 1024 * 1024;

struct KeyFileError {
    // The path cannot be examined at all (missing, or a folder on the way
    // that cannot be searched).
    bool not_found = false;
    // The system's reason, naming the path.
    std::string message;
};

// The whole content of the file. A FIFO, a device or a folder is refused
// without reading from it, and so is a file larger than `limit`.
std::expected<base::SecretText, KeyFileError> read_key_file(const std::filesystem::path& path,
                                                            std::size_t limit = max_key_file_size);

}  // namespace installer_commons::remote::ssh

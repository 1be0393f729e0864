/*
 * Turns raw bytes into UTF-8 text, keeping well-formed sequences and replacing what cannot be
 * decoded.
 */
#include "commons/installer/utils/wsl/text_output.h"

#include "commons/config/unicode_text.h"

namespace installer_commons::installer::utils::wsl::detail {

std::string decode_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    std::size_t at = 0;
    // The loop relies on decode_utf8 moving the position forward on failure too; each failure adds
    // one U+FFFD.
    while (at < bytes.size()) {
        std::size_t start = at;
        if (config::decode_utf8(bytes, at)) text.append(bytes.substr(start, at - start));
        else text.append("\xEF\xBF\xBD");
    }
    return text;
}

std::string decode_trimmed(std::string_view bytes) {
    return std::string(config::trim_white_space(decode_lossy(bytes)));
}

}  // namespace installer_commons::installer::utils::wsl::detail

/*
 * Turns raw tool output into text, decoding first so that the trimming works on valid UTF-8.
 */
#include "commons/remote/wsl/text_output.h"

#include "commons/base/utf8.h"
#include "commons/config/unicode_text.h"

namespace installer_commons::remote::wsl::detail {

std::string decode_trimmed(std::string_view bytes) {
    return std::string(config::trim_white_space(base::decode_utf8_lossy(bytes)));
}

}  // namespace installer_commons::remote::wsl::detail

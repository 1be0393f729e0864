#include "ui/shell/url_opener.h"

#include <fmt/core.h>
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "commons/base/debug_format.h"
#include "commons/base/log.h"

namespace installer_ui_lib::shell {
namespace log = installer_commons::base::log;

bool is_openable_url(std::string_view url) {
    static constexpr std::array<std::string_view, 4> prefixes{"http://", "https://", "mailto:", "tel:"};
    // Control characters and blanks have no place in an address; a handler
    // might read them as a second argument.
    if (std::any_of(url.begin(), url.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
    for (auto prefix : prefixes) {
        if (url.size() <= prefix.size()) continue;
        bool same = std::equal(prefix.begin(), prefix.end(), url.begin(),
                               [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
        if (same) return true;
    }
    return false;
}

installer_commons::base::Status SystemUrlOpener::open_url(std::string_view url) {
    if (!is_openable_url(url)) return installer_commons::base::fail(fmt::format("URL not allowed: {}", url));
    GError* error = nullptr;
    std::string text(url);
    if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
        std::string message = error != nullptr ? error->message : "unknown error";
        if (error != nullptr) g_error_free(error);
        // The one line of the log for it: callers hand the failure on to the
        // page, which tells the operator, and log nothing more.
        log::warn("installer_ui_lib::shell::url_opener", "Failed to open {}: {}",
                  installer_commons::base::sanitize_for_message(text),
                  installer_commons::base::sanitize_for_message(message));
        return installer_commons::base::fail(fmt::format("Failed to open {}: {}", text, message));
    }
    return {};
}

}  // namespace installer_ui_lib::shell

#pragma once
// Which addresses leave the program for the system's default handler, and the
// opener that hands them over.

#include <string_view>

#include "ui/shell/app_handle.h"

namespace installer_ui_lib::shell {

// http://, https://, mailto: and tel: addresses (scheme in any case); nothing
// else, so a page can never make the system open a file or start a program.
bool is_openable_url(std::string_view url);

// Opens through the desktop's default handler (GIO). Refuses with
// "URL not allowed: {}" what `is_openable_url` refuses.
class SystemUrlOpener final : public UrlOpener {
public:
    installer_commons::base::Status open_url(std::string_view url) override;
};

}  // namespace installer_ui_lib::shell

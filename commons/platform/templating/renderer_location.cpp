// Where the template renderer is. Compiled alone, with the build tree's path
// of the renderer (INSTALLER_TEMPLATE_RENDERER_BUILD_PATH) defined for this
// file only, so that no other source changes with the tree it is built in.

#include <unistd.h>

#include <system_error>

#include "commons/platform/templating/renderer_protocol.h"
#include "commons/platform/templating/separate_rendering.h"

namespace installer_commons::platform::templating {

std::optional<std::filesystem::path> find_template_renderer() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error) {
        std::filesystem::path beside = program.parent_path() / template_renderer_name;
        if (::access(beside.c_str(), X_OK) == 0) return beside;
    }
#ifdef INSTALLER_TEMPLATE_RENDERER_BUILD_PATH
    if (::access(INSTALLER_TEMPLATE_RENDERER_BUILD_PATH, X_OK) == 0)
        return std::filesystem::path(INSTALLER_TEMPLATE_RENDERER_BUILD_PATH);
#endif
    return std::nullopt;
}

}  // namespace installer_commons::platform::templating

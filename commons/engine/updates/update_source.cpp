#include "commons/engine/updates/update_check.h"

// Set by the build: INSTALLER_UPDATE_LOCATION, which its configure step
// checks, and INSTALLER_RELEASE_TAG.
#if !defined(INSTALLER_UPDATE_LOCATION) || !defined(INSTALLER_RELEASE_TAG)
#error "the build sets INSTALLER_UPDATE_LOCATION and INSTALLER_RELEASE_TAG"
#endif

namespace installer_commons::engine::updates {

UpdateSource built_in_update_source() {
    return {.location = INSTALLER_UPDATE_LOCATION, .own_version = INSTALLER_RELEASE_TAG};
}

}  // namespace installer_commons::engine::updates

/*
 * Puts a helm error into one line of diagnostic text: the kind gives the word in front and the
 * quoted message follows in brackets, so a not_found error reads NotFound("helm is missing").
 */
#include "commons/engine/helm/helm_error.h"

#include "commons/base/debug_format.h"

namespace installer_commons::engine::helm {

std::string_view kind_name(HelmError::Kind kind) {
    switch (kind) {
        case HelmError::Kind::command_failed: return "CommandFailed";
        case HelmError::Kind::not_found: return "NotFound";
        case HelmError::Kind::parse: return "Parse";
        case HelmError::Kind::other: return "Other";
    }
    return "Other";
}

std::string to_debug(const HelmError& error) {
    return std::string(kind_name(error.kind())) + "(" + base::debug_quote(error.message()) + ")";
}

}  // namespace installer_commons::engine::helm

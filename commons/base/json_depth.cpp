/*
 * Scans the text once, counting open brackets and skipping strings, without checking that the text
 * is valid JSON.
 */
#include "commons/base/json_depth.h"

#include <algorithm>

namespace installer_commons::base {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            // With a limit of 10 the eleventh open bracket returns 11, so a result above the limit
            // says "too deep", not how deep.
            if (deepest > limit) return deepest;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

}  // namespace installer_commons::base

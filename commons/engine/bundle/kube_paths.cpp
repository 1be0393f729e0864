/*
 * Builds API paths from names, encoding each name separately so that the slashes between segments
 * stay real separators.
 */
#include "commons/engine/bundle/kube_paths.h"

#include <fmt/format.h>

namespace installer_commons::engine::bundle {
namespace {

std::string path_segment(std::string_view text) {
    std::string out;
    // Unsigned, so that a byte above 0x7F formats as two hex digits and not as a negative number:
    // "a/b" becomes "a%2Fb", and "é" in UTF-8 becomes "%C3%A9".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) out.push_back(static_cast<char>(c));
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

}  // namespace

std::string namespace_path(std::string_view namespace_name) {
    return "/api/v1/namespaces/" + path_segment(namespace_name);
}

std::string secret_path(std::string_view namespace_name, std::string_view secret_name) {
    return namespace_path(namespace_name) + "/secrets/" + path_segment(secret_name);
}

}  // namespace installer_commons::engine::bundle

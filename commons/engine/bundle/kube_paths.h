#pragma once
// Resource paths of the Kubernetes API for the objects the bundle writes.
// Names come from the catalog, so each is percent-encoded as one path
// segment: a name can never reach another resource or add to the query.

#include <string>
#include <string_view>

namespace installer_commons::engine::bundle {

std::string namespace_path(std::string_view namespace_name);
std::string secret_path(std::string_view namespace_name, std::string_view secret_name);

}  // namespace installer_commons::engine::bundle

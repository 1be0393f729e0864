#pragma once
// Every namespace a module uses carries one label, by which the cluster's
// secret replicator finds where to copy the shared TLS secret.

#include <stop_token>
#include <string>
#include <string_view>

#include "commons/base/error.h"

namespace installer_commons::engine {
class Context;
}

namespace installer_commons::engine::bundle {

// The embedded catalog's replication selector names the same key.
inline constexpr std::string_view namespace_label_domain = "vantorel.io";
inline constexpr std::string_view namespace_label_name = "tls-replicate-here";
inline constexpr std::string_view namespace_label_field_manager = "installer-namespace-label";

// "vantorel.io/tls-replicate-here".
std::string namespace_label_key();

// Creates the namespace when missing and sets the label to "true" by a
// forced server-side apply, through a client made for this call from the run
// state's cluster. A stop request ends the request in flight.
base::Status ensure_namespace_label(std::string_view namespace_name, const Context& context, std::stop_token stop = {});

}  // namespace installer_commons::engine::bundle

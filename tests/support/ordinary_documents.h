#pragma once
// Large documents of the kind operators and catalog authors really write, for
// the tests and benchmarks that show a reader's bounds admit them.

#include <cstddef>
#include <string>
#include <string_view>

namespace installer_tests {

// A catalog of at least `bytes` made of the modules of `catalog` (a catalog
// text whose modules are listed under a top-level `bundles:`), repeated with
// ids of their own, its comments and blank lines left out, the catalog's
// other top-level sections once at the end.
std::string ordinary_catalog(std::string_view catalog, std::size_t bytes);

// An operator's kubeconfig of `entries` clusters, each with its user (an
// embedded client certificate and key, about 6 KB) and context.
std::string operator_kubeconfig(std::size_t entries);

}  // namespace installer_tests

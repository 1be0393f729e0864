/*
 * Runs snake_case over a table of titles and compares each result with the exact expected string.
 */
#include "commons/base/snake_case.h"

#include <gtest/gtest.h>

namespace installer_commons::base {
namespace {

// Separators at either end or in a row add no underscore, and empty text gives an empty result.
// "VMs" becomes "v_ms" because its M is a capital between a capital and a lower-case letter.
TEST(SnakeCase, ConvertsTitlesAndMixedCase) {
    struct Case {
        std::string_view text;
        std::string_view expected;
    };
    for (auto [text, expected] : std::initializer_list<Case>{
             {"Gather cluster credentials", "gather_cluster_credentials"},
             {"Validate node connectivity", "validate_node_connectivity"},
             {"Provision Kubernetes cluster (RKE2)", "provision_kubernetes_cluster_rke2"},
             {"Provision Virtual Machines", "provision_virtual_machines"},
             {"Validate provisioned VMs", "validate_provisioned_v_ms"},
             {"HTTPServer", "http_server"},
             {"camelCase", "camel_case"},
             {"v2Beta", "v2_beta"},
             {"  --a__b--  ", "a_b"},
             {"", ""},
             {"ABC", "abc"},
         }) {
        EXPECT_EQ(snake_case(text), expected) << text;
    }
}

}  // namespace
}  // namespace installer_commons::base

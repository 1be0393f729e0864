/*
 * Checks that a set of deployed charts treats namespace and chart text as the identity and ignores
 * the release name. Three releases go in and two entries stay, and lookups work with an empty
 * name.
 */
#include "commons/engine/helm/deployed_charts.h"

#include <gtest/gtest.h>

namespace installer_commons::engine::helm {
namespace {

TEST(DeployedCharts, SameNamespaceAndChartIsOneEntryWhateverTheReleaseName) {
    const HelmListEntry listed[] = {{"keycloak", "auth", "keycloak-21.0.1"},
                                    {"keycloak-second", "auth", "keycloak-21.0.1"},
                                    {"keycloak", "other", "keycloak-21.0.1"}};
    DeployedCharts charts;
    for (const auto& entry : listed) charts.insert(DeployedChart::from(entry));
    EXPECT_EQ(charts.size(), 2u);
    // The first release listed stays.
    EXPECT_EQ(charts.find({"", "keycloak-21.0.1", "auth"})->name, "keycloak");
    EXPECT_TRUE(charts.contains({"", "keycloak-21.0.1", "other"}));
    // A matching release name doesn't help when the version inside the chart text differs.
    EXPECT_FALSE(charts.contains({"keycloak", "keycloak-21.0.2", "auth"}));
}

}  // namespace
}  // namespace installer_commons::engine::helm

/*
 * Tests how facts are drawn from a configuration, how selected ids become bundle versions, and how
 * recording replaces earlier facts in a collector. Small builders fill in only the values a test
 * cares about, so whole InstallationFacts and TelemetryEvent values can be compared at once.
 * CountingLoader supplies the catalog and shows whether, and how often, it was loaded.
 */
#include "commons/engine/telemetry/installation_facts.h"

#include <gtest/gtest.h>

namespace installer_commons::engine::telemetry {
namespace {

// Ids differ only in their last byte, so the same number yields the same id; the duplicate-id case
// depends on this.
base::Uuid id(std::uint8_t last) {
    base::Uuid::Bytes bytes{};
    bytes[15] = last;
    return base::Uuid(bytes);
}

catalog::BundleDeployer module(std::uint8_t last, std::string name, std::string version,
                               std::vector<catalog::BundleDeployer> children = {}) {
    catalog::BundleDeployer deployer;
    deployer.id = id(last);
    deployer.name = std::move(name);
    deployer.version = std::move(version);
    deployer.children = std::move(children);
    return deployer;
}

config::KubernetesProvisioningNodeConfig node(std::string hostname) {
    config::KubernetesProvisioningNodeConfig machine;
    machine.hostname = std::move(hostname);
    return machine;
}

config::Infrastructure machines_to_create(std::uint64_t masters, std::uint64_t workers) {
    config::FullInstall full;
    full.vm_config.master_count = masters;
    full.vm_config.worker_count = workers;
    return full;
}

// Counts the loads, so that a test sees when the catalog was not needed.
struct CountingLoader {
    // Holds a Result, so a test can supply a failing load as easily as a catalog.
    base::Result<catalog::Bundle> catalog;
    int loads = 0;
    // The returned function refers to this object, which must outlive it. Each call hands out a
    // copy, so the stored catalog stays usable for further loads.
    CatalogLoader loader() {
        return [this] {
            ++loads;
            return catalog;
        };
    }
};

TEST(InstallationFacts, ComeFromTheInfrastructureTheIssuerAndTheHostname) {
    struct Case {
        std::string what;
        config::Config config;
        InstallationFacts facts;
    };
    config::Config full;
    // Three masters and two workers: the sum, 5, is expected both as vm_count and as
    // k8s_cluster_size.
    full.infrastructure = machines_to_create(3, 2);
    full.cert_manager = config::CertManagerInput{config::Http01{.email = "ops@example.org"}};
    full.settings.global = config::GlobalApplicationValues{.hostname = "  platform.example.org\t"};

    config::Config existing;
    // One control plane node and two workers give a cluster size of 3. No machines are created, so
    // vm_count and provider are expected to be absent.
    existing.infrastructure =
        config::K8sInstallation{.kuberenetes_cluster = {.control_plane_nodes = {node("10.0.0.1")},
                                                        .worker_nodes = {node("10.0.0.2"), node("10.0.0.3")}}};
    existing.cert_manager = config::CertManagerInput{config::Manual{}};
    // Trimming leaves nothing of this hostname, yet the domain is still set, because the global
    // section exists.
    existing.settings.global = config::GlobalApplicationValues{.hostname = " \t "};

    // The hostname literal below is split after its second byte because a hex escape takes in
    // every hex digit that follows, and the d of "dns" is one.
    config::Config dns;
    dns.cert_manager = config::CertManagerInput{config::Dns01{}};
    // A no-break space is white space too.
    dns.settings.global = config::GlobalApplicationValues{.hostname =
                                                              "\xC2\xA0"
                                                              "dns.example.org"};

    config::Config huge;
    // Plain addition would wrap to 1 here; both counts are expected to stay at the largest value.
    huge.infrastructure = machines_to_create(std::numeric_limits<std::uint64_t>::max(), 2);

    const std::vector<Case> cases = {
        {"nothing but the defaults", config::Config{}, {}},
        {"machines to create",
         full,
         {.install_kind = "full_install",
          .provider = "virtuozzo",
          .vm_count = 5,
          .k8s_cluster_size = 5,
          .ssl_option = "http01",
          .domain = "platform.example.org"}},
        {"existing machines",
         existing,
         {.install_kind = "k8s_installation", .k8s_cluster_size = 3, .ssl_option = "manual", .domain = ""}},
        {"DNS-01 only", dns, {.ssl_option = "dns01", .domain = "dns.example.org"}},
        {"counts past the range",
         huge,
         {.install_kind = "full_install",
          .provider = "virtuozzo",
          .vm_count = std::numeric_limits<std::uint64_t>::max(),
          .k8s_cluster_size = std::numeric_limits<std::uint64_t>::max()}},
    };
    for (const auto& c : cases) {
        // A fresh loader for each case, so its count covers exactly one call.
        CountingLoader catalog{catalog::Bundle{}};
        EXPECT_EQ(installation_facts(c.config, catalog.loader()), c.facts) << c.what;
        EXPECT_EQ(catalog.loads, 0) << c.what << ": no products, no catalog";
    }
}

TEST(InstallationFacts, BundlesAreTheSelectedModulesTheCatalogKnowsInSelectionOrder) {
    // Id 3 lies two levels deep, and id 5 occurs twice, first at the top level and later as a
    // child of "parent".
    catalog::Bundle bundle;
    bundle.bundles = {
        module(1, "core", "1.0.0", {module(2, "core-ui", "1.0.1", {module(3, "deep", "0.1")})}),
        module(4, "mail", "2.0.0"),
        // The same id again, later in the catalog: this one stands.
        module(5, "old-name", "0.9", {}),
        module(6, "parent", "1.0", {module(5, "new-name", "1.1")}),
    };
    config::Config config;
    // Traced in order: 4 gives mail, 9 is unknown and dropped, 3 gives deep, 5 gives new-name and
    // 1 gives core. Module 2 is not reported although its parent is selected: children count only
    // when their own id is listed.
    config.products.emplace().bundles_to_install = {id(4), id(9), id(3), id(5), id(1)};
    CountingLoader catalog{bundle};
    auto facts = installation_facts(config, catalog.loader());
    EXPECT_EQ(facts.bundles,
              (std::vector<BundleVersion>{{"mail", "2.0.0"}, {"deep", "0.1"}, {"new-name", "1.1"}, {"core", "1.0.0"}}));
    EXPECT_EQ(catalog.loads, 1);

    // The load is still attempted once; its failure shows only as an empty list.
    CountingLoader broken{std::unexpected(base::Error("No such file or directory (os error 2)"))};
    EXPECT_TRUE(installation_facts(config, broken.loader()).bundles.empty());
    EXPECT_EQ(broken.loads, 1);
}

TEST(InstallationFacts, RecordingReplacesTheFactsAndKeepsTheRunsRecords) {
    TelemetryCollector collector;
    collector.set_deployment_id("deployment-1");
    collector.record_failure("k8s", "Kubernetes Cluster Provisioning", "kubernetes_provisioning", 1200);
    collector.record_step({.duration_ms = 300, .id = "vm", .name = "Provision Virtual Machines"});
    // Set beforehand so that the clearing done by record_facts becomes visible.
    collector.with_event([](TelemetryEvent& event) { event.k8s_version = "v1.31.0"; });

    TelemetryEvent first = record_facts(collector, {.install_kind = "full_install",
                                                    .provider = "virtuozzo",
                                                    .vm_count = 5,
                                                    .k8s_cluster_size = 5,
                                                    .ssl_option = "dns01",
                                                    .domain = "a.example.org",
                                                    .bundles = {{"core", "1.0"}}});
    EXPECT_EQ(first, collector.snapshot());
    EXPECT_EQ(first.k8s_version, std::nullopt);
    EXPECT_EQ(first.domain, "a.example.org");
    // One step came from record_failure and one from record_step; recording facts must leave both
    // in place.
    EXPECT_EQ(first.steps.size(), 2u);

    // A later call with fewer facts leaves none of the earlier ones behind.
    TelemetryEvent second = record_facts(collector, {.domain = "b.example.org"});
    // Built from the first result by undoing just the facts, so the comparison also requires the
    // steps, failure and deployment id to be unchanged.
    TelemetryEvent expected = first;
    expected.install_kind.reset();
    expected.provider.reset();
    expected.vm_count.reset();
    expected.k8s_cluster_size.reset();
    expected.ssl_option.reset();
    expected.bundles.clear();
    expected.domain = "b.example.org";
    EXPECT_EQ(second, expected);
    EXPECT_EQ(second.failed_step, "Kubernetes Cluster Provisioning");
    EXPECT_EQ(second.deployment_id, "deployment-1");
}

}  // namespace
}  // namespace installer_commons::engine::telemetry

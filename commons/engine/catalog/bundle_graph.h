#pragma once
// The catalog's modules as a graph: indexed by id in the order the catalog
// meets them (depth first through `children`), with the parent of every
// child and the `dependencies` edges. It refuses catalogs whose modules need
// themselves, decides which modules a run installs and in which order.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "commons/base/uuid.h"
#include "commons/engine/catalog/bundle_catalog.h"
#include "commons/engine/catalog/run_inputs.h"

namespace installer_commons::engine::catalog {

// A module that needs itself, through its dependencies or through a child
// that needs it.
struct CircularDependency {
    base::Uuid id;
    friend bool operator==(const CircularDependency&, const CircularDependency&) = default;
};

// "circular bundle dependency involving {id}".
std::string to_string(const CircularDependency& error);
// "CircularDependency({id})".
std::string to_debug(const CircularDependency& error);

// Borrows the entries it was built over: it must not outlive them.
class BundleGraph {
public:
    // Indexes every entry and its children, depth first; a later entry with
    // an id seen before replaces the earlier one and keeps its position.
    static std::expected<BundleGraph, CircularDependency> build(const std::vector<BundleDeployer>& entries);
    // The graph points into the list, so a temporary one would leave it dangling.
    static std::expected<BundleGraph, CircularDependency> build(std::vector<BundleDeployer>&& entries) = delete;

    // The id's position in graph order.
    std::optional<std::size_t> index_of(const base::Uuid& id) const;
    const BundleDeployer* find(const base::Uuid& id) const;

    // The entries in graph order.
    const std::vector<const BundleDeployer*>& entries() const { return entries_; }
    // The id of the entry whose `children` holds `id`.
    std::optional<base::Uuid> parent_of(const base::Uuid& id) const;

    // Every `system` entry, then every selected one, each preceded by its
    // parent and its dependencies; each entry once. The order follows the
    // catalog, never the order of `selected`; ids without an entry are
    // passed over.
    std::vector<const BundleDeployer*> install_order(const std::vector<base::Uuid>& selected) const;

private:
    BundleGraph() = default;
    void insert_entry(const BundleDeployer& entry, const base::Uuid* parent);
    std::optional<CircularDependency> detect_cycle() const;
    // The ids a visit goes to first: the parent, then the dependencies that
    // name an entry, in list order.
    std::vector<base::Uuid> prerequisites(const base::Uuid& id) const;
    // Finishes `start` after everything it needs that is not finished yet,
    // calling `finish` for each id as it finishes; an id met again on its own
    // path is the cycle.
    std::optional<CircularDependency> walk(const base::Uuid& start, std::unordered_set<base::Uuid>& finished,
                                           const std::function<void(const base::Uuid&)>& finish) const;

    std::vector<const BundleDeployer*> entries_;
    std::unordered_map<base::Uuid, std::size_t> positions_;
    std::unordered_map<base::Uuid, base::Uuid> parents_;
};

// The modules a run takes: those the run state records as installed plus the
// configuration's `bundles_to_install`, each once.
std::vector<base::Uuid> selected_bundle_ids(const RunInputs& run);

}  // namespace installer_commons::engine::catalog

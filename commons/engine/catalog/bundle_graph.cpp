#include "commons/engine/catalog/bundle_graph.h"

#include <set>
#include <unordered_set>
#include <utility>

namespace installer_commons::engine::catalog {

std::string to_string(const CircularDependency& error) {
    return "circular bundle dependency involving " + error.id.to_string();
}

std::string to_debug(const CircularDependency& error) { return "CircularDependency(" + error.id.to_string() + ")"; }

std::expected<BundleGraph, CircularDependency> BundleGraph::build(const std::vector<BundleDeployer>& entries) {
    BundleGraph graph;
    for (const BundleDeployer& entry : entries) graph.insert_entry(entry, nullptr);
    if (auto cycle = graph.detect_cycle()) return std::unexpected(*cycle);
    return graph;
}

void BundleGraph::insert_entry(const BundleDeployer& entry, const base::Uuid* parent) {
    // The catalog reader bounds the nesting of `children`, so this recursion
    // is as deep as the document at most.
    if (auto [at, inserted] = positions_.try_emplace(entry.id, entries_.size()); inserted) entries_.push_back(&entry);
    else entries_[at->second] = &entry;
    if (parent) parents_.insert_or_assign(entry.id, *parent);
    for (const BundleDeployer& child : entry.children) insert_entry(child, &entry.id);
}

std::optional<std::size_t> BundleGraph::index_of(const base::Uuid& id) const {
    auto found = positions_.find(id);
    if (found == positions_.end()) return std::nullopt;
    return found->second;
}

const BundleDeployer* BundleGraph::find(const base::Uuid& id) const {
    auto at = index_of(id);
    return at ? entries_[*at] : nullptr;
}

std::optional<base::Uuid> BundleGraph::parent_of(const base::Uuid& id) const {
    auto found = parents_.find(id);
    if (found == parents_.end()) return std::nullopt;
    return found->second;
}

std::vector<base::Uuid> BundleGraph::prerequisites(const base::Uuid& id) const {
    std::vector<base::Uuid> ids;
    if (auto parent = parent_of(id)) ids.push_back(*parent);
    if (const BundleDeployer* entry = find(id))
        for (const base::Uuid& dependency : entry->dependencies)
            if (index_of(dependency)) ids.push_back(dependency);
    return ids;
}

namespace {

struct Frame {
    base::Uuid id;
    std::vector<base::Uuid> next;
    std::size_t at = 0;
};

}  // namespace

// Depth first from `start` over the prerequisites, finishing an id only after
// all of its own; the stack is kept by hand because a catalog's dependency
// chains are as long as the catalog makes them. The parent counts as a
// prerequisite here as it does for the install order: a module that needs
// one of its own children (directly or through other modules) would
// otherwise send the install order back to the parent it is still visiting.
std::optional<CircularDependency> BundleGraph::walk(const base::Uuid& start, std::unordered_set<base::Uuid>& finished,
                                                    const std::function<void(const base::Uuid&)>& finish) const {
    if (finished.contains(start)) return std::nullopt;
    std::unordered_set<base::Uuid> path{start};
    std::vector<Frame> stack;
    stack.push_back(Frame{start, prerequisites(start)});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.at < top.next.size()) {
            const base::Uuid next = top.next[top.at++];
            if (path.contains(next)) return CircularDependency{next};
            if (finished.contains(next)) continue;
            path.insert(next);
            stack.push_back(Frame{next, prerequisites(next)});
            continue;
        }
        const base::Uuid done = top.id;
        stack.pop_back();
        path.erase(done);
        finished.insert(done);
        if (finish) finish(done);
    }
    return std::nullopt;
}

std::optional<CircularDependency> BundleGraph::detect_cycle() const {
    std::unordered_set<base::Uuid> finished;
    for (const BundleDeployer* entry : entries_)
        if (auto cycle = walk(entry->id, finished, nullptr)) return cycle;
    return std::nullopt;
}

std::vector<const BundleDeployer*> BundleGraph::install_order(const std::vector<base::Uuid>& selected) const {
    std::vector<const BundleDeployer*> order;
    std::unordered_set<base::Uuid> finished;
    const auto append = [&](const base::Uuid& id) { order.push_back(find(id)); };
    // The graph was refused at build time if it had a cycle, so no walk here
    // can meet one.
    for (const BundleDeployer* entry : entries_)
        if (entry->system) (void)walk(entry->id, finished, append);
    if (!selected.empty()) {
        const std::unordered_set<base::Uuid> chosen(selected.begin(), selected.end());
        for (const BundleDeployer* entry : entries_)
            if (chosen.contains(entry->id)) (void)walk(entry->id, finished, append);
    }
    return order;
}

std::vector<base::Uuid> selected_bundle_ids(const RunInputs& run) {
    std::set<base::Uuid> ids = run.state.installed_modules;
    if (run.config.products)
        ids.insert(run.config.products->bundles_to_install.begin(), run.config.products->bundles_to_install.end());
    return {ids.begin(), ids.end()};
}

}  // namespace installer_commons::engine::catalog

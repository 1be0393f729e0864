#pragma once
// A chart's values as layers laid over one another: the catalog's values,
// the configuration's, the chart's own, each value provider's data. The
// layers are held once for a whole install and referred to; a chart's
// values are made from them only when the chart deploys, and their size as
// helm receives them is known before, without making them.

#include <cstdint>
#include <span>

#include <nlohmann/json_fwd.hpp>

namespace installer_commons::engine::catalog {

// Lowest first; each points at values its owner keeps while they are used.
using ValuesLayers = std::span<const nlohmann::json* const>;

// The first layer with each later one merged in by merge_values, in order:
// the same values, member for member, made in one walk. A value that a
// higher layer replaces (by anything but an object over an object) is never
// walked or copied, so the work follows what is made. No layers: null.
// `spent`, where given, has for each layer its own value when the caller
// gives the layer up (a chart's transform result, made for it alone): what
// the merge takes whole from such a layer is moved out of it, which leaves
// the layer fit only to be dropped. A null entry, or none, is a layer kept.
nlohmann::json merge_layers(ValuesLayers layers, std::span<nlohmann::json* const> spent = {});

// The length of merge_layers(layers).dump(), the compact JSON text helm is
// given, counted from the layers without making anything. The count stops as
// soon as it passes `limit` and answers a number above `limit`, so its work
// follows the smaller of the two.
std::uint64_t merged_text_size(ValuesLayers layers, std::uint64_t limit);

// The same for one value: the length of value.dump(), or past `limit` a
// number above it.
std::uint64_t text_size(const nlohmann::json& value, std::uint64_t limit);

}  // namespace installer_commons::engine::catalog

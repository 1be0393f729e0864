#pragma once
// A chart's values as layers laid over one another: the catalog's values,
// the configuration's, the chart's own, each value provider's data. The
// layers are held once for a whole install and referred to; a chart's
// values are made from them only when the chart deploys, and their size as
// helm receives them is known before, without making them. They are made
// only as the text helm is given, written from the layers: the merged values
// as a document would hold once more what the layers hold, many times their
// text for small values (an empty object is 2 bytes of text and some 80 as
// a document).

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "commons/base/error.h"

namespace installer_commons::engine::catalog {

// Lowest first; each points at values its owner keeps while they are used.
using ValuesLayers = std::span<const nlohmann::json* const>;

// The compact JSON text of the first layer with each later one merged in by
// merge_values, in order: byte for byte what dump() of those merged values
// gives, written in one walk. A value that a higher layer replaces (by
// anything but an object over an object) is never walked, so the work
// follows what is written. No layers: "null". `expected_size`, the text's
// length where the caller knows it (merged_text_size), is reserved at once.
// A text that is not UTF-8 fails with the JSON writer's message, where
// dump() would throw it.
base::Result<std::string> merged_text(ValuesLayers layers, std::uint64_t expected_size = 0);

// The length of merged_text(layers), the compact JSON text helm is given,
// counted from the layers without making anything. The count stops as
// soon as it passes `limit` and answers a number above `limit`, so its work
// follows the smaller of the two.
std::uint64_t merged_text_size(ValuesLayers layers, std::uint64_t limit);

// The same for one value: the length of value.dump(), or past `limit` a
// number above it.
std::uint64_t text_size(const nlohmann::json& value, std::uint64_t limit);

}  // namespace installer_commons::engine::catalog

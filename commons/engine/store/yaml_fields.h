#pragma once
// Small readers shared by the run-state document and its records, on top of
// the document reader's record walk: a required field kept until the record's
// end, an optional field where null means absent, a list where a key
// followed by nothing is an empty list, and an enumeration written by name.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "commons/platform/yaml/record_reader.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::engine::store::fields {

using platform::yaml::Node;
using platform::yaml::ReadForm;
using platform::yaml::ReadResult;

// Reads `value` with `read(node, form)` into `out`.
template <typename T, typename Read>
ReadResult<void> into(std::optional<T>& out, const Node& value, const ReadForm& form, Read&& read) {
    auto item = read(value, form);
    if (!item) return std::unexpected(std::move(item.error()));
    out = std::move(*item);
    return {};
}

// The same for a member that may be absent: null (or nothing after the key)
// leaves it absent.
template <typename T, typename Read>
ReadResult<void> optional_into(std::optional<T>& out, const Node& value, const ReadForm& form, Read&& read) {
    if (platform::yaml::is_null(value)) {
        out.reset();
        return {};
    }
    return into(out, value, form, std::forward<Read>(read));
}

// A sequence read item by item, an error placed under the item's index.
template <typename Read>
auto read_list(const Node& node, const ReadForm& form, Read&& read)
    -> ReadResult<std::vector<typename std::invoke_result_t<Read, const Node&, const ReadForm&>::value_type>> {
    using Item = typename std::invoke_result_t<Read, const Node&, const ReadForm&>::value_type;
    std::vector<Item> list;
    if (!form.strict_scalars && node.is_empty_plain() && !node.has_tag()) return list;
    if (!node.is_sequence() || (node.has_tag() && !node.has_core_schema_tag()))
        return std::unexpected(platform::yaml::invalid_type(node, "a sequence", form));
    list.reserve(node.items().size());
    for (std::size_t i = 0; i < node.items().size(); ++i) {
        auto item = read(*node.items()[i], form);
        if (!item) return std::unexpected(std::move(item.error()).within(i));
        list.push_back(std::move(*item));
    }
    return list;
}

// A unit variant written as its name; `names` lists them in the enumeration's
// order.
template <typename Enum, std::size_t N>
ReadResult<Enum> unit_variant(const Node& node, const ReadForm& form, const std::array<std::string_view, N>& names) {
    auto text = platform::yaml::read_text(node, form);
    if (!text) return std::unexpected(platform::yaml::invalid_type(node, "variant identifier", form));
    for (std::size_t i = 0; i < N; ++i)
        if (*text == names[i]) return static_cast<Enum>(i);
    return std::unexpected(platform::yaml::unknown_variant(*text, names, node.mark()));
}

inline ReadResult<std::string> text(const Node& node, const ReadForm& form) {
    return platform::yaml::read_text(node, form);
}
inline ReadResult<bool> boolean(const Node& node, const ReadForm& form) {
    return platform::yaml::read_bool(node, form);
}

}  // namespace installer_commons::engine::store::fields

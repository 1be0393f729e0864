#pragma once
// A parsed document as a tree of nodes, independent of the text form it came
// from. Readers of the configuration document and of the bundle catalog work on
// this tree: per scalar its raw text, whether it was plain or quoted and its
// tag; per mapping its entries in document order with repeated keys still
// visible; and the position of every node for messages. Aliases are already
// resolved: an alias is the anchored node itself, shared, not a copy.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/platform/yaml/read_error.h"

namespace installer_commons::platform::yaml {

enum class NodeKind { scalar, sequence, mapping };

enum class ScalarStyle { plain, single_quoted, double_quoted, literal, folded };

class Node;

struct NodeEntry {
    const Node* key;
    const Node* value;
};

class Node {
public:
    NodeKind kind() const { return kind_; }
    bool is_scalar() const { return kind_ == NodeKind::scalar; }
    bool is_sequence() const { return kind_ == NodeKind::sequence; }
    bool is_mapping() const { return kind_ == NodeKind::mapping; }

    // Scalars: the text as written (after the form's own unescaping) and its
    // style. Only a plain scalar is ever resolved to a null, boolean or number.
    const std::string& text() const { return text_; }
    ScalarStyle style() const { return style_; }
    bool is_plain() const { return kind_ == NodeKind::scalar && style_ == ScalarStyle::plain; }
    // A plain scalar with no text: the value of a key followed by nothing.
    bool is_empty_plain() const { return is_plain() && text_.empty(); }

    // The node's tag as the form gives it: "" when there is none, "!name" for a
    // local tag, "!" for the non-specific tag, a full URI such as
    // "tag:yaml.org,2002:str" for the standard ones.
    const std::string& tag() const { return tag_; }
    bool has_tag() const { return !tag_.empty(); }
    // True for "tag:yaml.org,2002:<name>".
    bool has_core_tag(std::string_view name) const;
    // True when the tag is one of the YAML core schema's own (null, bool, int,
    // float, str, seq, map), which only say how to resolve the node.
    bool has_core_schema_tag() const;

    const Mark& mark() const { return mark_; }

    std::span<const Node* const> items() const { return items_; }
    std::span<const NodeEntry> entries() const { return entries_; }

    // Levels of mappings and sequences inside this node, itself included.
    std::size_t height() const { return height_; }
    // Nodes this node stands for once every alias in it is expanded.
    std::size_t expanded_size() const { return expanded_size_; }

private:
    friend class Document;
    NodeKind kind_ = NodeKind::scalar;
    ScalarStyle style_ = ScalarStyle::plain;
    std::string text_;
    std::string tag_;
    Mark mark_;
    std::vector<const Node*> items_;
    std::vector<NodeEntry> entries_;
    std::size_t height_ = 0;
    std::size_t expanded_size_ = 1;
};

// Owns the nodes of one document. A form's adapter (the YAML parser below, or
// an adapter over another form) builds it bottom-up with the add_ functions;
// those keep each node's height and expanded size but enforce no limit, so an
// adapter checks max_nesting_depth and max_expanded_nodes as parse_yaml does.
class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Node& root() const { return *root_; }

    const Node* add_scalar(std::string text, ScalarStyle style, std::string tag, Mark mark);
    const Node* add_sequence(std::vector<const Node*> items, std::string tag, Mark mark);
    const Node* add_mapping(std::vector<NodeEntry> entries, std::string tag, Mark mark);
    void set_root(const Node* root) { root_ = root; }

private:
    const Node* adopt(std::unique_ptr<Node> node);
    std::vector<std::unique_ptr<Node>> nodes_;
    const Node* root_ = nullptr;
};

// Mappings and sequences nested deeper than this fail the read, aliases
// counted where they are used.
inline constexpr std::size_t max_nesting_depth = 128;

// A small text whose aliases refer to each other can stand for billions of
// nodes. Aliases are shared, not copied, but every reader walks the expanded
// tree, so the expanded size is capped.
inline constexpr std::size_t max_expanded_nodes = 1'000'000;

// Parses one YAML document. An empty text (or one holding only comments) is a
// document whose root is a plain scalar with no text. More than one document,
// nesting deeper than max_nesting_depth, an unknown alias or more than
// max_expanded_nodes after expansion fail.
std::expected<Document, ReadError> parse_yaml(std::string_view text);

}  // namespace installer_commons::platform::yaml

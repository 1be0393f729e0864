#pragma once
// A parsed document as a tree of nodes, independent of the text form it came
// from. Readers of the configuration document and of the bundle catalog work on
// this tree: per scalar its raw text, whether it was plain or quoted and its
// tag; per mapping its entries in document order with repeated keys still
// visible; and the position of every node for messages. Aliases are already
// resolved: an alias is the anchored node itself, shared, not a copy.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commons/platform/yaml/read_error.h"

namespace installer_commons::platform::yaml {

enum class NodeKind : std::uint8_t { scalar, sequence, mapping };

enum class ScalarStyle : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

class Node;
class DocumentBuilder;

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
    std::string_view text() const { return is_scalar() ? std::string_view(text_, size_) : std::string_view(); }
    ScalarStyle style() const { return style_; }
    bool is_plain() const { return kind_ == NodeKind::scalar && style_ == ScalarStyle::plain; }
    // A plain scalar with no text: the value of a key followed by nothing.
    bool is_empty_plain() const { return is_plain() && size_ == 0; }

    // The node's tag as the form gives it: "" when there is none, "!name" for a
    // local tag, "!" for the non-specific tag, a full URI such as
    // "tag:yaml.org,2002:str" for the standard ones.
    std::string_view tag() const;
    bool has_tag() const { return tag_ != nullptr; }
    // True for "tag:yaml.org,2002:<name>".
    bool has_core_tag(std::string_view name) const;
    // True when the tag is one of the YAML core schema's own (null, bool, int,
    // float, str, seq, map), which only say how to resolve the node.
    bool has_core_schema_tag() const;

    Mark mark() const { return Mark{line_, column_}; }

    std::span<const Node* const> items() const {
        if (!is_sequence()) return {};
        return {items_, size_};
    }
    std::span<const NodeEntry> entries() const {
        if (!is_mapping()) return {};
        return {entries_, size_};
    }

private:
    friend class DocumentBuilder;
    // A document of a million nodes holds a million of these, so a node is
    // kept to 32 bytes: its text, items or entries live in the document's
    // arena, a scalar's text and a collection's children share one pointer
    // and one count, and a tag (rare) is one pointer to its length and
    // characters.
    union {
        const char* text_ = "";
        const Node* const* items_;
        const NodeEntry* entries_;
    };
    const std::uint32_t* tag_ = nullptr;
    std::uint32_t size_ = 0;
    std::uint32_t line_ = 0;
    std::uint32_t column_ = 0;
    NodeKind kind_ = NodeKind::scalar;
    ScalarStyle style_ = ScalarStyle::plain;
};

// Owns the nodes of one document, which only parse_yaml makes: the tree is
// within the bounds it was read with by construction.
class Document {
public:
    Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    const Node& root() const { return *root_; }

private:
    friend class DocumentBuilder;
    // Nodes, texts, tags and children are made in chunks of the document's
    // own, which keep everything where it was made while the document grows
    // and cost one allocation for many nodes; a node owns nothing, so the
    // chunks are all there is to free.
    void* allocate(std::size_t bytes, std::size_t alignment);
    std::vector<std::unique_ptr<std::byte[]>> chunks_;
    std::byte* free_ = nullptr;
    std::size_t free_bytes_ = 0;
    const Node* root_ = nullptr;
};

// Mappings and sequences nested deeper than this fail the read, aliases
// counted where they are used.
inline constexpr std::size_t max_nesting_depth = 128;

// What one document may stand for with every alias expanded. An alias is
// shared, not copied, in the tree, but every reader walks the expanded tree
// and a reader of a value whole copies what an alias names each time it is
// used: a text of a few kilobytes aliased in a few nested lists stands for
// gigabytes. These are the bounds of a small document, far above what the
// system's own small documents stand for; a larger text may write more
// nodes of its own (limits_for_text).
inline constexpr std::size_t max_document_nodes = 250'000;
inline constexpr std::size_t max_document_text_bytes = 16 * 1024 * 1024;

// The fewest bytes an ordinary node takes as written: an item of a flow
// list of digits (`[1, 2, 3]`) or a mapping's entry in a flow mapping
// (`{a: 1, b: 2}`) three, a block list of one-letter items (`- a`) four. A
// catalog of ordinary modules takes about sixteen, a kubeconfig with
// certificates hundreds. Only denser forms (`[a,a,a]`) take fewer.
inline constexpr std::size_t min_ordinary_node_bytes = 3;

// libyaml compares each directive of a document (`%YAML`, `%TAG`) with every
// one before it and looks every tag's handle up among them, so that many
// directives cost the square of their number. A document has one `%YAML`
// and a tag handle or two; more than this fails before libyaml reads them.
inline constexpr std::size_t max_document_directives = 16;

// The bounds of one read. Nodes are counted as each is read, an alias by the
// nodes it stands for; bytes of text are a scalar's text and any node's tag,
// an alias counting those of all it stands for, and the bytes of the
// document's directives.
struct DocumentLimits {
    std::size_t nodes = max_document_nodes;
    std::size_t text_bytes = max_document_text_bytes;
};

// The bounds of a text of `text_size` bytes read by a reader that takes
// texts of up to `max_text_bytes`: what an ordinary text of its size stands
// for (a node for
// every min_ordinary_node_bytes, and its own bytes of text, counted up to
// `max_text_bytes`), and at least what a small document may stand for, with
// room for its aliases: max_document_nodes nodes and `small_text_bytes` of
// text. So every ordinary text the reader's byte bound admits reads, and a
// small text's aliases stand for no more than they did in a small document.
DocumentLimits limits_for_text(std::size_t text_size, std::size_t max_text_bytes,
                               std::size_t small_text_bytes = max_document_text_bytes);

// Parses one YAML document. An empty text (or one holding only comments) is a
// document whose root is a plain scalar with no text. More than one document,
// more than max_document_directives directives, an unknown alias, nesting
// deeper than max_nesting_depth, or more nodes or bytes of text than the
// limits allow fail; the directives are counted in one pass over the text
// before it is parsed, the other bounds at every node as it is read, so the
// read stops at the first node past one, and the error names that bound and
// says whether aliases carried the document past it.
std::expected<Document, ReadError> parse_yaml(std::string_view text, const DocumentLimits& limits);

// The same within limits_for_text(text.size(), max_document_text_bytes).
std::expected<Document, ReadError> parse_yaml(std::string_view text);

}  // namespace installer_commons::platform::yaml

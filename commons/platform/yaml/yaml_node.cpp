#include "commons/platform/yaml/yaml_node.h"

#include <yaml.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include <fmt/core.h>

namespace installer_commons::platform::yaml {

namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

Mark mark_of(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

class Parser {
public:
    Parser() { ok_ = yaml_parser_initialize(&parser_) != 0; }
    ~Parser() { yaml_parser_delete(&parser_); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    bool ok() const { return ok_; }
    yaml_parser_t* get() { return &parser_; }

private:
    yaml_parser_t parser_{};
    bool ok_ = false;
};

class Event {
public:
    Event() = default;
    ~Event() { reset(); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    bool next(yaml_parser_t* parser) {
        reset();
        filled_ = yaml_parser_parse(parser, &event_) != 0;
        return filled_;
    }
    const yaml_event_t& operator*() const { return event_; }
    const yaml_event_t* operator->() const { return &event_; }

private:
    void reset() {
        if (filled_) yaml_event_delete(&event_);
        filled_ = false;
    }
    yaml_event_t event_{};
    bool filled_ = false;
};

std::string_view text_of(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

ScalarStyle style_of(yaml_scalar_style_t style) {
    switch (style) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE: return ScalarStyle::single_quoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE: return ScalarStyle::double_quoted;
        case YAML_LITERAL_SCALAR_STYLE: return ScalarStyle::literal;
        case YAML_FOLDED_SCALAR_STYLE: return ScalarStyle::folded;
        default: return ScalarStyle::plain;
    }
}

ReadError parser_error(yaml_parser_t* parser) {
    std::string message = parser->problem ? parser->problem : "invalid YAML";
    if (parser->context) message = fmt::format("{} {}", parser->context, message);
    return ReadError(std::move(message), mark_of(parser->problem_mark));
}

// What a node stands for with every alias in it expanded.
struct Expanded {
    std::size_t nodes = 0;
    std::size_t text_bytes = 0;
    std::size_t height = 0;  // levels of mappings and sequences, itself included
};

// A collection being read: its start, tag and anchor, where its children
// start in the reader's list of children not yet placed, and what they stand
// for.
struct Open {
    NodeKind kind;
    std::string tag;
    std::string anchor;
    Mark mark;
    std::size_t first_child;  // for a mapping: key, value, key, value…
    Expanded expanded;
};

// An anchored node with what an alias of it costs.
struct Anchored {
    const Node* node;
    Expanded expanded;
};

// The text as libyaml decodes it: UTF-16 after a byte-order mark of UTF-16,
// UTF-8 otherwise (after its own mark, which libyaml drops).
class CodeUnits {
public:
    explicit CodeUnits(std::string_view text) : text_(text) {
        if (text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF")) {
            width_ = 2;
            big_endian_ = text[0] == '\xFE';
            start_ = 2;
        } else if (text.starts_with("\xEF\xBB\xBF")) {
            start_ = 3;
        }
    }
    std::size_t size() const { return (text_.size() - start_) / width_; }
    char32_t operator[](std::size_t i) const {
        const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text_[start_ + at]); };
        if (width_ == 1) return byte(i);
        const char32_t first = byte(2 * i), second = byte(2 * i + 1);
        return big_endian_ ? (first << 8 | second) : (second << 8 | first);
    }
    bool utf8() const { return width_ == 1; }
    std::string_view bytes() const { return text_.substr(start_); }
    std::size_t width() const { return width_; }

private:
    std::string_view text_;
    std::size_t start_ = 0;
    std::size_t width_ = 1;
    bool big_endian_ = false;
};

// The units of the line break that starts at `at`, or 0: libyaml breaks
// lines at CR, LF, NEL, LS and PS.
std::size_t break_at(const CodeUnits& units, std::size_t at) {
    if (at >= units.size()) return 0;
    const char32_t unit = units[at];
    if (unit == '\n' || unit == '\r') return 1;
    if (!units.utf8()) return unit == 0x85 || unit == 0x2028 || unit == 0x2029 ? 1 : 0;
    if (unit == 0xC2 && at + 1 < units.size() && units[at + 1] == 0x85) return 2;
    if (unit == 0xE2 && at + 2 < units.size() && units[at + 1] == 0x80 &&
        (units[at + 2] == 0xA8 || units[at + 2] == 0xA9))
        return 3;
    return 0;
}

// Whether a line starts at `at`. The units before a line break's last are
// never a break's last unit in UTF-8, so looking back is exact.
bool starts_line(const CodeUnits& units, std::size_t at) {
    if (at == 0) return true;
    for (std::size_t back = 1; back <= 3 && back <= at; ++back)
        if (break_at(units, at - back) == back) return true;
    return false;
}

bool names_directive(const CodeUnits& units, std::size_t at, std::string_view name) {
    if (at + name.size() > units.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (units[at + i] != static_cast<unsigned char>(name[i])) return false;
    const std::size_t after = at + name.size();
    return after == units.size() || units[after] == ' ' || units[after] == '\t' || break_at(units, after) != 0;
}

// The directives of a text: how many, their bytes, and where the first past
// max_document_directives starts. libyaml takes a line that starts with
// `%YAML` or `%TAG` for a directive wherever it is not inside a scalar, and
// processes the directives after a document's content as the next
// document's, so every such line is counted: a multi-line quoted scalar
// that puts one at the start of a line is the only text counted that is not
// one. A text past the bound is refused for the one document it may hold.
struct Directives {
    std::size_t count = 0;
    std::size_t bytes = 0;
    std::optional<Mark> past_bound;
};

// The line of a directive, which starts its line; only an error asks.
Mark mark_of_line_at(const CodeUnits& units, std::size_t at) {
    Mark mark{1, 1};
    for (std::size_t i = 0; i < at;) {
        std::size_t line_break = break_at(units, i);
        if (line_break == 0) {
            ++i;
            continue;
        }
        if (units[i] == '\r' && break_at(units, i + 1) == 1 && units[i + 1] == '\n') line_break = 2;
        ++mark.line;
        i += line_break;
    }
    return mark;
}

Directives count_directives(std::string_view text) {
    const CodeUnits units(text);
    Directives directives;
    const auto count_at = [&](std::size_t at) {
        if (!starts_line(units, at)) return;
        if (!names_directive(units, at, "%TAG") && !names_directive(units, at, "%YAML")) return;
        if (++directives.count > max_document_directives) {
            directives.past_bound = mark_of_line_at(units, at);
            return;
        }
        std::size_t end = at;
        while (end < units.size() && break_at(units, end) == 0) ++end;
        directives.bytes += (end - at) * units.width();
    };
    if (units.utf8()) {
        // A `%` is rare in YAML: the search jumps from one to the next.
        const std::string_view bytes = units.bytes();
        for (std::size_t at = bytes.find('%'); at != std::string_view::npos && !directives.past_bound;
             at = bytes.find('%', at + 1))
            count_at(at);
        return directives;
    }
    for (std::size_t at = 0; at < units.size() && !directives.past_bound; ++at)
        if (units[at] == '%') count_at(at);
    return directives;
}

}  // namespace

// The one maker of nodes, for the reader below. Sizes past what a node
// holds (4 GiB) are refused by the reader before a node is made.
class DocumentBuilder {
public:
    static const Node* add_scalar(Document& document, std::string_view text, ScalarStyle style, std::string_view tag,
                                  const Mark& mark) {
        Node& node = new_node(document, NodeKind::scalar, tag, mark);
        node.style_ = style;
        if (!text.empty()) {
            auto* copy = static_cast<char*>(document.allocate(text.size(), 1));
            std::memcpy(copy, text.data(), text.size());
            node.text_ = copy;
            node.size_ = static_cast<std::uint32_t>(text.size());
        }
        return &node;
    }

    // `children` of a mapping: key, value, key, value…
    static const Node* add_collection(Document& document, NodeKind kind, std::string_view tag, const Mark& mark,
                                      std::span<const Node* const> children) {
        Node& node = new_node(document, kind, tag, mark);
        if (children.empty()) {
            node.items_ = nullptr;
        } else if (kind == NodeKind::sequence) {
            auto* items = static_cast<const Node**>(
                document.allocate(children.size() * sizeof(const Node*), alignof(const Node*)));
            std::copy(children.begin(), children.end(), items);
            node.items_ = items;
            node.size_ = static_cast<std::uint32_t>(children.size());
        } else {
            const std::size_t count = children.size() / 2;
            auto* entries = static_cast<NodeEntry*>(document.allocate(count * sizeof(NodeEntry), alignof(NodeEntry)));
            for (std::size_t i = 0; i < count; ++i) new (entries + i) NodeEntry{children[2 * i], children[2 * i + 1]};
            node.entries_ = entries;
            node.size_ = static_cast<std::uint32_t>(count);
        }
        return &node;
    }

    static void set_root(Document& document, const Node* root) { document.root_ = root; }

private:
    static std::uint32_t position(std::size_t at) {
        return static_cast<std::uint32_t>(std::min<std::size_t>(at, std::numeric_limits<std::uint32_t>::max()));
    }

    static Node& new_node(Document& document, NodeKind kind, std::string_view tag, const Mark& mark) {
        Node* node = new (document.allocate(sizeof(Node), alignof(Node))) Node();
        node->kind_ = kind;
        node->line_ = position(mark.line);
        node->column_ = position(mark.column);
        if (!tag.empty()) {
            auto* stored = static_cast<std::uint32_t*>(
                document.allocate(sizeof(std::uint32_t) + tag.size(), alignof(std::uint32_t)));
            *stored = static_cast<std::uint32_t>(tag.size());
            std::memcpy(stored + 1, tag.data(), tag.size());
            node->tag_ = stored;
        }
        return *node;
    }
};

static_assert(sizeof(Node) <= 32, "a node stays small: documents hold a million of them");
static_assert(std::is_trivially_destructible_v<Node>, "the document frees its chunks, never a node");

std::string_view Node::tag() const {
    if (!tag_) return {};
    return std::string_view(reinterpret_cast<const char*>(tag_ + 1), *tag_);
}

bool Node::has_core_tag(std::string_view name) const {
    const std::string_view tag = this->tag();
    return tag.size() == core_tag_prefix.size() + name.size() && tag.starts_with(core_tag_prefix) &&
           tag.substr(core_tag_prefix.size()) == name;
}

bool Node::has_core_schema_tag() const {
    for (auto name : {"null", "bool", "int", "float", "str", "seq", "map"})
        if (has_core_tag(name)) return true;
    return false;
}

Document::Document() = default;
Document::Document(Document&& other) noexcept { *this = std::move(other); }

// The moved-from document keeps nothing of the chunks it gave away.
Document& Document::operator=(Document&& other) noexcept {
    chunks_ = std::move(other.chunks_);
    free_ = std::exchange(other.free_, nullptr);
    free_bytes_ = std::exchange(other.free_bytes_, 0);
    root_ = std::exchange(other.root_, nullptr);
    return *this;
}
Document::~Document() = default;

void* Document::allocate(std::size_t bytes, std::size_t alignment) {
    // Chunks of 256 KiB waste at most a few percent at their ends; a larger
    // block (a list of a million items) gets a chunk of its own.
    constexpr std::size_t chunk_bytes = std::size_t{256} << 10;
    const std::size_t padding = (alignment - reinterpret_cast<std::uintptr_t>(free_) % alignment) % alignment;
    if (free_ == nullptr || padding + bytes > free_bytes_) {
        if (bytes > chunk_bytes / 4) {
            // Made beside the current chunk, whose free end stays in use.
            auto own = std::make_unique_for_overwrite<std::byte[]>(bytes);
            std::byte* at = own.get();
            chunks_.insert(chunks_.end() - (chunks_.empty() ? 0 : 1), std::move(own));
            return at;
        }
        chunks_.push_back(std::make_unique_for_overwrite<std::byte[]>(chunk_bytes));
        free_ = chunks_.back().get();
        free_bytes_ = chunk_bytes;
        return allocate(bytes, alignment);
    }
    std::byte* at = free_ + padding;
    free_ = at + bytes;
    free_bytes_ -= padding + bytes;
    return at;
}

namespace {

// Reads the parser's events into a document, counting every node as its
// event comes: the counts are what the whole document stands for so far, so
// a bound is passed at the first node over it, before that node is made.
class EventReader {
public:
    EventReader(yaml_parser_t* parser, const DocumentLimits& limits) : parser_(parser), limits_(limits) {}

    // The directives' bytes count as text the document holds.
    std::expected<Document, ReadError> read(std::size_t directive_bytes) {
        const Expanded directives{0, directive_bytes, 0};
        if (auto counted = count(directives, directives, Mark{1, 1}); !counted)
            return std::unexpected(std::move(counted.error()));
        Event event;
        for (;;) {
            if (!event.next(parser_)) return std::unexpected(parser_error(parser_));
            const Mark mark = mark_of(event->start_mark);
            std::expected<void, ReadError> step;
            switch (event->type) {
                case YAML_STREAM_START_EVENT:
                case YAML_DOCUMENT_END_EVENT:
                case YAML_NO_EVENT: break;
                case YAML_DOCUMENT_START_EVENT:
                    if (document_seen_)
                        return std::unexpected(ReadError("the text holds more than one YAML document", mark));
                    document_seen_ = true;
                    break;
                case YAML_STREAM_END_EVENT:
                    if (!root_) root_ = DocumentBuilder::add_scalar(document_, "", ScalarStyle::plain, "", Mark{1, 1});
                    DocumentBuilder::set_root(document_, root_);
                    return std::move(document_);
                case YAML_SCALAR_EVENT: step = scalar(*event, mark); break;
                case YAML_ALIAS_EVENT: step = alias(text_of(event->data.alias.anchor), mark); break;
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT: step = open(*event, mark); break;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT: step = close(mark); break;
            }
            if (!step) return std::unexpected(std::move(step.error()));
        }
    }

private:
    std::expected<void, ReadError> scalar(const yaml_event_t& event, const Mark& mark) {
        const auto& scalar = event.data.scalar;
        const std::string_view tag = text_of(scalar.tag);
        const Expanded cost{1, scalar.length + tag.size(), 0};
        if (auto counted = count(cost, cost, mark); !counted) return counted;
        if (auto held = fits_in_node(std::max(scalar.length, tag.size()), mark); !held) return held;
        const Node* node = DocumentBuilder::add_scalar(
            document_, std::string_view(reinterpret_cast<const char*>(scalar.value), scalar.length),
            style_of(scalar.style), tag, mark);
        place(node, text_of(scalar.anchor), cost);
        return {};
    }

    std::expected<void, ReadError> alias(std::string_view name, const Mark& mark) {
        auto found = anchors_.find(std::string(name));
        if (found == anchors_.end())
            return std::unexpected(ReadError(fmt::format("unknown anchor `{}`", message_excerpt(name)), mark));
        const Anchored& anchored = found->second;
        if (stack_.size() + anchored.expanded.height > max_nesting_depth)
            return std::unexpected(ReadError("recursion limit exceeded", mark));
        // As written, an alias is one node of no text.
        if (auto counted = count(anchored.expanded, Expanded{1, 0, 0}, mark); !counted) return counted;
        place(anchored.node, "", anchored.expanded);
        return {};
    }

    std::expected<void, ReadError> open(const yaml_event_t& event, const Mark& mark) {
        if (stack_.size() + 1 > max_nesting_depth) return std::unexpected(ReadError("recursion limit exceeded", mark));
        const bool sequence = event.type == YAML_SEQUENCE_START_EVENT;
        const std::string_view tag = text_of(sequence ? event.data.sequence_start.tag : event.data.mapping_start.tag);
        const Expanded cost{1, tag.size(), 0};
        if (auto counted = count(cost, cost, mark); !counted) return counted;
        if (auto held = fits_in_node(tag.size(), mark); !held) return held;
        const auto* anchor = sequence ? event.data.sequence_start.anchor : event.data.mapping_start.anchor;
        stack_.push_back(Open{sequence ? NodeKind::sequence : NodeKind::mapping, std::string(tag),
                              std::string(text_of(anchor)), mark, children_.size(), cost});
        return {};
    }

    std::expected<void, ReadError> close(const Mark& mark) {
        Open open = std::move(stack_.back());
        stack_.pop_back();
        const std::span<const Node* const> children(children_.data() + open.first_child,
                                                    children_.size() - open.first_child);
        if (auto held = fits_in_node(children.size(), mark); !held) return held;
        const Node* node = DocumentBuilder::add_collection(document_, open.kind, open.tag, open.mark, children);
        children_.resize(open.first_child);
        open.expanded.height += 1;
        place(node, open.anchor, open.expanded);
        return {};
    }

    // A node holds its sizes in 32 bits; only a caller's bounds of gigabytes
    // would let a document come near them.
    static std::expected<void, ReadError> fits_in_node(std::size_t size, const Mark& mark) {
        if (size <= std::numeric_limits<std::uint32_t>::max()) return {};
        return std::unexpected(ReadError("the document holds a node larger than 4294967295 bytes or items", mark));
    }

    // Adds a node's cost to the document's, failing when that passes a bound.
    // `written` is what the node costs without its aliases expanded: when
    // that alone passes the bound, the error does not blame aliases.
    std::expected<void, ReadError> count(const Expanded& cost, const Expanded& written, const Mark& mark) {
        expanded_.nodes += cost.nodes;
        expanded_.text_bytes += cost.text_bytes;
        written_.nodes += written.nodes;
        written_.text_bytes += written.text_bytes;
        if (expanded_.nodes > limits_.nodes)
            return std::unexpected(over_bound(limits_.nodes, "nodes", written_.nodes > limits_.nodes, mark));
        if (expanded_.text_bytes > limits_.text_bytes)
            return std::unexpected(
                over_bound(limits_.text_bytes, "bytes of text", written_.text_bytes > limits_.text_bytes, mark));
        return {};
    }

    static ReadError over_bound(std::size_t limit, std::string_view what, bool as_written, const Mark& mark) {
        if (as_written) return ReadError(fmt::format("the document holds more than {} {}", limit, what), mark);
        return ReadError(
            fmt::format("the document stands for more than {} {} once its aliases are expanded", limit, what), mark);
    }

    // Appends a finished node to the collection that holds it, or makes it the
    // root, and registers its anchor. An anchor becomes usable only once its
    // node is complete, so an alias can never point into its own node.
    void place(const Node* node, std::string_view anchor, const Expanded& expanded) {
        if (!anchor.empty()) anchors_.insert_or_assign(std::string(anchor), Anchored{node, expanded});
        if (stack_.empty()) {
            root_ = node;
            return;
        }
        Open& parent = stack_.back();
        children_.push_back(node);
        parent.expanded.nodes += expanded.nodes;
        parent.expanded.text_bytes += expanded.text_bytes;
        parent.expanded.height = std::max(parent.expanded.height, expanded.height);
    }

    yaml_parser_t* parser_;
    const DocumentLimits limits_;
    Document document_;
    std::vector<Open> stack_;
    // The children of every open collection, innermost last: one list for
    // all, so a collection costs no list of its own while it is read.
    std::vector<const Node*> children_;
    std::unordered_map<std::string, Anchored> anchors_;
    const Node* root_ = nullptr;
    bool document_seen_ = false;
    Expanded expanded_;  // the whole document so far, aliases expanded
    Expanded written_;   // the same as written, an alias counting one node
};

}  // namespace

DocumentLimits limits_for_text(std::size_t text_size, std::size_t max_text_bytes, std::size_t small_text_bytes) {
    // An ordinary text's scalars are shorter than the text that writes them,
    // whose keys' punctuation, indentation and line breaks are not text.
    const std::size_t counted = std::min(text_size, max_text_bytes);
    return DocumentLimits{std::max(max_document_nodes, counted / min_ordinary_node_bytes),
                          std::max(small_text_bytes, counted)};
}

std::expected<Document, ReadError> parse_yaml(std::string_view text, const DocumentLimits& limits) {
    const Directives directives = count_directives(text);
    if (directives.past_bound)
        return std::unexpected(ReadError(
            fmt::format("the document holds more than {} directives", max_document_directives), directives.past_bound));
    Parser parser;
    if (!parser.ok()) return std::unexpected(ReadError("could not start the YAML parser"));
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return EventReader(parser.get(), limits).read(directives.bytes);
}

std::expected<Document, ReadError> parse_yaml(std::string_view text) {
    return parse_yaml(text, limits_for_text(text.size(), max_document_text_bytes));
}

}  // namespace installer_commons::platform::yaml

#include "commons/platform/yaml/yaml_node.h"

#include <yaml.h>

#include <algorithm>
#include <unordered_map>

#include <fmt/core.h>

namespace installer_commons::platform::yaml {

namespace {

constexpr std::string_view core_tag_prefix = "tag:yaml.org,2002:";

Mark mark_of(const yaml_mark_t& mark) { return Mark{mark.line + 1, mark.column + 1}; }

std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > max_expanded_nodes || b > max_expanded_nodes ? max_expanded_nodes + 1 : a + b;
}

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

std::string text_of(const yaml_char_t* text) { return text ? reinterpret_cast<const char*>(text) : ""; }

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

// A collection being read: its start, tag and anchor, and what it holds so far.
struct Open {
    NodeKind kind;
    std::string tag;
    std::string anchor;
    Mark mark;
    std::vector<const Node*> items;  // for a mapping: key, value, key, value…
};

}  // namespace

bool Node::has_core_tag(std::string_view name) const {
    return tag_.size() == core_tag_prefix.size() + name.size() && tag_.starts_with(core_tag_prefix) &&
           std::string_view(tag_).substr(core_tag_prefix.size()) == name;
}

bool Node::has_core_schema_tag() const {
    for (auto name : {"null", "bool", "int", "float", "str", "seq", "map"})
        if (has_core_tag(name)) return true;
    return false;
}

Document::Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

const Node* Document::adopt(std::unique_ptr<Node> node) {
    nodes_.push_back(std::move(node));
    return nodes_.back().get();
}

const Node* Document::add_scalar(std::string text, ScalarStyle style, std::string tag, Mark mark) {
    auto node = std::make_unique<Node>();
    node->kind_ = NodeKind::scalar;
    node->style_ = style;
    node->text_ = std::move(text);
    node->tag_ = std::move(tag);
    node->mark_ = mark;
    return adopt(std::move(node));
}

const Node* Document::add_sequence(std::vector<const Node*> items, std::string tag, Mark mark) {
    auto node = std::make_unique<Node>();
    node->kind_ = NodeKind::sequence;
    node->tag_ = std::move(tag);
    node->mark_ = mark;
    std::size_t height = 0;
    for (const Node* item : items) {
        height = std::max(height, item->height_);
        node->expanded_size_ = saturating_add(node->expanded_size_, item->expanded_size_);
    }
    node->height_ = height + 1;
    node->items_ = std::move(items);
    return adopt(std::move(node));
}

const Node* Document::add_mapping(std::vector<NodeEntry> entries, std::string tag, Mark mark) {
    auto node = std::make_unique<Node>();
    node->kind_ = NodeKind::mapping;
    node->tag_ = std::move(tag);
    node->mark_ = mark;
    std::size_t height = 0;
    for (const NodeEntry& entry : entries) {
        height = std::max({height, entry.key->height_, entry.value->height_});
        node->expanded_size_ = saturating_add(node->expanded_size_, entry.key->expanded_size_);
        node->expanded_size_ = saturating_add(node->expanded_size_, entry.value->expanded_size_);
    }
    node->height_ = height + 1;
    node->entries_ = std::move(entries);
    return adopt(std::move(node));
}

std::expected<Document, ReadError> parse_yaml(std::string_view text) {
    Parser parser;
    if (!parser.ok()) return std::unexpected(ReadError("could not start the YAML parser"));
    yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()), text.size());

    Document document;
    std::vector<Open> stack;
    std::unordered_map<std::string, const Node*> anchors;
    const Node* root = nullptr;
    bool document_seen = false;

    // Appends a finished node to the collection that holds it, or makes it the
    // root, and registers its anchor. An anchor becomes usable only once its
    // node is complete, so an alias can never point into its own node.
    auto place = [&](const Node* node, const std::string& anchor) -> std::expected<void, ReadError> {
        if (node->expanded_size() > max_expanded_nodes)
            return std::unexpected(ReadError(
                fmt::format("the document's aliases expand to more than {} nodes", max_expanded_nodes), node->mark()));
        if (!anchor.empty()) anchors[anchor] = node;
        if (stack.empty()) root = node;
        else stack.back().items.push_back(node);
        return {};
    };

    Event event;
    for (;;) {
        if (!event.next(parser.get())) return std::unexpected(parser_error(parser.get()));
        const Mark mark = mark_of(event->start_mark);
        switch (event->type) {
            case YAML_STREAM_START_EVENT:
            case YAML_NO_EVENT: break;
            case YAML_DOCUMENT_START_EVENT:
                if (document_seen)
                    return std::unexpected(ReadError("the text holds more than one YAML document", mark));
                document_seen = true;
                break;
            case YAML_DOCUMENT_END_EVENT: break;
            case YAML_STREAM_END_EVENT:
                if (!root) root = document.add_scalar("", ScalarStyle::plain, "", Mark{1, 1});
                document.set_root(root);
                return document;
            case YAML_SCALAR_EVENT: {
                const auto& scalar = event->data.scalar;
                const Node* node =
                    document.add_scalar(std::string(reinterpret_cast<const char*>(scalar.value), scalar.length),
                                        style_of(scalar.style), text_of(scalar.tag), mark);
                if (auto placed = place(node, text_of(scalar.anchor)); !placed) return std::unexpected(placed.error());
                break;
            }
            case YAML_ALIAS_EVENT: {
                const std::string anchor = text_of(event->data.alias.anchor);
                auto found = anchors.find(anchor);
                if (found == anchors.end())
                    return std::unexpected(ReadError(fmt::format("unknown anchor `{}`", anchor), mark));
                if (stack.size() + found->second->height() > max_nesting_depth)
                    return std::unexpected(ReadError("recursion limit exceeded", mark));
                if (auto placed = place(found->second, ""); !placed) return std::unexpected(placed.error());
                break;
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                if (stack.size() + 1 > max_nesting_depth)
                    return std::unexpected(ReadError("recursion limit exceeded", mark));
                const bool sequence = event->type == YAML_SEQUENCE_START_EVENT;
                const auto& tag = sequence ? event->data.sequence_start.tag : event->data.mapping_start.tag;
                const auto& anchor = sequence ? event->data.sequence_start.anchor : event->data.mapping_start.anchor;
                stack.push_back(
                    Open{sequence ? NodeKind::sequence : NodeKind::mapping, text_of(tag), text_of(anchor), mark, {}});
                break;
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                Open open = std::move(stack.back());
                stack.pop_back();
                const Node* node = nullptr;
                if (open.kind == NodeKind::sequence) {
                    node = document.add_sequence(std::move(open.items), std::move(open.tag), open.mark);
                } else {
                    std::vector<NodeEntry> entries;
                    entries.reserve(open.items.size() / 2);
                    for (std::size_t i = 0; i + 1 < open.items.size(); i += 2)
                        entries.push_back(NodeEntry{open.items[i], open.items[i + 1]});
                    node = document.add_mapping(std::move(entries), std::move(open.tag), open.mark);
                }
                if (auto placed = place(node, open.anchor); !placed) return std::unexpected(placed.error());
                break;
            }
        }
    }
}

}  // namespace installer_commons::platform::yaml

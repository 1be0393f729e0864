#include "commons/platform/yaml/yaml_writer.h"

#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/core.h>

#include "commons/base/utf8.h"
#include "commons/platform/yaml/yaml_scalar.h"

namespace installer_commons::platform::yaml {

namespace {

// Characters that only a double-quoted scalar can hold (escaped). A reader
// refuses outright any character outside YAML's printable set: control
// characters other than tab, line feed and carriage return, DEL, the C1
// range but for NEL, U+FFFE and U+FFFF. Carriage return, NEL and the
// Unicode line and paragraph separators read as line breaks, and a
// byte-order mark may be dropped. The other noncharacters are escaped too:
// a stricter reader may refuse them.
bool needs_escape(char32_t c) {
    const bool printable = c == '\t' || c == '\n' || (c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xD7FF) ||
                           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
    const bool noncharacter = (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
    return !printable || noncharacter || c == 0xFEFF || c == 0x2028 || c == 0x2029;
}

// Eight bytes at a time while they are printable ASCII (0x20 to 0x7E), which
// needs no escape: a kubeconfig near its size bound is one long base64 text,
// and decoding it character by character was most of a merge's time.
bool has_escape_characters(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101u, high_bits = 0x8080808080808080u;
    for (std::size_t i = 0; i < text.size();) {
        if (std::uint64_t word; text.size() - i >= sizeof word) {
            std::memcpy(&word, text.data() + i, sizeof word);
            const std::uint64_t below_space = (word - 0x20 * ones) & ~word & high_bits;
            const std::uint64_t delete_as_zero = word ^ 0x7F * ones;
            const std::uint64_t is_delete = (delete_as_zero - ones) & ~delete_as_zero & high_bits;
            if (((word & high_bits) | below_space | is_delete) == 0) {
                i += sizeof word;
                continue;
            }
        }
        auto c = base::decode_utf8(text, i);
        if (c && needs_escape(*c)) return true;
    }
    return false;
}

bool leading_zero_digits(std::string_view text) {
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
    if (text.size() < 2 || text[0] != '0') return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// For a text already found to need no escape and to hold no line feed, so
// that of the characters a plain scalar cannot hold only a tab is left to
// look for (a carriage return needs an escape).
bool plain_allowed(std::string_view text) {
    if (text.empty()) return false;
    if (resolve_plain(text).kind != ScalarValue::Kind::text || leading_zero_digits(text)) return false;
    if (text.starts_with("---") || text.starts_with("...")) return false;
    const char first = text[0];
    if (std::string_view(",[]{}#&*!|>'\"%@`").find(first) != std::string_view::npos) return false;
    if ((first == '-' || first == '?' || first == ':') && (text.size() == 1 || text[1] == ' ')) return false;
    if (first == ' ' || text.back() == ' ' || text.back() == ':') return false;
    if (text.find(": ") != std::string_view::npos || text.find(" #") != std::string_view::npos) return false;
    return text.find('\t') == std::string_view::npos;
}

void append_single_quoted(std::string& out, std::string_view text) {
    out += '\'';
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    out += '\'';
}

void append_double_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        // The writer refuses invalid UTF-8 before quoting; a stray byte from
        // another caller is copied as it stands rather than looping on it.
        const char32_t c = base::decode_utf8(text, i).value_or(0xFFFD);
        const std::size_t len = i - start;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case 0x1B: out += "\\e"; break;
            default:
                if (!needs_escape(c)) out.append(text.substr(start, len));
                else if (c <= 0xFF) out += fmt::format("\\x{:02X}", static_cast<unsigned>(c));
                else if (c <= 0xFFFF) out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
                else out += fmt::format("\\U{:08X}", static_cast<unsigned>(c));
        }
    }
    out += '"';
}

// Appends rather than returns: a kubeconfig near its size bound is one text
// of tens of megabytes, which a returned copy would copy once more.
void append_quoted_text(std::string& out, std::string_view text) {
    if (has_escape_characters(text) || text.find('\n') != std::string_view::npos)
        return append_double_quoted(out, text);
    if (plain_allowed(text)) {
        out.append(text);
        return;
    }
    append_single_quoted(out, text);
}

// A literal block keeps every character of a text with line breaks, provided
// its first line with content does not start with a space (that line sets the
// block's indentation) and nothing in it needs an escape.
bool literal_allowed(std::string_view text) {
    if (text.find('\n') == std::string_view::npos || has_escape_characters(text)) return false;
    std::size_t first_content = text.find_first_not_of('\n');
    if (first_content != std::string_view::npos && (text[first_content] == ' ' || text[first_content] == '\t'))
        return false;
    return true;
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

constexpr std::size_t max_implicit_key_bytes = 1000;

// A tag's characters as the reader decoded them, escaped again so the tag
// reads back the same: the shorthand forms keep only characters a tag may
// hold raw in every context, and the verbatim form only those of a URI.
std::string escaped_tag(const std::string& tag) {
    std::string_view handle = "!", suffix = tag, close;
    if (tag.starts_with("!<") && tag.ends_with('>') && tag.size() > 2) {
        handle = "!<";
        suffix = std::string_view(tag).substr(2, tag.size() - 3);
        close = ">";
    } else if (tag.starts_with("!!") && tag.size() > 2) {
        handle = "!!";
        suffix.remove_prefix(2);
    } else if (tag.starts_with('!')) {
        suffix.remove_prefix(1);
    }
    constexpr std::string_view raw = "-_;/?:@&=+$.~*'()";
    std::string out(handle);
    for (char c : suffix) {
        auto u = static_cast<unsigned char>(c);
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     raw.find(c) != std::string_view::npos || (c == '!' && handle == "!<");
        if (plain) out += c;
        else out += fmt::format("%{:02X}", u);
    }
    out += close;
    return out;
}

class Emitter {
public:
    std::expected<std::string, std::string> run(const YamlValue& value) {
        write_root(value);
        if (!error_.empty()) return std::unexpected(error_);
        return std::move(out_);
    }

private:
    static const YamlValue& untag(const YamlValue& value, std::string& tags) {
        const YamlValue* inner = &value;
        while (const auto* tagged = inner->as_tagged()) {
            if (!tags.empty()) tags += ' ';
            tags += escaped_tag(tagged->tag);
            inner = &tagged->value;
        }
        return *inner;
    }

    static bool block_collection(const YamlValue& value) {
        if (const auto* m = value.as_mapping()) return !m->empty();
        if (const auto* s = value.as_sequence()) return !s->empty();
        return false;
    }

    // Appends the scalar on one line to `text`; false (and nothing appended)
    // when it is a text that goes in a literal block instead.
    bool inline_scalar(const YamlValue& value, std::string& text, bool allow_literal) {
        if (value.is_null()) text += "null";
        else if (const bool* b = value.as_bool()) text += *b ? "true" : "false";
        else if (const auto* u = value.as_unsigned()) text += fmt::format("{}", *u);
        else if (const auto* s = value.as_signed()) text += fmt::format("{}", *s);
        else if (const double* f = value.as_floating()) {
            if (std::isnan(*f)) text += ".nan";
            else if (std::isinf(*f)) text += *f < 0 ? "-.inf" : ".inf";
            else text += format_float(*f);
        } else if (value.as_mapping()) text += "{}";
        else if (value.as_sequence()) text += "[]";
        else if (const std::string* t = value.as_text()) {
            if (!base::is_valid_utf8(*t)) {
                if (error_.empty()) error_ = "text contains invalid UTF-8 characters";
                text += "''";
            } else if (allow_literal && literal_allowed(*t)) {
                return false;
            } else {
                append_quoted_text(text, *t);
            }
        }
        return true;
    }

    void write_literal(const std::string& text, std::size_t indent) {
        std::size_t trailing = 0;
        while (trailing < text.size() && text[text.size() - 1 - trailing] == '\n') ++trailing;
        std::string_view body(text);
        body.remove_suffix(trailing);
        // Clipping keeps the final line break only after a line with content,
        // so a text made of line breaks alone keeps them all.
        out_ += trailing == 0 ? "|-" : trailing == 1 && !body.empty() ? "|" : "|+";
        out_ += '\n';
        std::size_t start = 0;
        for (;;) {
            std::size_t end = body.find('\n', start);
            std::string_view line =
                body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            if (!line.empty()) out_ += spaces(indent);
            out_.append(line);
            out_ += '\n';
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
        for (std::size_t i = 1; i < trailing; ++i) out_ += '\n';
    }

    // A scalar (or empty collection) after "key:" or "-", at the given
    // indentation for a literal block's lines.
    void write_scalar_after(const YamlValue& value, const std::string& tags, std::size_t indent) {
        out_ += ' ';
        if (!tags.empty()) out_ += tags + ' ';
        if (inline_scalar(value, out_, true)) {
            out_ += '\n';
        } else {
            write_literal(*value.as_text(), indent);
        }
    }

    void write_key(const YamlValue& key, std::size_t indent) {
        std::string tags;
        const YamlValue& inner = untag(key, tags);
        std::string text;
        if (!block_collection(inner)) inline_scalar(inner, text, false);
        // Readers take "key:" as a key only within 1024 characters; a longer
        // key (counted in bytes here, which is never fewer) is written in the
        // explicit "? key" form so that the document still reads back.
        if (block_collection(inner) || tags.size() + text.size() > max_implicit_key_bytes) {
            out_ += '?';
            write_after_dash(key, indent);
            out_ += spaces(indent) + ':';
            return;
        }
        if (!tags.empty()) out_ += tags + ' ';
        out_ += text;
        out_ += ':';
    }

    void write_entries(const YamlValue::Mapping& entries, std::size_t indent, bool first_inline) {
        bool first = true;
        for (const auto& [key, value] : entries) {
            if (!(first && first_inline)) out_ += spaces(indent);
            first = false;
            write_key(key, indent);
            write_after_key(value, indent);
        }
    }

    void write_items(const YamlValue::Sequence& items, std::size_t indent, bool first_inline) {
        bool first = true;
        for (const YamlValue& item : items) {
            if (!(first && first_inline)) out_ += spaces(indent);
            first = false;
            out_ += '-';
            write_after_dash(item, indent);
        }
    }

    void write_after_key(const YamlValue& value, std::size_t indent) {
        std::string tags;
        const YamlValue& inner = untag(value, tags);
        if (!block_collection(inner)) return write_scalar_after(inner, tags, indent + 2);
        if (!tags.empty()) out_ += ' ' + tags;
        out_ += '\n';
        if (const auto* m = inner.as_mapping()) write_entries(*m, indent + 2, false);
        else write_items(*inner.as_sequence(), indent, false);
    }

    void write_after_dash(const YamlValue& value, std::size_t indent) {
        std::string tags;
        const YamlValue& inner = untag(value, tags);
        if (!block_collection(inner)) return write_scalar_after(inner, tags, indent + 2);
        if (!tags.empty()) {
            out_ += ' ' + tags + '\n';
            if (const auto* m = inner.as_mapping()) write_entries(*m, indent + 2, false);
            else write_items(*inner.as_sequence(), indent + 2, false);
            return;
        }
        out_ += ' ';
        if (const auto* m = inner.as_mapping()) write_entries(*m, indent + 2, true);
        else write_items(*inner.as_sequence(), indent + 2, true);
    }

    void write_root(const YamlValue& value) {
        std::string tags;
        const YamlValue& inner = untag(value, tags);
        if (block_collection(inner)) {
            if (!tags.empty()) out_ += tags + '\n';
            if (const auto* m = inner.as_mapping()) write_entries(*m, 0, false);
            else write_items(*inner.as_sequence(), 0, false);
            return;
        }
        if (!tags.empty()) out_ += tags + ' ';
        if (inline_scalar(inner, out_, true)) {
            out_ += '\n';
        } else {
            write_literal(*inner.as_text(), 2);
        }
    }

    std::string out_;
    std::string error_;
};

}  // namespace

std::string yaml_quote_text(const std::string& text) {
    std::string out;
    append_quoted_text(out, text);
    return out;
}

std::expected<std::string, std::string> emit_yaml(const YamlValue& value) { return Emitter().run(value); }

}  // namespace installer_commons::platform::yaml

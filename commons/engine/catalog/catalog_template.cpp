#include "commons/engine/catalog/catalog_template.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <set>
#include <utility>
#include <vector>

#include "commons/engine/catalog/bundle_catalog_json.h"
#include "commons/engine/catalog/values_assembly.h"

namespace installer_commons::engine::catalog {
namespace {

namespace templating = platform::templating;
using nlohmann::json;

// ---- Template tags through the YAML writer ---------------------------------
//
// The template is the YAML text of the catalog, and the writer quotes and
// escapes strings so they read back as written: a '"' or '\' inside a tag
// (x["secret-providers"], a string literal with an escape) would reach the
// engine as \" or \\ and no longer be the expression the catalog author
// wrote. So before writing, every tag inside a string is swapped for a
// placeholder made only of characters no quoting style changes, and after
// writing the tags are put back verbatim. What the engine prints in their
// place then lands inside the quoted scalar, exactly as if the writer had
// left the tag alone.

struct Tag {
    std::string text;
    // The text ended before the tag's closing delimiter; rendering fails at
    // the tag's line rather than letting the engine read on into the YAML
    // that follows the string.
    bool unterminated = false;
    std::string_view closing;
    bool comment = false;
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One past the closing delimiter of the variable or block tag whose body
// starts at `from`, found the way the engine's lexer finds it: string literals
// are skipped and the delimiter counts only where every bracket opened inside
// the tag is closed (so x[y[0]] is one expression). npos when the text ends
// first.
std::size_t expression_tag_end(std::string_view text, std::size_t from, std::string_view closing) {
    std::vector<char> open_brackets;
    std::size_t at = from;
    while (at < text.size()) {
        char c = text[at];
        if (is_space(c)) {
            ++at;
            continue;
        }
        if (open_brackets.empty()) {
            if (c == '-' && text.substr(at + 1, closing.size()) == closing) return at + 1 + closing.size();
            if (text.substr(at, closing.size()) == closing) return at + closing.size();
        }
        if (c == '\'' || c == '"') {
            ++at;
            while (at < text.size() && text[at] != c) at += text[at] == '\\' ? 2 : 1;
            if (at >= text.size()) return std::string_view::npos;
            ++at;
            continue;
        }
        if (c == '(' || c == '[' || c == '{') {
            open_brackets.push_back(c == '(' ? ')' : c == '[' ? ']' : '}');
        } else if ((c == ')' || c == ']' || c == '}') && !open_brackets.empty() && open_brackets.back() == c) {
            // A stray closer is left to the engine, which names it.
            open_brackets.pop_back();
        }
        ++at;
    }
    return std::string_view::npos;
}

class TagShelter {
public:
    // `texts` are every key and string of the value to be written; the
    // placeholder marker is chosen so that none of them contains it.
    explicit TagShelter(const std::vector<std::string_view>& texts) {
        // Every marker a text holds is "tmpltag" and a prefix of the digits
        // after it; one pass over the texts finds them all, and the first
        // number none of them holds is the marker. Trying each number
        // against every text instead costs the texts' size for each, which
        // texts naming many markers multiply.
        constexpr std::string_view stem = "tmpltag";
        std::set<unsigned> held;
        for (std::string_view text : texts) {
            for (std::size_t at = text.find(stem); at != std::string_view::npos; at = text.find(stem, at + 1)) {
                unsigned number = 0;
                for (std::size_t digit = at + stem.size(); digit < text.size() && digit < at + stem.size() + 9;
                     ++digit) {
                    if (text[digit] < '0' || text[digit] > '9') break;
                    // A leading zero is no number's text but its own.
                    if (digit > at + stem.size() && number == 0) break;
                    number = number * 10 + static_cast<unsigned>(text[digit] - '0');
                    held.insert(number);
                }
            }
        }
        unsigned attempt = 0;
        while (held.contains(attempt)) ++attempt;
        marker_ = fmt::format("{}{}", stem, attempt);
        opening_ = "@@" + marker_ + "-";
    }

    // Whether `text` holds a tag, or what the engine would take for the
    // start of one.
    static bool holds_tag(std::string_view text) { return next_opening(text, 0).position != std::string_view::npos; }

    // The text with each of its tags replaced by a placeholder; texts
    // without tags come back unchanged.
    std::string shelter(std::string_view text) {
        std::string out;
        std::size_t at = 0;
        OpeningSearch search(text);
        for (;;) {
            auto [start, closing, comment] = search.next(at);
            if (start == std::string_view::npos) break;
            out.append(text.substr(at, start - at));
            std::size_t body = start + 2;
            std::size_t end = comment ? text.find(closing, body) : expression_tag_end(text, body, closing);
            if (comment && end != std::string_view::npos) end += closing.size();
            bool unterminated = end == std::string_view::npos;
            if (unterminated) end = text.size();
            out += fmt::format("{}{}@@", opening_, tags_.size());
            tags_.push_back(Tag{std::string(text.substr(start, end - start)), unterminated, closing, comment});
            at = end;
        }
        if (at == 0) return std::string(text);
        out.append(text.substr(at));
        return out;
    }

    // The written text with every placeholder replaced by its tag.
    std::expected<std::string, templating::TemplateError> restore(std::string_view written) const {
        std::string out;
        std::size_t at = 0;
        for (;;) {
            std::size_t found = written.find(opening_, at);
            if (found == std::string_view::npos) break;
            out.append(written.substr(at, found - at));
            std::size_t digits = found + opening_.size();
            std::size_t index = 0;
            std::size_t end = digits;
            while (end < written.size() && written[end] >= '0' && written[end] <= '9') {
                index = index * 10 + static_cast<std::size_t>(written[end] - '0');
                ++end;
            }
            const Tag& tag = tags_.at(index);
            if (tag.unterminated) {
                std::size_t line = 1 + static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
                return std::unexpected(
                    templating::TemplateError{templating::TemplateErrorKind::syntax,
                                              fmt::format("the {} is not closed with '{}' before the end of its text",
                                                          tag.comment ? "comment" : "tag", tag.closing),
                                              std::string(catalog_template_name), line});
            }
            out += tag.text;
            at = end + 2;  // the placeholder's closing "@@"
        }
        out.append(written.substr(at));
        return out;
    }

private:
    struct Opening {
        std::size_t position;
        std::string_view closing;
        bool comment;
    };

    // The earliest of the three opening delimiters, as the engine looks for
    // them.
    static constexpr std::pair<std::string_view, std::string_view> delimiters[] = {
        {"[#", "#]"}, {"[%", "%]"}, {"[[", "]]"}};

    static Opening next_opening(std::string_view text, std::size_t from) {
        Opening best{std::string_view::npos, {}, false};
        for (const auto& [opening, closing] : delimiters) {
            std::size_t found = text.find(opening, from);
            if (found < best.position) best = Opening{found, closing, opening == "[#"};
        }
        return best;
    }

    // The earliest opening at or after a position that only grows, each
    // delimiter searched again only once the position has passed where it
    // was last found: one pass over the text for each, however many tags it
    // holds, where searching all three from every tag would go to the end of
    // the text for each delimiter that does not come again.
    class OpeningSearch {
    public:
        explicit OpeningSearch(std::string_view text) : text_(text) {}
        Opening next(std::size_t from) {
            Opening best{std::string_view::npos, {}, false};
            for (std::size_t i = 0; i < std::size(delimiters); ++i) {
                if (found_[i] != std::string_view::npos && (!searched_[i] || found_[i] < from)) {
                    found_[i] = text_.find(delimiters[i].first, from);
                    searched_[i] = true;
                }
                if (found_[i] < best.position) best = Opening{found_[i], delimiters[i].second, i == 0};
            }
            return best;
        }

    private:
        std::string_view text_;
        std::size_t found_[3] = {0, 0, 0};
        bool searched_[3] = {false, false, false};
    };

    std::string marker_;
    std::string opening_;
    std::vector<Tag> tags_;
};

void collect_texts(const json& value, std::vector<std::string_view>& texts) {
    if (value.is_string()) {
        texts.emplace_back(value.get_ref<const std::string&>());
    } else if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
            texts.emplace_back(key);
            collect_texts(member, texts);
        }
    } else if (value.is_array()) {
        for (const json& element : value) collect_texts(element, texts);
    }
}

// The texts of a value with their tags sheltered in place, and what puts
// them back: the catalog's values may be megabytes, which a sheltered copy
// would hold a second time just to be written.
class ShelteredTexts {
public:
    ~ShelteredTexts() { restore(); }

    // Shelters every key and string of `value`. A key is renamed before its
    // member is walked, so that every text noted below it stays where it is
    // until restore().
    void shelter(json& value, TagShelter& shelter) {
        if (value.is_string()) {
            std::string& text = value.get_ref<std::string&>();
            if (!TagShelter::holds_tag(text)) return;
            std::string sheltered = shelter.shelter(text);
            strings_.push_back({&value, std::move(text)});
            text = std::move(sheltered);
        } else if (value.is_object()) {
            std::vector<std::pair<std::string, std::string>> renamed;
            for (const auto& [key, member] : value.items())
                if (TagShelter::holds_tag(key)) renamed.emplace_back(key, shelter.shelter(key));
            for (auto& [key, sheltered] : renamed) {
                json member = std::move(value[key]);
                value.erase(key);
                value[sheltered] = std::move(member);
                keys_.push_back({&value, std::move(sheltered), std::move(key)});
            }
            for (json& member : value) this->shelter(member, shelter);
        } else if (value.is_array()) {
            for (json& element : value) this->shelter(element, shelter);
        }
    }

    // Every text as it was. Deeper keys were noted later, and go back first,
    // while the objects that hold them are still where they were noted.
    void restore() {
        for (auto& [node, original] : strings_) *node = std::move(original);
        strings_.clear();
        for (auto key = keys_.rbegin(); key != keys_.rend(); ++key) {
            json member = std::move((*key->object)[key->sheltered]);
            key->object->erase(key->sheltered);
            (*key->object)[key->original] = std::move(member);
        }
        keys_.clear();
    }

private:
    struct ShelteredString {
        json* node;
        std::string original;
    };
    struct ShelteredKey {
        json* object;
        std::string sheltered;
        std::string original;
    };
    std::vector<ShelteredString> strings_;
    std::vector<ShelteredKey> keys_;
};

// The YAML text of `context` with its tags as they are, for the engine.
std::expected<std::string, CatalogTemplateError> template_source(json& context) {
    std::vector<std::string_view> texts;
    collect_texts(context, texts);
    TagShelter shelter(texts);
    std::vector<std::string_view>().swap(texts);
    base::Result<std::string> written;
    {
        ShelteredTexts sheltered;
        sheltered.shelter(context, shelter);
        written = write_yaml(context);
    }
    if (!written) return std::unexpected(CatalogTemplateError{std::move(written.error())});
    auto source = shelter.restore(*written);
    if (!source) return std::unexpected(CatalogTemplateError{std::move(source.error())});
    return std::move(*source);
}

}  // namespace

templating::TemplateSettings catalog_template_settings() {
    templating::TemplateSettings settings;
    settings.delimiters = templating::Delimiters{"[[", "]]", "[%", "%]", "[#", "#]"};
    settings.nesting_limit = 500;
    settings.max_output_bytes = max_rendered_catalog_bytes;
    settings.time_limit = catalog_render_time_limit;
    return settings;
}

std::expected<CatalogTemplate, CatalogTemplateError> make_catalog_template(Bundle catalog,
                                                                           const std::optional<std::string>& domain) {
    json context = catalog_to_json(std::move(catalog));
    json& values = context["values"];
    values = assemble_values(std::move(values), domain);
    auto source = template_source(context);
    if (!source) return std::unexpected(std::move(source.error()));
    return CatalogTemplate{std::move(*source), std::move(context)};
}

}  // namespace installer_commons::engine::catalog

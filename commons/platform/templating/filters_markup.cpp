// The filters for writing HTML, URLs and data: escape, forceescape, safe,
// striptags, urlize, xmlattr, urlencode, tojson and pprint. The engine never
// escapes output, so these give what Jinja's give with autoescaping off:
// escape, forceescape, safe and tojson mark their text as safe (which +, %
// and format honour), the others give plain texts.

#include "commons/platform/templating/filter_support.h"
#include "commons/platform/templating/python_text.h"
#include "commons/platform/templating/unicode_text.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <set>

namespace installer_commons::platform::templating::detail {
namespace {

// The text of a value as str() gives it; undefined and objects have none.
std::string plain_text(const Value& input, std::string_view filter, const CallSite& site) {
    if (input.is_undefined() && !input.is_lenient_undefined()) undefined_error(site, input);
    if (input.is_object())
        invalid(site, fmt::format("filter '{}' cannot take {}", filter, input.object().kind_phrase()));
    return text_of(input, site);
}

// Escaping can make a text five times as long: the size is checked first.
std::string escaped_within(std::string_view text, const CallSite& site) {
    std::string out;
    append_within(out, text, true, site);
    return out;
}

Value filter_escape(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_markup()) return input;
    return Value::markup(escaped_within(plain_text(input, "escape", site), site));
}

Value filter_forceescape(const Value& input, const BoundArguments&, const CallSite& site) {
    return Value::markup(escaped_within(plain_text(input, "forceescape", site), site));
}

Value filter_safe(const Value& input, const BoundArguments&, const CallSite& site) {
    return Value::markup(plain_text(input, "safe", site));
}

// Markup's striptags: comments and tags removed, whitespace runs made one
// space, character references replaced.
Value filter_striptags(const Value& input, const BoundArguments&, const CallSite& site) {
    const std::string text = plain_text(input, "striptags", site);
    charge_table_lookups(text, site);
    std::string without_comments;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t open = text.find("<!--", at);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find("-->", open + 4);
        if (close == std::string::npos) {
            without_comments.append(text, at);
            break;
        }
        without_comments.append(text, at, open - at);
        at = close + 3;
    }
    std::string without_tags;
    for (std::size_t at = 0; at < without_comments.size();) {
        const std::size_t open = without_comments.find('<', at);
        const std::size_t close = open == std::string::npos ? std::string::npos : without_comments.find('>', open + 1);
        if (close == std::string::npos) {
            without_tags.append(without_comments, at);
            break;
        }
        without_tags.append(without_comments, at, open - at);
        at = close + 1;
    }
    std::string joined;
    for_each_word(without_tags, [&](std::string_view word) {
        if (!joined.empty()) joined += ' ';
        joined += word;
    });
    return Value::of(unicode::html_unescape(joined));
}

// ---- urlize ----

// The patterns Jinja's urlize recognises, matched by hand: with Python's
// Unicode classes compiled into an automaton they make a program too large to
// match in bounded time and memory. A match is of the whole word.

using Text = std::u32string;

Text decoded_text(std::string_view text) {
    Text out;
    for (std::size_t at = 0; at < text.size();) out += unicode::next_code_point(text, at);
    return out;
}

// What a character is under Python's case-insensitive [a-z]: the ASCII
// letter it stands for, or 0.
char folded_letter(char32_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c);
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if (c == 0x130 || c == 0x131) return 'i';
    if (c == 0x17f) return 's';
    if (c == 0x212a) return 'k';
    return 0;
}

// `literal` (lower-case ASCII) at `at`, its letters matched without case.
bool literal_at(const Text& text, std::size_t at, std::string_view literal) {
    if (at + literal.size() > text.size()) return false;
    for (std::size_t i = 0; i < literal.size(); ++i) {
        const char wanted = literal[i];
        const char32_t c = text[at + i];
        if (wanted >= 'a' && wanted <= 'z' ? folded_letter(c) != wanted : c != static_cast<char32_t>(wanted))
            return false;
    }
    return true;
}

bool is_host_char(char32_t c) { return unicode::is_word(c) || c == '%' || c == '-' || c == '.'; }
bool is_label_char(char32_t c) { return unicode::is_word(c) || c == '%' || c == '-'; }

std::vector<Text> split_at_dots(const Text& text) {
    std::vector<Text> parts(1);
    for (char32_t c : text) {
        if (c == '.') parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

// (:\d{1,5})?([/?#]\S*)? to the end.
bool port_and_path(const Text& text, std::size_t at) {
    if (at < text.size() && text[at] == ':') {
        std::size_t digits = 0;
        while (at + 1 + digits < text.size() && unicode::is_decimal(text[at + 1 + digits])) ++digits;
        if (digits < 1 || digits > 5) return false;
        at += 1 + digits;
    }
    if (at == text.size()) return true;
    if (text[at] != '/' && text[at] != '?' && text[at] != '#') return false;
    return std::none_of(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), unicode::is_space);
}

std::size_t run_end(const Text& text, std::size_t at, bool (*member)(char32_t)) {
    while (at < text.size() && member(text[at])) ++at;
    return at;
}

// (([\w%-]+\.)+)?([a-z]{2,63}|xn--[\w%]{2,59})
bool named_host(const Text& host) {
    const std::vector<Text> parts = split_at_dots(host);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].empty() || !std::all_of(parts[i].begin(), parts[i].end(), is_label_char)) return false;
    }
    const Text& top = parts.back();
    if (top.size() >= 2 && top.size() <= 63 && std::all_of(top.begin(), top.end(), folded_letter)) return true;
    return literal_at(top, 0, "xn--") && top.size() >= 6 && top.size() <= 63 &&
           std::all_of(top.begin() + 4, top.end(), [](char32_t c) { return unicode::is_word(c) || c == '%'; });
}

// ([\w%-]{2,63}\.)+(com|net|int|edu|gov|org|info|mil)
bool domain_host(const Text& host) {
    const std::vector<Text> parts = split_at_dots(host);
    if (parts.size() < 2) return false;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i].size() < 2 || parts[i].size() > 63 ||
            !std::all_of(parts[i].begin(), parts[i].end(), is_label_char))
            return false;
    }
    const Text& top = parts.back();
    for (std::string_view name : {"com", "net", "int", "edu", "gov", "org", "info", "mil"}) {
        if (top.size() == name.size() && literal_at(top, 0, name)) return true;
    }
    return false;
}

// \d{1,3}(\.\d{1,3}){3}
bool ipv4_host(const Text& host) {
    const std::vector<Text> parts = split_at_dots(host);
    return parts.size() == 4 && std::all_of(parts.begin(), parts.end(), [](const Text& part) {
               return !part.empty() && part.size() <= 3 &&
                      std::all_of(part.begin(), part.end(), [](char32_t c) { return unicode::is_decimal(c); });
           });
}

// ([\da-f]{0,4}:){2}([\da-f]{0,4}:?){1,6}, inside the brackets.
bool ipv6_host(const Text& inside) {
    const auto hex = [](char32_t c) {
        const char letter = folded_letter(c);
        return unicode::is_decimal(c) || (letter >= 'a' && letter <= 'f');
    };
    std::size_t at = 0;
    for (int group = 0; group < 2; ++group) {
        std::size_t digits = 0;
        while (at < inside.size() && hex(inside[at]) && digits < 4) ++at, ++digits;
        if (at >= inside.size() || inside[at] != ':') return false;
        ++at;
    }
    // Then at most six groups of up to four digits, each with or without a
    // colon after it: count the fewest groups the rest needs.
    std::size_t groups = 0;
    while (at < inside.size()) {
        std::size_t digits = 0;
        while (at < inside.size() && hex(inside[at]) && digits < 4) ++at, ++digits;
        if (at < inside.size() && inside[at] == ':') ++at;
        else if (digits == 0) return false;
        ++groups;
    }
    return groups <= 6;
}

bool is_web_address(const Text& word) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (!literal_at(word, 0, scheme)) continue;
        const std::size_t start = scheme.size();
        const std::size_t end = run_end(word, start, is_host_char);
        const Text host = word.substr(start, end - start);
        if ((named_host(host) || ipv4_host(host)) && port_and_path(word, end)) return true;
        if (start < word.size() && word[start] == '[') {
            const std::size_t close = word.find(U']', start);
            if (close != Text::npos && ipv6_host(word.substr(start + 1, close - start - 1)) &&
                port_and_path(word, close + 1))
                return true;
        }
    }
    if (literal_at(word, 0, "www.")) {
        const std::size_t end = run_end(word, 4, is_host_char);
        if (named_host(word.substr(4, end - 4)) && port_and_path(word, end)) return true;
    }
    const std::size_t end = run_end(word, 0, is_host_char);
    return domain_host(word.substr(0, end)) && port_and_path(word, end);
}

// \S+@\w[\w.-]*\.\w+
bool is_email_address(const Text& word) {
    const std::size_t at = word.rfind(U'@');
    if (at == Text::npos || at == 0) return false;
    if (std::any_of(word.begin(), word.begin() + static_cast<std::ptrdiff_t>(at), unicode::is_space)) return false;
    const Text domain = word.substr(at + 1);
    const std::size_t dot = domain.rfind(U'.');
    if (domain.empty() || !unicode::is_word(domain[0]) || dot == Text::npos || dot == 0 || dot + 1 == domain.size())
        return false;
    return std::all_of(domain.begin() + 1, domain.begin() + static_cast<std::ptrdiff_t>(dot),
                       [](char32_t c) { return unicode::is_word(c) || c == '.' || c == '-'; }) &&
           std::all_of(domain.begin() + static_cast<std::ptrdiff_t>(dot) + 1, domain.end(), unicode::is_word);
}

// [\w.+-]{2,}:(/){0,2}
bool is_scheme_prefix(const Text& scheme) {
    const std::size_t colon = scheme.find(U':');
    if (colon == Text::npos || colon < 2) return false;
    if (!std::all_of(scheme.begin(), scheme.begin() + static_cast<std::ptrdiff_t>(colon),
                     [](char32_t c) { return unicode::is_word(c) || c == '.' || c == '+' || c == '-'; }))
        return false;
    const std::size_t slashes = scheme.size() - colon - 1;
    return slashes <= 2 && std::all_of(scheme.begin() + static_cast<std::ptrdiff_t>(colon) + 1, scheme.end(),
                                       [](char32_t c) { return c == '/'; });
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

// Python's x[:limit] + "..." when x is longer than the limit.
std::string trimmed_url(const std::string& url, std::optional<std::int64_t> limit) {
    if (!limit) return url;
    const auto length = static_cast<std::int64_t>(code_point_count(url));
    if (length <= *limit) return url;
    std::int64_t keep = *limit < 0 ? std::max<std::int64_t>(length + *limit, 0) : *limit;
    std::size_t at = 0;
    for (std::int64_t i = 0; i < keep; ++i) at += code_point_length(url, at);
    return url.substr(0, at) + "...";
}

struct UrlizeOptions {
    std::optional<std::int64_t> trim_limit;
    std::string rel_attribute;
    std::string target_attribute;
    std::vector<std::string> extra_schemes;
};

std::string urlize_word(std::string word, const UrlizeOptions& options) {
    std::string head;
    std::string tail;
    std::string middle = std::move(word);
    // Leading "(", "<" and "&lt;".
    std::size_t lead = 0;
    for (;;) {
        if (lead < middle.size() && (middle[lead] == '(' || middle[lead] == '<')) ++lead;
        else if (middle.compare(lead, 4, "&lt;") == 0) lead += 4;
        else break;
    }
    head = middle.substr(0, lead);
    middle.erase(0, lead);
    // Trailing ")", ">", ".", ",", newlines and "&gt;".
    std::size_t trail = middle.size();
    for (;;) {
        if (trail > 0 && std::string_view(")>.,\n").find(middle[trail - 1]) != std::string_view::npos) --trail;
        else if (trail >= 4 && middle.compare(trail - 4, 4, "&gt;") == 0) trail -= 4;
        else break;
    }
    tail = middle.substr(trail);
    middle.resize(trail);
    // Balanced brackets stay with the link: take closing ones back from the tail.
    for (const auto& [open, close] :
         {std::pair<std::string_view, std::string_view>{"(", ")"}, {"<", ">"}, {"&lt;", "&gt;"}}) {
        const std::size_t opened = count_of(middle, open);
        if (opened <= count_of(middle, close)) continue;
        const std::size_t moves = std::min(opened, count_of(tail, close));
        std::size_t end = 0;
        for (std::size_t i = 0; i < moves; ++i) end = tail.find(close, end) + close.size();
        middle += tail.substr(0, end);
        tail.erase(0, end);
    }
    if (is_web_address(decoded_text(middle))) {
        const bool has_scheme = middle.starts_with("https://") || middle.starts_with("http://");
        middle = fmt::format("<a href=\"{}{}\"{}{}>{}</a>", has_scheme ? "" : "https://", middle, options.rel_attribute,
                             options.target_attribute, trimmed_url(middle, options.trim_limit));
    } else if (middle.starts_with("mailto:") && is_email_address(decoded_text(middle.substr(7)))) {
        middle = fmt::format("<a href=\"{}\">{}</a>", middle, middle.substr(7));
    } else if (middle.find('@') != std::string::npos && !middle.starts_with("www.") &&
               middle.find(':') == std::string::npos && is_email_address(decoded_text(middle))) {
        middle = fmt::format("<a href=\"mailto:{}\">{}</a>", middle, middle);
    } else {
        for (const std::string& scheme : options.extra_schemes) {
            if (middle != scheme && middle.starts_with(scheme)) {
                middle = fmt::format("<a href=\"{}\"{}{}>{}</a>", middle, options.rel_attribute,
                                     options.target_attribute, middle);
            }
        }
    }
    return head + middle + tail;
}

constexpr std::array<std::string_view, 5> urlize_parameters{"trim_url_limit", "nofollow", "target", "rel",
                                                            "extra_schemes"};
// Links for the URLs and e-mail addresses in a text, as Jinja's urlize
// writes them (rel="noopener" always, as its default policy has it); the
// rest of the text is HTML-escaped.
Value filter_urlize(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const std::string plain = plain_text(input, "urlize", site);
    const std::string text = input.is_markup() ? plain : escaped_within(plain, site);
    charge_table_lookups(text, site);
    // Each word is copied, searched for brackets and decoded to code points
    // several times over while it is taken apart: about ten passes.
    site.charge_made(4 * text.size());
    UrlizeOptions options;
    if (!absent_or_none(arguments, 0))
        options.trim_limit = integer_argument(arguments, 0, "urlize", "trim_url_limit", site);
    std::set<std::string> rel{"noopener"};
    if (!absent_or_none(arguments, 3)) {
        const std::string given = string_argument(arguments, 3, "urlize", "rel", site);
        for_each_word(given, [&](std::string_view part) { rel.emplace(part); });
    }
    if (bool_argument(arguments, 1, false, site)) rel.emplace("nofollow");
    std::string rel_text;
    for (const std::string& part : rel) rel_text += (rel_text.empty() ? "" : " ") + part;
    options.rel_attribute = fmt::format(" rel=\"{}\"", html_escaped(rel_text));
    if (!absent_or_none(arguments, 2)) {
        const std::string target = string_argument(arguments, 2, "urlize", "target", site);
        if (!target.empty()) options.target_attribute = fmt::format(" target=\"{}\"", html_escaped(target));
    }
    if (!absent_or_none(arguments, 4)) {
        for (const Value& scheme : items_of(arguments[4], "urlize", site)) {
            if (!scheme.is_json() || !scheme.json().is_string() ||
                !is_scheme_prefix(decoded_text(scheme.json().get_ref<const std::string&>())))
                invalid(site, fmt::format("filter 'urlize' needs URI scheme prefixes such as 'ftp://', not {}",
                                          scheme.is_json() ? excerpt(printed(scheme.json())) : type_name(scheme)));
            options.extra_schemes.push_back(scheme.json().get<std::string>());
        }
    }
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const bool space = is_python_space(std::string_view(text).substr(at, code_point_length(text, at)));
        std::size_t end = at;
        while (end < text.size() &&
               is_python_space(std::string_view(text).substr(end, code_point_length(text, end))) == space)
            end += code_point_length(text, end);
        out += space ? text.substr(at, end - at) : urlize_word(text.substr(at, end - at), options);
        check_size(out.size(), site);
        site.charge();
        at = end;
    }
    return Value::of(std::move(out)).with_markup(site.autoescape);
}

// ---- attributes and URLs ----

constexpr std::array<std::string_view, 1> xmlattr_parameters{"autospace"};
// name="value" pairs from a mapping, values escaped; none values are left
// out, and names that would end the attribute name are refused.
Value filter_xmlattr(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    const bool autospace = bool_argument(arguments, 0, true, site);
    if (!input.json().is_object())
        invalid(site, fmt::format("filter 'xmlattr' needs a mapping, not {}", type_name(input.json())));
    std::string out;
    for (auto it = input.json().begin(); it != input.json().end(); ++it) {
        if (it->is_null()) continue;
        if (it.key().find_first_of(" \t\n\r\f\v/>=") != std::string::npos)
            invalid(site, fmt::format("filter 'xmlattr' refuses the attribute name '{}'", excerpt(it.key())));
        if (!out.empty()) out += ' ';
        append_within(out, it.key(), true, site);
        out += "=\"";
        append_within(out, it->is_string() ? it->get_ref<const std::string&>() : printed_within(*it, site), true, site);
        out += '"';
    }
    if (autospace && !out.empty()) out = " " + out;
    return Value::of(std::move(out)).with_markup(site.autoescape);
}

// Python's urllib.parse.quote: letters, digits and "_.-~" stay, "/" too
// unless the text goes into a query (where a space is "+"); every other
// byte of the UTF-8 is %XX.
std::string url_quoted(std::string_view text, bool for_query) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        const bool safe = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                          (byte >= '0' && byte <= '9') || c == '_' || c == '.' || c == '-' || c == '~' ||
                          (c == '/' && !for_query);
        if (safe) out += c;
        else if (c == ' ' && for_query) out += '+';
        else out += fmt::format("%{:02X}", byte);
    }
    return out;
}

// url_quoted(text) to go after `before` bytes, failing first when the
// result would pass the size bound: a byte can take three.
std::string url_quoted_within(std::string_view text, bool for_query, std::size_t before, const CallSite& site) {
    std::size_t size = before;
    for (char c : text) size += std::isalnum(static_cast<unsigned char>(c)) ? 1 : 3;
    check_size(size, site);
    return url_quoted(text, for_query);
}

// A text (or number) quoted for a URL; a mapping or a list of pairs as a
// query string.
Value filter_urlencode(const Value& input, const BoundArguments&, const CallSite& site) {
    const bool iterable =
        input.is_lenient_undefined() || input.is_object() || (input.json().is_array() || input.json().is_object());
    if (!iterable) return Value::of(url_quoted_within(plain_text(input, "urlencode", site), false, 0, site));
    std::vector<std::pair<Value, Value>> pairs;
    if (input.is_json() && input.json().is_object()) {
        for (auto it = input.json().begin(); it != input.json().end(); ++it)
            pairs.emplace_back(Value::of(it.key()), input.child(*it));
    } else {
        for (const Value& item : items_of(input, "urlencode", site)) {
            InputItems parts = items_of(item, "urlencode", site);
            if (parts.size() != 2) invalid(site, "filter 'urlencode' needs pairs of a key and a value");
            pairs.emplace_back(parts[0], parts[1]);
        }
    }
    std::string out;
    for (const auto& [key, value] : pairs) {
        if (!out.empty()) out += '&';
        out += url_quoted_within(plain_text(key, "urlencode", site), true, out.size(), site);
        out += '=';
        out += url_quoted_within(plain_text(value, "urlencode", site), true, out.size(), site);
    }
    return Value::of(std::move(out));
}

// ---- data ----

constexpr std::array<std::string_view, 1> tojson_parameters{"indent"};
Value filter_tojson(const Value& input, const BoundArguments& arguments, const CallSite& site) {
    if (input.is_object()) invalid(site, fmt::format("{} has no JSON form", input.object().kind_phrase()));
    std::optional<JsonIndent> indent;
    if (!absent_or_none(arguments, 0)) {
        const Value& given = arguments[0];
        if (given.is_json() && given.json().is_string()) {
            // Python's json.dumps writes a text indent as it is, and Jinja
            // then escapes what is special to HTML in all it wrote; no more
            // of it is kept than one level's indent can write.
            const std::string& text = given.json().get_ref<const std::string&>();
            site.charge_made(2 * std::min(text.size(), site.max_bytes()));
            indent = JsonIndent{};
            std::string& unit = indent->unit;
            for (std::size_t at = 0; at < text.size() && unit.size() <= site.max_bytes(); ++at) {
                const char c = text[at];
                if (c == '<' || c == '>' || c == '&' || c == '\'')
                    unit += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else unit += c;
            }
        } else {
            if (given.is_json() && !is_integral(given.json()))
                invalid(site, fmt::format("filter 'tojson' needs an integer or a string for 'indent', not {}",
                                          type_name(given.json())));
            // Python indents by no spaces for a negative number, and by one for true.
            indent = JsonIndent{" ", static_cast<std::size_t>(std::max<std::int64_t>(
                                         integer_argument(arguments, 0, "tojson", "indent", site), 0))};
        }
    }
    std::string text = html_safe_json(input.json(), indent, site.max_bytes());
    check_size(text.size(), site);
    // Written a character at a time, each decoded and looked up for its
    // escape: about twice what copying its bytes costs.
    site.charge_made(2 * text.size());
    return Value::markup(std::move(text));
}

// Python's pprint of the value; an undefined one shows as "Undefined".
Value filter_pprint(const Value& input, const BoundArguments&, const CallSite& site) {
    if (input.is_undefined()) return Value::of("Undefined");
    return Value::of(pretty_format(input, site));
}

}  // namespace

void add_markup_filters(std::vector<FilterSpec>& filters) {
    constexpr auto refused = UndefinedInput::refused;
    constexpr auto lenient = UndefinedInput::lenient;
    filters.insert(filters.end(), {
                                      {"e", no_parameters, lenient, true, false, filter_escape},
                                      {"escape", no_parameters, lenient, true, false, filter_escape},
                                      {"forceescape", no_parameters, lenient, true, false, filter_forceescape},
                                      {"pprint", no_parameters, UndefinedInput::any, true, false, filter_pprint},
                                      {"safe", no_parameters, lenient, true, false, filter_safe},
                                      {"striptags", no_parameters, lenient, true, false, filter_striptags},
                                      {"tojson", tojson_parameters, refused, true, false, filter_tojson},
                                      {"urlencode", no_parameters, lenient, true, false, filter_urlencode},
                                      {"urlize", urlize_parameters, lenient, true, false, filter_urlize},
                                      {"xmlattr", xmlattr_parameters, refused, false, false, filter_xmlattr},
                                  });
}

}  // namespace installer_commons::platform::templating::detail

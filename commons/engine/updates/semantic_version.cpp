/*
 * Parses version texts and puts the results in order. parse_version bounds and trims the text, and
 * read_version then walks it once with helpers that share the position `at`: each starts there
 * and, on success, leaves it at the first character it did not take, so they have to run in the
 * order of the text. The first failure ends the parse and is passed up as an error value. Ordering
 * looks at the three numbers first and then uses one identifier comparison for both the
 * pre-release and the build lists.
 */
#include "commons/engine/updates/semantic_version.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "commons/base/debug_format.h"
#include "commons/base/utf8.h"
#include "commons/config/unicode_text.h"

namespace installer_commons::engine::updates {
namespace {

// Plain range tests instead of the <cctype> functions: the locale plays no part, and a negative
// char from non-ASCII text is simply no digit.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-'; }
bool is_numeric(std::string_view identifier) {
    return !identifier.empty() && std::ranges::all_of(identifier, is_digit);
}

// The character starting at text[at], quoted.
std::string describe_char(std::string_view text, std::size_t at) {
    std::size_t next = at;
    // Bytes that decode to no character are shown as U+FFFD, so a message can be made for
    // malformed text too.
    return base::debug_char(base::decode_utf8(text, next).value_or(U'\uFFFD'));
}

// Reads one of the three numbers at `at`, up to the next '.', '-', '+' or the end.
base::Result<std::uint64_t> read_number(std::string_view text, std::size_t& at, std::string_view what) {
    if (at >= text.size()) return base::fail(fmt::format("unexpected end of input while parsing {}", what));
    if (!is_digit(text[at]))
        return base::fail(fmt::format("unexpected character {} while parsing {}", describe_char(text, at), what));
    // Only a zero followed by another digit is refused: "0.1.0" passes, "01.2.3" does not.
    if (text[at] == '0' && at + 1 < text.size() && is_digit(text[at + 1]))
        return base::fail(fmt::format("invalid leading zero in {}", what));
    std::uint64_t value = 0;
    while (at < text.size() && is_digit(text[at])) {
        const std::uint64_t digit = static_cast<std::uint64_t>(text[at] - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With value
        // 1844674407370955161, a digit 5 still fits and gives the largest 64-bit number; for a
        // digit 6 the bound drops to 1844674407370955160 and the number is refused.
        if (value > (UINT64_MAX - digit) / 10) return base::fail(fmt::format("value of {} is too large", what));
        value = value * 10 + digit;
        ++at;
    }
    return value;
}

// `after` names the number just read, so "1.2" is reported as ending while the minor version
// number is parsed, although that number itself was read in full.
base::Status expect_dot(std::string_view text, std::size_t& at, std::string_view after) {
    if (at >= text.size()) return base::fail(fmt::format("unexpected end of input while parsing {}", after));
    if (text[at] != '.')
        return base::fail(fmt::format("unexpected character {} after {}", describe_char(text, at), after));
    ++at;
    return {};
}

// Dot-separated identifiers up to `stop` (or the end).
base::Result<std::vector<std::string>> read_identifiers(std::string_view text, std::size_t& at, char stop,
                                                        std::string_view what, bool numbers_without_leading_zero) {
    std::vector<std::string> identifiers;
    while (true) {
        std::size_t start = at;
        while (at < text.size() && is_identifier_char(text[at])) ++at;
        std::string_view identifier = text.substr(start, at - start);
        // Nothing was taken. A foreign character is named in the error; the end of the text, a dot
        // or `stop` means the segment itself is empty, as in "a..b".
        if (identifier.empty()) {
            if (at < text.size() && text[at] != '.' && text[at] != stop)
                return base::fail(fmt::format("unexpected character {} in {}", describe_char(text, at), what));
            return base::fail(fmt::format("empty identifier segment in {}", what));
        }
        // Applies to identifiers made of digits alone and longer than one: "01" is refused, while
        // "0" and "01a" pass.
        if (numbers_without_leading_zero && is_numeric(identifier) && identifier.size() > 1 && identifier[0] == '0')
            return base::fail(fmt::format("invalid leading zero in {}", what));
        identifiers.emplace_back(identifier);
        // `stop` is left unread, so the caller still finds the "+" that opens the build metadata.
        if (at >= text.size() || text[at] == stop) return identifiers;
        if (text[at] != '.')
            return base::fail(fmt::format("unexpected character {} in {}", describe_char(text, at), what));
        // Past the dot another identifier must follow, so "a." fails in the next round as an empty
        // segment.
        ++at;
    }
}

// Numbers by value (the one with more digits is larger once leading zeros
// are gone), then by text.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // Working on digit text instead of converted integers lets identifiers of any length compare
    // without overflow. A run of zeros becomes an empty view and so ranks as the smallest number.
    auto significant = [](std::string_view digits) {
        auto first = digits.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : digits.substr(first);
    };
    std::string_view x = significant(a);
    std::string_view y = significant(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    // With equal lengths, text order is the same as numeric order.
    if (auto order = x.compare(y) <=> 0; order != 0) return order;
    // Equal values are told apart by their leading zeros, which build metadata may have: "007"
    // ranks above "7". Without this, two different texts would count as equal.
    return a.size() <=> b.size();
}

// Numeric identifiers rank below alphanumeric ones; alphanumeric ones compare
// by their ASCII text; a list that is a prefix of the other ranks below it.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const bool a_numeric = is_numeric(a[i]);
        const bool b_numeric = is_numeric(b[i]);
        std::strong_ordering order = std::strong_ordering::equal;
        if (a_numeric && b_numeric) order = compare_numeric(a[i], b[i]);
        else if (a_numeric != b_numeric) order = a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
        else order = a[i].compare(b[i]) <=> 0;
        // The first pair that differs decides: "alpha.1" ranks below "alpha.beta" because 1 is
        // numeric and "beta" is not.
        if (order != 0) return order;
    }
    return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& identifiers) {
    std::string text;
    for (const auto& identifier : identifiers) {
        // Parsed identifiers are never empty, so the text is empty only before the first one.
        if (!text.empty()) text += '.';
        text += identifier;
    }
    return text;
}

base::Result<SemanticVersion> read_version(std::string_view text) {
    SemanticVersion version;
    std::size_t at = 0;
    if (text.empty()) return base::fail("empty string, expected a semver version");
    auto major = read_number(text, at, "major version number");
    if (!major) return std::unexpected(major.error());
    if (auto dot = expect_dot(text, at, "major version number"); !dot) return std::unexpected(dot.error());
    auto minor = read_number(text, at, "minor version number");
    if (!minor) return std::unexpected(minor.error());
    if (auto dot = expect_dot(text, at, "minor version number"); !dot) return std::unexpected(dot.error());
    auto patch = read_number(text, at, "patch version number");
    if (!patch) return std::unexpected(patch.error());
    // The numbers are stored once all three and both dots have been read.
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    if (at < text.size() && text[at] == '-') {
        ++at;
        auto pre = read_identifiers(text, at, '+', "pre-release identifier", true);
        if (!pre) return std::unexpected(pre.error());
        version.pre_release = std::move(*pre);
    }
    if (at < text.size() && text[at] == '+') {
        ++at;
        // The NUL stands for no stop character. A NUL really present in the text ends the list
        // here, but is then refused by the check for leftover text below. A second "+" is refused
        // inside read_identifiers.
        auto build = read_identifiers(text, at, '\0', "build metadata", false);
        if (!build) return std::unexpected(build.error());
        version.build = std::move(*build);
    }
    // Whatever neither suffix took is an error, so "1.2.3 4" is not read as 1.2.3.
    if (at < text.size())
        return base::fail(fmt::format("unexpected character {} after patch version number", describe_char(text, at)));
    return version;
}

base::Result<SemanticVersion> read_bounded_version(std::string_view text) {
    // Measured on the text as given, so surrounding white space counts towards the limit.
    if (text.size() > max_version_text_bytes)
        return base::fail(fmt::format("the version is longer than {} bytes", max_version_text_bytes));
    // Trimming comes first so that " v1.2.3" shows its "v". White space after the "v" is not
    // trimmed, and "v 1.2.3" fails at the blank.
    std::string_view rest = config::trim_white_space(text);
    while (rest.starts_with('v')) rest.remove_prefix(1);
    return read_version(rest);
}

}  // namespace

// Identifiers are written back as they were read, so "build.007" keeps its zeros, while a "v"
// dropped in parsing does not return.
std::string SemanticVersion::to_string() const {
    std::string text = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre_release.empty()) text += "-" + joined(pre_release);
    if (!build.empty()) text += "+" + joined(build);
    return text;
}

std::strong_ordering operator<=>(const SemanticVersion& a, const SemanticVersion& b) {
    if (auto order = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch); order != 0)
        return order;
    // Decides only when exactly one side has a pre-release: 1.0.0 ranks above 1.0.0-rc.1. The list
    // comparison alone would put the empty list lower, which is the wrong way round here.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto order = compare_identifiers(a.pre_release, b.pre_release); order != 0) return order;
    // Here an empty list ranking lowest is what is wanted, so 1.0.0 comes before 1.0.0+1 with no
    // special case.
    return compare_identifiers(a.build, b.build);
}

base::Result<SemanticVersion> parse_version(std::string_view text) {
    auto version = read_bounded_version(text);
    if (!version)
        return std::unexpected(
            std::move(version.error())
                .context(fmt::format("invalid semver version: {}", base::sanitize_for_message(text))));
    return version;
}

}  // namespace installer_commons::engine::updates

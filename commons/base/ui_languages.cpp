/*
 * Builds the language list by passing each locale name from the environment through tag_of, which
 * cuts it down to a tag or refuses it, and appending the tag if it is new. The order of the calls
 * to add is the order of preference, so LANGUAGE is read before the other variables.
 */
#include "commons/base/ui_languages.h"

#include <algorithm>
#include <optional>
#include <string_view>

namespace installer_commons::base {
namespace {

// A tag is at most a few dozen characters; a longer entry is no locale name.
constexpr std::size_t max_tag_length = 64;

bool is_tag_character(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::optional<std::string> tag_of(std::string_view locale) {
    // Cutting comes first so that "C.UTF-8" is recognised as "C" below. Without "." or "@" the
    // search gives npos and the whole name is kept.
    locale = locale.substr(0, locale.find_first_of(".@"));
    if (locale.empty() || locale == "C" || locale == "POSIX" || locale.size() > max_tag_length) return std::nullopt;
    std::string tag(locale);
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (!std::all_of(tag.begin(), tag.end(), is_tag_character)) return std::nullopt;
    return tag;
}

}  // namespace

std::vector<std::string> preferred_ui_languages(const Environment& environment) {
    std::vector<std::string> tags;
    auto add = [&tags](std::string_view locale) {
        auto tag = tag_of(locale);
        if (tag && std::find(tags.begin(), tags.end(), *tag) == tags.end()) tags.push_back(std::move(*tag));
    };
    if (auto list = environment.variable("LANGUAGE")) {
        std::string_view rest = *list;
        while (true) {
            auto colon = rest.find(':');
            add(rest.substr(0, colon));
            // Tested after add, so the last entry, which has no colon behind it, is still taken.
            // Going on with npos would remove nothing, as npos + 1 wraps to 0, and the loop would
            // not end.
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
        if (auto value = environment.variable(name)) add(*value);
    return tags;
}

}  // namespace installer_commons::base

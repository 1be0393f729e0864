/*
 * Keeps variables and options in two separate maps, and a lookup in one never falls back to the
 * other, so the caller decides which takes precedence. Writing differs too: a variable takes the
 * latest value, an option keeps its first.
 */
#include "commons/base/environment.h"

#include <unistd.h>

namespace installer_commons::base {

Environment::Environment(std::initializer_list<std::pair<std::string_view, std::string_view>> variables) {
    // A name listed twice ends with its last value, unlike in read_process, where the first entry
    // stays.
    for (const auto& [name, value] : variables) set_variable(name, value);
}

Environment Environment::read_process() {
    Environment environment;
    // The environ pointer itself can be null, for instance after clearenv, so it is tested before
    // the entry.
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // Only the first "=" separates, so "A=b=c" gives A the value "b=c".
        const auto equals = text.find('=');
        // An entry without "=" names no variable that a lookup by name finds.
        if (equals == std::string_view::npos) continue;
        // The first of two entries of one name is the one a lookup finds.
        environment.variables_.try_emplace(std::string(text.substr(0, equals)), text.substr(equals + 1));
    }
    return environment;
}

std::optional<std::string_view> Environment::variable(std::string_view name) const {
    auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second.expose();
}

void Environment::set_variable(std::string_view name, std::string_view value) {
    variables_.insert_or_assign(std::string(name), SecretText(value));
}

void Environment::unset_variable(std::string_view name) {
    // Searching first lets the string_view serve as the key; erasing directly by such a key needs
    // C++23.
    if (auto it = variables_.find(name); it != variables_.end()) variables_.erase(it);
}

std::optional<std::string_view> Environment::option(std::string_view variable_name) const {
    auto it = options_.find(variable_name);
    if (it == options_.end()) return std::nullopt;
    return it->second.expose();
}

void Environment::set_option(std::string_view variable_name, std::string_view value) {
    options_.try_emplace(std::string(variable_name), value);
}

}  // namespace installer_commons::base

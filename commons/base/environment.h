#pragma once
// The program's environment: the variables it was started with and the
// command-line options that stand above some of them. The program reads its
// process environment once, at start-up, into one record and hands it to what
// it builds; a test builds its own instead of changing the process's
// variables. Only base's own defaults for the operating system (the real
// process runner, the temporary and home folders) read the process's
// variables as they stand, as the standard library's helpers do.

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "commons/base/secret_text.h"

namespace installer_commons::base {

class Environment {
public:
    // Nothing set.
    Environment() = default;
    // The given variables (a test's record).
    Environment(std::initializer_list<std::pair<std::string_view, std::string_view>> variables);

    // The one reader of the process environment: every variable as it stands
    // now, and no option.
    static Environment read_process();

    // A variable's value exactly as set (an empty one included, invalid UTF-8
    // included); nothing when unset. The view lasts until the record changes.
    std::optional<std::string_view> variable(std::string_view name) const;
    void set_variable(std::string_view name, std::string_view value);
    void unset_variable(std::string_view name);
    // Every variable, by name.
    const std::map<std::string, SecretText, std::less<>>& variables() const { return variables_; }

    // A command-line option stored under the name of the variable it stands
    // above (an empty value included); nothing when the option was not given.
    // The first value written stays.
    std::optional<std::string_view> option(std::string_view variable_name) const;
    void set_option(std::string_view variable_name, std::string_view value);

private:
    // Held wiped: some variables and options are passwords.
    std::map<std::string, SecretText, std::less<>> variables_;
    std::map<std::string, SecretText, std::less<>> options_;
};

// The user's home folder as the environment names it: HOME when it is set and
// not empty, else the password database entry of the current user; none when
// neither gives one.
std::optional<std::string> home_dir(const Environment& environment);

}  // namespace installer_commons::base

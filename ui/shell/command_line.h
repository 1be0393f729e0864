#pragma once
// The program's command line, parsed against an option table.

#include <expected>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace installer_ui_lib::shell {

struct CommandLineOption {
    std::string long_name;   // "bundle"
    std::string short_name;  // "b", or empty
    bool takes_value = false;
    std::string description;
};

struct OptionTable {
    std::string description;  // the program's description in the help text
    std::vector<CommandLineOption> options;
};

// Option name to its value: the text of a value option that was given, and
// true or false for every flag. A value option not given has no entry.
using CommandLineValues = std::map<std::string, std::variant<bool, std::string>>;
// The values, or the parser's message when the arguments do not fit the table
// (an unknown option, a value option without its value, a repeated option, a
// positional argument).
using CommandLineMatches = std::expected<CommandLineValues, std::string>;

// `arguments` are the process arguments without the program name.
CommandLineMatches parse_command_line(const OptionTable& table, const std::vector<std::string>& arguments);

}  // namespace installer_ui_lib::shell

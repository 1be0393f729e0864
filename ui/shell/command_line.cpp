/*
 * Builds a CLI11 parser from the option table, runs it over the arguments and turns what its
 * callbacks recorded into a map keyed by long name. The callbacks write to slots that share the
 * table's index, and the last loop reads them back by that index. A parse error is caught and
 * returned as its text.
 */
#include "ui/shell/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <memory>
#include <optional>

namespace installer_ui_lib::shell {

CommandLineMatches parse_command_line(const OptionTable& table, const std::vector<std::string>& arguments) {
    CLI::App app(table.description);
    app.allow_extras(false);
    // The table is the whole command line: no help option of the parser's own,
    // so "--help" fails like any other unknown option.
    app.set_help_flag();

    // Sized before the callbacks capture them by reference; an empty optional tells an option that
    // was not given from one given an empty text.
    std::vector<std::optional<std::string>> values(table.options.size());
    std::vector<bool> flags(table.options.size(), false);
    for (std::size_t i = 0; i < table.options.size(); ++i) {
        const auto& option = table.options[i];
        // Long name "bundle" with short name "b" becomes "-b,--bundle", CLI11's form for two names
        // of one option.
        std::string names = "--" + option.long_name;
        if (!option.short_name.empty()) names = "-" + option.short_name + "," + names;
        if (option.takes_value) {
            app.add_option_function<std::string>(
                   names, [&values, i](const std::string& value) { values[i] = value; }, option.description)
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                ->allow_extra_args(false);
        } else {
            app.add_flag_callback(
                   names, [&flags, i] { flags[i] = true; }, option.description)
                ->disable_flag_override()
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        }
    }

    // CLI11 parses a reversed argument list from the back.
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& error) {
        return std::unexpected(std::string(error.what()));
    }

    CommandLineValues result;
    for (std::size_t i = 0; i < table.options.size(); ++i) {
        const auto& option = table.options[i];
        if (option.takes_value) {
            if (values[i]) result.emplace(option.long_name, *values[i]);
        } else {
            result.emplace(option.long_name, flags[i]);
        }
    }
    return result;
}

}  // namespace installer_ui_lib::shell

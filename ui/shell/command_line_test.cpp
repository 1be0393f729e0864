/*
 * Runs the parser against the application's own option_table(), so a change to that table can
 * break these tests. Whole maps are compared, which also catches an entry too many, and arguments
 * that do not fit the table must give an error.
 */
#include "ui/shell/command_line.h"

#include <gtest/gtest.h>

#include "ui/app_context.h"

namespace installer_ui_lib::shell {
namespace {

CommandLineMatches parse(std::vector<std::string> arguments) { return parse_command_line(option_table(), arguments); }

TEST(CommandLine, NoArgumentsGiveOnlyTheFlagAsFalse) {
    auto matches = parse({});
    ASSERT_TRUE(matches);
    EXPECT_EQ(*matches, (CommandLineValues{{"ignore-update", false}}));
}

TEST(CommandLine, ReadsEveryOption) {
    // Mixes the spellings "--name value" and "--name=value"; the empty user name must arrive as an
    // entry with empty text, not go missing.
    auto matches = parse({"--bundle", "/tmp/bundle.yaml", "--harbor-host=registry.local", "--harbor-username", "",
                          "--harbor-password", "secret", "--ignore-update"});
    ASSERT_TRUE(matches) << matches.error();
    EXPECT_EQ(*matches, (CommandLineValues{
                            {"bundle", std::string("/tmp/bundle.yaml")},
                            {"harbor-host", std::string("registry.local")},
                            {"harbor-username", std::string("")},
                            {"harbor-password", std::string("secret")},
                            {"ignore-update", true},
                        }));
}

TEST(CommandLine, ShortAndLongBundleAgree) { EXPECT_EQ(parse({"-b", "/x.yaml"}), parse({"--bundle", "/x.yaml"})); }

TEST(CommandLine, RejectsWhatTheTableDoesNotDefine) {
    // "--bundle" fails for its missing value, and "--ignore-update=yes" because a flag takes none.
    const std::vector<std::vector<std::string>> bad = {
        {"--unknown"}, {"positional"}, {"--bundle"}, {"--help"}, {"--ignore-update=yes"},
    };
    for (const auto& arguments : bad) EXPECT_FALSE(parse(arguments)) << arguments.front();
}

}  // namespace
}  // namespace installer_ui_lib::shell

/*
 * Feeds preferred_ui_languages environments built from a table and checks the exact tags and their
 * order.
 */
#include "commons/base/ui_languages.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace installer_commons::base {
namespace {

struct LanguagesCase {
    std::map<std::string, std::string> environment;
    std::vector<std::string> tags;
};

// "de_DE" and "de_DE.UTF-8" are compared after conversion, so "de-DE" is listed once. In the last
// case the space and the bytes outside ASCII disqualify their entries without stopping "ja_JP"
// after them, and "../etc" is cut at its first dot, which leaves nothing.
TEST(PreferredUiLanguages, ReadsTheLocaleVariablesInOrder) {
    const std::vector<LanguagesCase> cases = {
        {{}, {}},
        {{{"LANG", "de_CH.UTF-8"}}, {"de-CH"}},
        {{{"LANG", "C"}, {"LC_ALL", "POSIX"}, {"LC_MESSAGES", "C.UTF-8"}}, {}},
        {{{"LANGUAGE", "fr_FR:en_GB::de"}, {"LC_ALL", "it_IT.UTF-8"}, {"LC_MESSAGES", "es_ES"}, {"LANG", "nl_NL"}},
         {"fr-FR", "en-GB", "de", "it-IT", "es-ES", "nl-NL"}},
        {{{"LANGUAGE", "de_DE:de_DE.UTF-8"}, {"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
        {{{"LANG", "sr_RS@latin"}}, {"sr-RS"}},
        {{{"LANGUAGE", ""}, {"LANG", "en_US.UTF-8"}}, {"en-US"}},
        {{{"LANGUAGE", "en US:\xff\xfe:ja_JP"}, {"LANG", "../etc"}}, {"ja-JP"}},
    };
    for (const auto& c : cases) {
        Environment environment;
        for (const auto& [name, value] : c.environment) environment.set_variable(name, value);
        EXPECT_EQ(preferred_ui_languages(environment), c.tags) << testing::PrintToString(c.environment);
    }
}

}  // namespace
}  // namespace installer_commons::base

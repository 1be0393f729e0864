/*
 * Feeds payloads to the argument functions and compares each result as one line of text. call_with
 * wraps a payload in a call, the function under test reads one key, and outcome turns the value or
 * the error into the text that the table expects. The tables cover in turn required text, raw JSON
 * and an optional flag, which differ in how they take null, a missing member or a payload that is
 * no object.
 */
#include "ui/command_args.h"

#include <gtest/gtest.h>

#include <memory>

#include "ui/test_app.h"

namespace installer_ui_lib {
namespace {

using nlohmann::json;

// The reply drops its answer and the app handle is null, which is enough here: these reads use
// only the name and the payload.
shell::CommandCall call_with(std::string name, json payload) {
    return shell::CommandCall{std::move(name), std::make_shared<const json>(std::move(payload)),
                              shell::Reply([](bool, std::string) {}), nullptr};
}

// The value read, or the rejection text.
template <typename T>
std::string outcome(const ArgumentResult<T>& result) {
    if (!result) return result.error().text();
    // An optional without a value is written as null, so "value null" means not given for an
    // optional flag, but a null that was found for a JSON argument.
    if constexpr (std::is_same_v<T, json>) return "value " + result->dump();
    else if constexpr (std::is_same_v<T, std::optional<bool>>)
        return "value " + (*result ? json(**result) : json()).dump();
    else return "value " + json(*result).dump();
}

struct ArgumentCase {
    json payload;
    std::string key;
    std::string expected;
};

TEST(CommandArguments, RequiredArgumentsReadOrNameTheirFault) {
    const json bytes = json::binary({0x01, 0x02});
    // Lookup is exact, so Name does not serve for name, and an array that contains Ada has no
    // member to find. In the last case the payload does have a member with an empty key, and the
    // read is still refused.
    const std::vector<ArgumentCase> cases = {
        {{{"name", "Ada"}}, "name", R"(value "Ada")"},
        {{{"name", ""}}, "name", R"(value "")"},
        {json::object(), "name", "invalid args `name` for command `greet`: command greet missing required key name"},
        {{{"Name", "Ada"}}, "name", "invalid args `name` for command `greet`: command greet missing required key name"},
        {json::array({"Ada"}), "name",
         "invalid args `name` for command `greet`: command greet missing required key name"},
        {bytes, "name",
         "invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call used "
         "a bytes payload"},
        {{{"name", 5}}, "name", "invalid args `name` for command `greet`: invalid type: number, expected a string"},
        {{{"name", nullptr}}, "name", "invalid args `name` for command `greet`: invalid type: null, expected a string"},
        {{{"name", {{"first", "Ada"}}}},
         "name",
         "invalid args `name` for command `greet`: invalid type: map, expected a string"},
        {{{"", "Ada"}},
         "",
         "invalid args `` for command `greet`: command greet has an argument with no name with a non-optional value"},
    };
    for (const auto& c : cases) {
        auto call = call_with("greet", c.payload);
        EXPECT_EQ(outcome(command_arg_string(call, c.key)), c.expected) << c.payload.dump();
    }
}

TEST(CommandArguments, AJsonArgumentTakesAnyValueNullIncluded) {
    // A null under the key is a value, while a payload that is itself null has no members and so
    // lacks the key.
    const std::vector<ArgumentCase> cases = {
        {{{"config", nullptr}}, "config", "value null"},
        {{{"config", {{"settings", {{"name", "a"}}}}}}, "config", R"(value {"settings":{"name":"a"}})"},
        {{{"config", json::array()}}, "config", "value []"},
        {json::object(), "config",
         "invalid args `config` for command `install`: command install missing required key config"},
        {json(), "config", "invalid args `config` for command `install`: command install missing required key config"},
    };
    for (const auto& c : cases) {
        auto call = call_with("install", c.payload);
        EXPECT_EQ(outcome(command_arg_json(call, c.key)), c.expected) << c.payload.dump();
    }
}

TEST(CommandArguments, AnOptionalArgumentIsNotGivenWhenMissingOrNull) {
    // An array payload counts as not given here, though a required argument fails on it. The text
    // true is not turned into a flag, and a bytes payload is refused before any lookup.
    const std::vector<ArgumentCase> cases = {
        {json::object(), "autoFilledWithMockData", "value null"},
        {{{"autoFilledWithMockData", nullptr}}, "autoFilledWithMockData", "value null"},
        {{{"autoFilledWithMockData", true}}, "autoFilledWithMockData", "value true"},
        {json::array(), "autoFilledWithMockData", "value null"},
        {{{"autoFilledWithMockData", "true"}},
         "autoFilledWithMockData",
         "invalid args `autoFilledWithMockData` for command `validate_smtp_client_values`: invalid type: string, "
         "expected a boolean"},
        {json::binary({1}), "autoFilledWithMockData",
         "invalid args `autoFilledWithMockData` for command `validate_smtp_client_values`: command "
         "validate_smtp_client_values expected a value for key autoFilledWithMockData but the IPC call used a bytes "
         "payload"},
    };
    for (const auto& c : cases) {
        auto call = call_with("validate_smtp_client_values", c.payload);
        EXPECT_EQ(outcome(command_optional_arg_bool(call, c.key)), c.expected) << c.payload.dump();
    }
}

}  // namespace
}  // namespace installer_ui_lib

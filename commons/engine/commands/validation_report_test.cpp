/*
 * Pins the JSON text and shape of validation reports, because the page reads them as they are. One
 * test compares a whole dumped report, one checks how a result turns into an answer, and one
 * checks the report built from a reader's error.
 */
#include "commons/engine/commands/validation_report.h"

#include <gtest/gtest.h>

namespace installer_commons::engine::commands {
namespace {

using config::FieldError;
using config::FieldErrors;
using nlohmann::json;

// The entries are added out of order on purpose: "port" before "host", and "b" before "a" in the
// nested report. The dump must come out sorted, with "__all__" first because an underscore sorts
// before lower-case letters.
TEST(ValidationReportJson, SortedAtEveryLevelWithNullMessagesAndTypedParams) {
    FieldErrors nested;
    nested.add("b", FieldError("second"));
    nested.add("a", FieldError("first", "First").with_param("value", true));
    FieldErrors report;
    report.add("port", FieldError("range", "Port must be between 1 and 65535")
                           .with_param("value", std::int64_t{0})
                           .with_param("min", std::int64_t{1})
                           .with_param("max", std::int64_t{65535}));
    report.add("host", FieldError("Invalid hostname", "Must be a valid hostname").with_param("value", "bad host"));
    // A second error on the same field joins the first in its array, and the array keeps the order
    // of adding; only object keys are sorted.
    report.add("host", FieldError("later"));
    report.add(FieldErrors::all_fields, FieldError("ratio").with_param("value", 0.5));
    report.add_nested("nested", std::move(nested));

    // The text the page receives, byte for byte.
    EXPECT_EQ(
        report_json(report).dump(),
        R"({"__all__":[{"code":"ratio","message":null,"params":{"value":0.5}}],)"
        R"("host":[{"code":"Invalid hostname","message":"Must be a valid hostname","params":{"value":"bad host"}},)"
        R"({"code":"later","message":null,"params":{}}],)"
        R"("nested":{"a":[{"code":"first","message":"First","params":{"value":true}}],)"
        R"("b":[{"code":"second","message":null,"params":{}}]},)"
        R"("port":[{"code":"range","message":"Port must be between 1 and 65535","params":{"max":65535,"min":1,"value":0}}]})");
}

// An empty optional resolves the call, and a present report rejects it with the same JSON that
// report_json gives.
TEST(ValidationReportJson, NoReportResolvesAndAReportRejectsWithItsJson) {
    EXPECT_TRUE(validation_result_json(std::nullopt).has_value());

    FieldErrors report;
    report.add("path", FieldError("path_does_not_exist", "Key file not found: /x").with_param("value", "/x"));
    auto answer = validation_result_json(report);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), report_json(report));
}

TEST(SchemaError, OneInvalidIssueWithTheReadersTextAndNoParams) {
    struct Case {
        platform::yaml::ReadError error;
        std::string message;
    };
    // The second case shows the field path put in front of the text, the third the position put
    // after it.
    const std::vector<Case> cases = {
        {platform::yaml::ReadError("missing field `host`"), "missing field `host`"},
        {platform::yaml::ReadError("invalid type: string \"x\", expected u16").within("port"),
         "port: invalid type: string \"x\", expected u16"},
        {platform::yaml::ReadError("expected a value", platform::yaml::Mark{3, 7}),
         "expected a value at line 3 column 7"},
    };
    for (const auto& c : cases) {
        // The extra parentheses around the expected value are needed: without them the macro would
        // split it at the commas inside the braces.
        EXPECT_EQ(report_json(schema_error(c.error)),
                  (json{{"schema",
                         json::array({{{"code", "invalid"}, {"message", c.message}, {"params", json::object()}}})}}))
            << c.message;
    }
}

}  // namespace
}  // namespace installer_commons::engine::commands

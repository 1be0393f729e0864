/*
 * Tests how an answer is read back, without starting an evaluator: the texts are built in memory,
 * by the protocol's own line writers or by hand, and given to decode_transform_answer. Accepted
 * answers are checked field by field. Refused ones are compared with the exact error text, so a
 * change of wording or of the order of checks in the reader shows up here.
 */
#include "commons/engine/catalog/transform_protocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace installer_commons::engine::catalog {
namespace {

using nlohmann::json;
namespace cel = platform::cel;

// A well-formed last line for tests that are about the lines before it; the count of 1000 is
// arbitrary. The line end is a separate literal because a raw string would keep \n as two
// characters.
const std::string end_of_answer = R"({"end":true,"peak_resident_bytes":1000})"
                                  "\n";

// What the evaluator writes, as the installer reads it back.
TEST(TransformAnswer, ReadsTheLinesTheEvaluatorWrites) {
    // Three expressions are announced below but only two answered: in apply mode the failure of
    // the second ends the evaluation, so the last line may follow it.
    std::string text = value_line(json{{"a", {1, "two"}}}) +
                       error_line(TransformStage::evaluate,
                                  {cel::CelErrorKind::undeclared_reference, "undeclared reference to 'foo'", "foo"}) +
                       end_line(4096);
    auto answer = decode_transform_answer(text, TransformMode::apply, 3);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_TRUE(answer->through);
    EXPECT_EQ(answer->peak_resident_bytes, 4096u);
    ASSERT_EQ(answer->entries.size(), 2u);
    EXPECT_EQ(answer->entries[0].value, json({{"a", {1, "two"}}}));
    EXPECT_EQ(answer->entries[1].stage, TransformStage::evaluate);
    EXPECT_EQ(answer->entries[1].error,
              (cel::CelError{cel::CelErrorKind::undeclared_reference, "undeclared reference to 'foo'", "foo"}));

    // An evaluator ended from outside has told how far it got; what it
    // wrote of a line without the line's end does not count.
    answer = decode_transform_answer(passed_line() + passed_line() + R"({"val)", TransformMode::check, 3);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_FALSE(answer->through);
    EXPECT_EQ(answer->entries.size(), 2u);

    // The one expression sent has no entry, yet the last line is accepted, because a binding error
    // ends the evaluation before any expression.
    answer =
        decode_transform_answer(bind_failure_line({cel::CelErrorKind::limit_exceeded, "too deep", {}}) + end_of_answer,
                                TransformMode::apply, 1);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(answer->bind_error, "too deep");
}

// Nothing the evaluator answers is trusted, and no refusal quotes it.
TEST(TransformAnswer, RefusesWhatTheEvaluatorCannotHaveMeant) {
    // `error` is the whole expected message, not a part of it. That is what shows that nothing of
    // the answer, such as the hunter2 of the first case, gets into a refusal.
    struct Case {
        const char* name;
        std::string text;
        TransformMode mode;
        const char* error;
    };
    // 600 levels, far beyond the 129 that a line may nest.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // Two results that are each within the bound and together past it.
    std::string half = "{\"value\":[0";
    // Gives 500,001 numbers with the leading 0, so the first line leaves fewer than 500,000 values
    // for the second. Only one expression is announced, but the value budget is enforced while a
    // line is read, before the answers are counted, so the second line is refused for its values.
    for (std::size_t i = 1; i < max_transform_answer_values / 2 + 1; ++i) half += ",0";
    half += "]}\n";
    const Case cases[] = {
        {"not JSON", "{\"value\": hunter2}\n", TransformMode::apply, "its line 1 is not a JSON object"},
        {"not an object", "[1]\n", TransformMode::apply, "its line 1 is not a JSON object"},
        {"a float where a count is",
         R"({"end":true,"peak_resident_bytes":1e300})"
         "\n",
         TransformMode::apply, "its line 1 is not a last line"},
        {"a negative count",
         R"({"end":true,"peak_resident_bytes":-1})"
         "\n",
         TransformMode::apply, "its line 1 is not a last line"},
        {"nested past a result's depth", "{\"value\":" + deep + "}\n", TransformMode::apply,
         "its line 1 nests deeper than a result may"},
        {"more values than an answer may hold", half + half, TransformMode::apply,
         "its line 2 holds more values than the 1000000 an answer may hold in all"},
        {"more answers than expressions", passed_line() + passed_line(), TransformMode::check,
         "its line 2 answers an expression that was not sent"},
        {"a result in a check", value_line(1), TransformMode::check, "its line 1 is not a check's answer"},
        {"a check's answer in an application", passed_line(), TransformMode::apply, "its line 1 is not a result"},
        {"a result beside other members",
         R"({"value":1,"more":2})"
         "\n",
         TransformMode::apply, "its line 1 is not a result"},
        {"an unknown kind of error",
         R"({"stage":"evaluate","kind":"mystery","message":"m","name":""})"
         "\n",
         TransformMode::apply, "its line 1 is not an error"},
        {"an answer after the failure",
         error_line(TransformStage::parse, {cel::CelErrorKind::syntax, "x", {}}) + value_line(1), TransformMode::apply,
         "its line 2 comes after the evaluation ended"},
        {"the last line before every answer", end_of_answer, TransformMode::apply,
         "its line 1 ends the answer before every expression is answered"},
        {"lines after the last", passed_line() + end_of_answer + passed_line(), TransformMode::check,
         "its line 3 comes after its last line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is read as the answer to one expression; the cases with too many answers or
        // too early a last line depend on that number.
        auto answer = decode_transform_answer(c.text, c.mode, 1);
        // An assertion rather than an expectation, since error() may not be called on a result
        // that holds a value.
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
    }
}

// An error's texts reach the installer with their control and bidirectional
// characters escaped, and no longer than the evaluator may send them.
TEST(TransformAnswer, ErrorTextsArriveShortAndEscaped) {
    // Holds an escape character, a carriage return and a right-to-left override, then enough text
    // to pass the 1024-byte limit, so that escaping and cutting are tested together.
    const std::string raw = "no such key: '\x1b[2J\r\u202e" + std::string(5000, 'k') + "'";
    auto answer = decode_transform_answer(
        error_line(TransformStage::evaluate, {cel::CelErrorKind::no_such_key, raw, {}}) + end_of_answer,
        TransformMode::apply, 1);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::string& message = answer->entries.at(0).error.message;
    EXPECT_TRUE(message.starts_with("no such key: '\\u{1b}[2J\\r\\u{202e}kkk")) << message;
    // The closing quote of `raw` is gone, which shows that the end was cut off.
    EXPECT_TRUE(message.ends_with("kkk…")) << message;
    EXPECT_LT(message.size(), max_transform_message_bytes + 32);
}

}  // namespace
}  // namespace installer_commons::engine::catalog

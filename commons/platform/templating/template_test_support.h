/*
 * Renders templates against a JSON context and compares the outcome with what a test expects, so
 * that tests can be written as tables of rows. expect_renders and expect_fails pass their rows one
 * by one to render_template, by default with the catalog's delimiters and the sample context, and
 * put the row's source in the trace. failure_kind reduces a run to its error kind for tests that
 * don't compare the message.
 */
#pragma once
// Helpers for the template engine's tests: the catalog's settings, a small
// context, and tables of templates with what they render or the whole error
// text they fail with.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "commons/platform/templating/template.h"

namespace installer_commons::platform::templating::test_support {

using nlohmann::json;

inline TemplateSettings catalog_settings() {
    TemplateSettings settings;
    settings.delimiters = Delimiters{"[[", "]]", "[%", "%]", "[#", "#]"};
    return settings;
}

inline json sample_context() {
    // The odd values are deliberate edge cases: "accented" is 5 characters in 6 bytes, and "big"
    // is 2^64 - 1, which no signed 64-bit integer holds.
    return json{
        {"values", {{"global", {{"hostname", "example.org"}, {"x", 1}}}, {"empty", ""}}},
        {"bundles",
         json::array({{{"name", "core"}, {"tags", {"a", "b"}}}, {{"name", "mail"}, {"tags", json::array()}}})},
        {"catalog", {{"secret-providers", {{"db", {{"secret", {{"name", "db-secret"}, {"mapping", nullptr}}}}}}}}},
        {"n", nullptr},
        {"flag", true},
        {"text", "Hello World"},
        {"accented", "h\xC3\xA9llo"},
        {"list", {3, 1, 2}},
        {"people", json::array({{{"name", "ann"}}, {{"name", "bob"}}})},
        {"big", 18446744073709551615ULL},
    };
}

struct RenderCase {
    std::string source;
    std::string expected;
};

inline void expect_renders(const std::vector<RenderCase>& cases,
                           const TemplateSettings& settings = catalog_settings()) {
    json context = sample_context();
    for (const auto& [source, expected] : cases) {
        SCOPED_TRACE(source);
        auto out = render_template(source, "<string>", context, settings);
        // ASSERT leaves the function at the first row that fails to render, because *out below
        // needs a value; a wrong text only records a failure and the next row still runs.
        ASSERT_TRUE(out) << to_string(out.error());
        EXPECT_EQ(*out, expected);
    }
}

struct FailureCase {
    std::string source;
    std::string message;  // the whole display text
};

inline void expect_fails(const std::vector<FailureCase>& cases, const json& context = sample_context(),
                         const TemplateSettings& settings = catalog_settings()) {
    for (const auto& [source, message] : cases) {
        SCOPED_TRACE(source);
        auto out = render_template(source, "<string>", context, settings);
        // *out is read only when the assertion fails, which is when it holds a text.
        ASSERT_FALSE(out) << "rendered: " << *out;
        EXPECT_EQ(to_string(out.error()), message);
    }
}

// The kind of error `source` fails with, or nothing when it renders.
inline std::optional<TemplateErrorKind> failure_kind(const std::string& source, const TemplateSettings& settings,
                                                     const json& context = json::object()) {
    auto out = render_template(source, "<string>", context, settings);
    if (out) return std::nullopt;
    return out.error().kind;
}

// ("ab", 3) gives "ababab"; a count of 0 gives an empty text.
inline std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

}  // namespace installer_commons::platform::templating::test_support

/*
 * Pins the exact texts an error gives with no, one and two causes, since the report form changes
 * its layout between them. It also checks that restating swaps only the outermost message, and
 * that `with_context` turns a typed error into the general one while passing a success through.
 */
#include "commons/base/error.h"

#include <gtest/gtest.h>

namespace installer_commons::base {
namespace {

TEST(Error, ThreeFormsOfALoneMessage) {
    Error e("disk full");
    EXPECT_EQ(e.short_text(), "disk full");
    EXPECT_EQ(e.chained_text(), "disk full");
    EXPECT_EQ(e.report_text(), "disk full");
}

TEST(Error, ThreeFormsWithOneCause) {
    Error e = Error("No such file or directory (os error 2)").context("Failed to read meta file '/s/meta.yaml'");
    EXPECT_EQ(e.short_text(), "Failed to read meta file '/s/meta.yaml'");
    EXPECT_EQ(e.chained_text(), "Failed to read meta file '/s/meta.yaml': No such file or directory (os error 2)");
    EXPECT_EQ(e.report_text(),
              "Failed to read meta file '/s/meta.yaml'\n\nCaused by:\n    No such file or directory (os error 2)");
}

// `context` is called on temporaries, so one chain grows from "root" outwards and the last call
// ends up in front.
TEST(Error, ThreeFormsWithTwoCausesNumberFromZero) {
    Error e = Error("root").context("middle").context("outer");
    EXPECT_EQ(e.short_text(), "outer");
    EXPECT_EQ(e.chained_text(), "outer: middle: root");
    EXPECT_EQ(e.report_text(), "outer\n\nCaused by:\n    0: middle\n    1: root");
    EXPECT_EQ(e.causes(), (std::vector<std::string>{"middle", "root"}));
}

TEST(Error, RestatedKeepsTheDeeperCausesUnderTheNewText) {
    const Error spawn = Error("No such file or directory (os error 2)").context("Failed to spawn 'helm'");
    // `spawn` is const, so this takes the copying overload and `spawn` keeps its own message.
    Error told = spawn.restated("Failed to execute helm command: " + spawn.message());
    EXPECT_EQ(told.message(), "Failed to execute helm command: Failed to spawn 'helm'");
    EXPECT_EQ(told.chained_text(),
              "Failed to execute helm command: Failed to spawn 'helm': No such file or directory (os error 2)");
    EXPECT_EQ(told.causes(), (std::vector<std::string>{"No such file or directory (os error 2)"}));
    // A lone message has nothing under it to keep.
    EXPECT_EQ(Error("disk full").restated("Failed to write: disk full"), Error("Failed to write: disk full"));
}

// Has no `to_error`, neither member nor free function, so `with_context` falls through to its last
// branch and uses the display text.
struct TypedError {
    int code;
};
// Found by argument-dependent lookup from inside the template, so it must stay in the same
// namespace as `TypedError`.
std::string to_string(const TypedError& e) { return "typed " + std::to_string(e.code); }

TEST(Error, WithContextConvertsTypedErrors) {
    std::expected<int, TypedError> failed = std::unexpected(TypedError{7});
    auto wrapped = with_context(std::move(failed), "while probing");
    ASSERT_FALSE(wrapped);
    EXPECT_EQ(wrapped.error().chained_text(), "while probing: typed 7");

    // On success the value 3 is moved out and the outer text is dropped.
    std::expected<int, TypedError> ok = 3;
    EXPECT_EQ(*with_context(std::move(ok), "unused"), 3);
}

}  // namespace
}  // namespace installer_commons::base

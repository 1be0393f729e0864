/*
 * Checks that a field error report keeps list errors in order and holds nested reports apart from
 * them.
 */
#include "commons/config/validation.h"

#include <gtest/gtest.h>

namespace installer_commons::config {
namespace {

TEST(FieldErrors, ListsKeepTheOrderTheyWereAddedIn) {
    FieldErrors errors;
    errors.add("user", FieldError("length").with_param("min", std::int64_t{1}).with_param("value", std::string()));
    errors.add("user", FieldError("other", "Second"));
    const auto* list = errors.errors("user");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 2u);
    // "length" sorts before "other" too, but the entry is a vector, so it is the order of the two
    // calls that counts.
    EXPECT_EQ((*list)[0].code, "length");
    EXPECT_EQ((*list)[0].params.at("min"), FieldErrorParam(std::int64_t{1}));
    EXPECT_FALSE((*list)[0].message.has_value());
    EXPECT_EQ((*list)[1].message, "Second");
}

TEST(FieldErrors, NestedReportsAreKeptApartFromLists) {
    FieldErrors key;
    key.add("path", FieldError("path_does_not_exist", "Key file not found: /k"));
    FieldErrors ssh;
    ssh.add_nested("private_key", key);
    ssh.add_nested("public_key", FieldErrors{});  // no errors: nothing added
    ssh.add(FieldErrors::all_fields, FieldError("smtp_connection"));

    // Two entries remain of three calls: "private_key" and "__all__".
    EXPECT_EQ(ssh.size(), 2u);
    EXPECT_EQ(ssh.find("public_key"), nullptr);
    const auto* nested = ssh.find("private_key");
    ASSERT_NE(nested, nullptr);
    // A nested entry answers null here, not an empty list, so callers can tell the forms apart.
    EXPECT_EQ(nested->errors(), nullptr);
    ASSERT_NE(nested->nested(), nullptr);
    EXPECT_EQ(nested->nested()->errors("path")->front().code, "path_does_not_exist");

    auto lists = ssh.field_errors();
    // The nested "private_key" is skipped.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].first, "__all__");
}

}  // namespace
}  // namespace installer_commons::config

/*
 * Checks that SecretText zeroes its storage before release, hides its characters in the debug form
 * and leaves a moved or taken source empty. The release tests install a process-wide observer that
 * records into the two variables below, so they reset the count first and remove the observer
 * before asserting.
 */
#include "commons/base/secret_text.h"

#include <gtest/gtest.h>

#include <vector>

namespace installer_commons::base {
namespace {

std::vector<char> released_bytes;
int release_count = 0;
void observe(const char* data, std::size_t size) {
    // Copies the bytes, since the storage is freed once the observer returns.
    released_bytes.assign(data, data + size);
    ++release_count;
}

TEST(SecretText, ReleaseZeroesEveryByte) {
    SecretText::set_release_observer(observe);
    release_count = 0;
    { SecretText secret("hunter2"); }
    SecretText::set_release_observer(nullptr);
    ASSERT_EQ(release_count, 1);
    // "hunter2" has seven characters, so the one buffer released holds seven zeros.
    EXPECT_EQ(released_bytes, std::vector<char>(7, '\0'));
}

TEST(SecretText, EmptyOwnsNoStorage) {
    SecretText::set_release_observer(observe);
    release_count = 0;
    {
        // An empty vector allocates nothing, so neither holder has a buffer to release.
        SecretText secret("");
        SecretText other;
    }
    SecretText::set_release_observer(nullptr);
    EXPECT_EQ(release_count, 0);
}

TEST(SecretText, DebugFormHidesCharacters) {
    SecretText secret("s3cr3t-value");
    EXPECT_NE(secret.debug().find("[REDACTED]"), std::string_view::npos);
    EXPECT_EQ(secret.debug().find("s3cr3t"), std::string_view::npos);
    EXPECT_EQ(secret.expose(), "s3cr3t-value");
}

TEST(SecretText, MovedFromIsEmptyAndTakeWipesTheSource) {
    SecretText a("abc");
    SecretText b(std::move(a));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(b.expose(), "abc");

    std::string source = "from-env";
    SecretText taken = SecretText::take(std::move(source));
    EXPECT_EQ(taken.expose(), "from-env");
    EXPECT_TRUE(source.empty());
}

}  // namespace
}  // namespace installer_commons::base

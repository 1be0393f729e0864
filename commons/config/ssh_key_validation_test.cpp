/*
 * Runs the key path check, SshConfig::validate and the conversion to ConfigError against real
 * files in a temporary folder. The fixture points HOME at that folder, so paths starting with "~/"
 * resolve inside it and do not depend on the machine's own home. Rejected paths go through
 * expect_not_found, which compares the expanded path in the message and the path as written in
 * "value" separately.
 */
#include "commons/config/ssh_key_validation.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "commons/base/files.h"
#include "tests/support/scoped_env.h"

namespace installer_commons::config {
namespace {

// A folder with a key file, a sub-folder and links, standing in as the home
// folder while the test runs.
class KeyPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto dir = base::TempDir::create_in_system_temp("key-path-");
        // A fatal failure here keeps the test body from running, and the lines below dereference
        // `dir`.
        ASSERT_TRUE(dir.has_value());
        dir_.emplace(std::move(*dir));
        home_ = dir_->path().string();
        std::ofstream(dir_->path() / "id") << "not a key at all";
        std::filesystem::create_directory(dir_->path() / "folder");
        std::filesystem::create_symlink(dir_->path() / "id", dir_->path() / "link");
        // The target "gone" is never created, which makes this link dangle.
        std::filesystem::create_symlink(dir_->path() / "gone", dir_->path() / "dangling");
        home_variable_.emplace("HOME", home_.c_str());
    }

    std::string at(const std::string& name) const { return home_ + "/" + name; }

    std::optional<base::TempDir> dir_;
    std::string home_;
    // Declared last and so destroyed first, while `dir_` still holds the folder that HOME names.
    std::optional<installer_tests::ScopedEnv> home_variable_;
};

// The one error of a rejected path: the message and the "value" parameter.
void expect_not_found(const ValidationResult& result, const std::string& shown, const std::string& value) {
    // A failed ASSERT leaves only this helper; the calling test carries on with its next check.
    // The path is streamed to show which case failed.
    ASSERT_TRUE(result.has_value()) << value;
    ASSERT_EQ(result->size(), 1u);
    const auto* errors = result->errors("path");
    ASSERT_NE(errors, nullptr);
    ASSERT_EQ(errors->size(), 1u);
    const FieldError& error = errors->front();
    EXPECT_EQ(error.code, "path_does_not_exist");
    EXPECT_EQ(error.message, "Key file not found: " + shown);
    ASSERT_EQ(error.params.size(), 1u);
    EXPECT_EQ(error.params.at("value"), FieldErrorParam(value));
}

TEST_F(KeyPathTest, AcceptsEmptyPathsAndExistingFilesOfAnyContent) {
    // The literal "~\\id" is the path `~\id`: a backslash after the tilde is accepted like a
    // slash.
    for (const std::string& path : {std::string(), at("id"), at("link"), std::string("~/id"), std::string("~\\id")}) {
        EXPECT_FALSE(validate_key_path(path).has_value()) << path;
    }
}

TEST_F(KeyPathTest, RejectsWhatIsNotAnOrdinaryFile) {
    // The last path needs the explicit length 2, because a plain literal would end at its NUL. Cut
    // at that NUL, it would name the existing "id" and pass. None of these paths starts with a
    // tilde, so the shown path and the value are the same.
    for (const std::string& path :
         {at("missing"), at("folder"), at("dangling"), std::string("/dev/null"), at("id") + std::string("\0x", 2)}) {
        expect_not_found(validate_key_path(path), path, path);
    }
}

TEST_F(KeyPathTest, ShowsTheExpandedPathAndKeepsTheTildeFormAsValue) {
    // A lone tilde expands to the home folder, which exists but is refused because it is not a
    // file.
    expect_not_found(validate_key_path("~"), home_, "~");
    expect_not_found(validate_key_path("~/missing"), at("missing"), "~/missing");
    expect_not_found(validate_key_path("~\\missing"), at("missing"), "~\\missing");
    // "~" followed by a user name is a name of its own, not expanded.
    expect_not_found(validate_key_path("~someone/id"), "~someone/id", "~someone/id");
}

TEST_F(KeyPathTest, SshConfigWithUserAndEmptyKeyPathsPasses) {
    EXPECT_FALSE((SshConfig{"root", {""}, {""}, std::nullopt}).validate().has_value());
    // Not trimmed: a lone space is a user name.
    EXPECT_FALSE((SshConfig{" ", {at("id")}, {"~/id"}, std::nullopt}).validate().has_value());
}

TEST_F(KeyPathTest, SshConfigCollectsUserAndNestedKeyErrors) {
    // All three fields are wrong at once, to show that validate collects errors and does not stop
    // at the first.
    SshConfig ssh{"", {"~/missing.pub"}, {at("folder")}, base::SecretText("passphrase")};
    auto result = ssh.validate();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->size(), 3u);

    const auto* user = result->errors("user");
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(user->size(), 1u);
    EXPECT_EQ(user->front().code, "length");
    // validate sets only a code and parameters for an empty user, so there is no message.
    EXPECT_FALSE(user->front().message.has_value());
    EXPECT_EQ(user->front().params.at("min"), FieldErrorParam(std::int64_t{1}));
    EXPECT_EQ(user->front().params.at("value"), FieldErrorParam(std::string()));

    // Key errors are nested under their field, so they are reached through find and nested, where
    // the user's are listed directly.
    const auto* public_key = result->find("public_key");
    ASSERT_NE(public_key, nullptr);
    ASSERT_NE(public_key->nested(), nullptr);
    expect_not_found(*public_key->nested(), at("missing.pub"), "~/missing.pub");

    const auto* private_key = result->find("private_key");
    ASSERT_NE(private_key, nullptr);
    ASSERT_NE(private_key->nested(), nullptr);
    expect_not_found(*private_key->nested(), at("folder"), at("folder"));
}

// An SSH record and the to_debug texts expected from its errors, in order.
struct ConversionCase {
    const char* name;
    SshConfig ssh;
    std::vector<std::string> debug_forms;
};

TEST_F(KeyPathTest, SshConfigErrorsFollowUserPublicKeyPrivateKeyOrder) {
    const ConversionCase cases[] = {
        {"empty user", {"", {""}, {""}, std::nullopt}, {"MissedSshConfig"}},
        {"missing private key", {"root", {""}, {"~/missing"}, std::nullopt}, {"SshPrivateKeyNotFound(\"~/missing\")"}},
        {"missing public key and empty user",
         {"", {"~/missing.pub"}, {""}, std::nullopt},
         {"MissedSshConfig", "PathDoesNotExist"}},
        {"all three",
         {"", {"/nowhere/a.pub"}, {"/nowhere/a"}, std::nullopt},
         {"MissedSshConfig", "PathDoesNotExist", "SshPrivateKeyNotFound(\"/nowhere/a\")"}},
    };
    for (const auto& c : cases) {
        auto report = c.ssh.validate();
        // ssh_config_errors takes the report itself, so it must exist before being dereferenced
        // below.
        ASSERT_TRUE(report.has_value()) << c.name;
        std::vector<std::string> forms;
        for (const auto& error : ssh_config_errors(*report, c.ssh)) forms.push_back(to_debug(error));
        EXPECT_EQ(forms, c.debug_forms) << c.name;
    }
}

// Uses a hand-made report, since validate names only the three known fields and could not reach
// this fallback. No files are involved, so the fixture is not needed.
TEST(SshConfigErrors, AReportNamingNoneOfTheFieldsStillGivesOneError) {
    FieldErrors other;
    other.add("something", FieldError("x"));
    SshConfig ssh{"root", {""}, {""}, std::nullopt};
    auto errors = ssh_config_errors(other, ssh);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors.front().kind, ConfigErrorKind::missed_ssh_config);
}

}  // namespace
}  // namespace installer_commons::config

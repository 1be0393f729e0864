// The configuration export through the dispatcher: the save dialog it asks
// for, every answer of the dialog, and the file it leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commons/base/files.h"
#include "commons/platform/yaml/yaml_node.h"
#include "commons/platform/yaml/yaml_to_value.h"
#include "tests/support/test_files.h"
#include "ui/commands/command_test_fixture.h"

namespace installer_ui_lib {
namespace {

using nlohmann::json;
using shell::SaveFileAnswer;
using testing::rejected;
using testing::resolved;

// Returns the file as JSON. A parse failure becomes a string instead, which can't equal the
// expected object and puts the reason into the assertion's output.
json read_back(const std::filesystem::path& path) {
    auto document = installer_commons::platform::yaml::parse_yaml(installer_tests::read_file(path));
    if (!document) return "unreadable: " + document.error().text();
    auto value = installer_commons::platform::yaml::yaml_to_value(document->root());
    if (!value) return "unreadable: " + value.error().text();
    return *value;
}

mode_t mode_of(const std::filesystem::path& path) {
    // Zeroed first, so a failed stat reports mode 0 and not leftover stack contents.
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    // Drops the file type and keeps the permission, setuid, setgid and sticky bits: a regular
    // file's 0100600 becomes 0600.
    return info.st_mode & 07777;
}

class DownloadConfig : public testing::CommandTest {
protected:
    void choose(const std::filesystem::path& path) {
        // Sets the dialog's answer ahead of the call, since the test dialogs reply without an
        // operator.
        test_app.dialogs.answer_saves_with(SaveFileAnswer::chosen_path(path.string()));
    }

    // Holds strings that unquoted YAML would read as another type, "8080" as a number and "null"
    // as null, beside a real number and a real boolean. An export that loses the quotes fails the
    // read-back comparison.
    const json config_ = json::parse(R"({
        "settings": {"name": "prod", "env": "8080", "ssh": {"user": "root", "private_key_password": "pass phrase"}},
        "install_steps": ["k8s", "bundle"],
        "platform_core": {"smtpClient": {"host": "smtp.example.com", "port": 587, "password": "null", "useSsl": false}},
        "autoFilledWithMockData": false
    })");
    // GoogleTest builds a new fixture object for each test, so no test sees another's files.
    installer_commons::base::TempDir dir_ = installer_commons::base::TempDir::create("download-config-").value();
};

TEST_F(DownloadConfig, AsksWithTheExportSettingsAndWritesAnOwnerOnlyFileThatReadsBack) {
    const auto target = dir_.path() / "exported";  // no extension is added
    choose(target);
    // invoke waits for the answer, and the answer follows the write, so the file can be read
    // straight afterwards.
    EXPECT_EQ(invoke("download_config", {{"config", config_}}), resolved(nullptr));

    auto requests = test_app.dialogs.save_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].title, "Export configuration");
    EXPECT_EQ(requests[0].proposed_name, "config.yaml");
    EXPECT_TRUE(requests[0].filters.empty());
    EXPECT_EQ(read_back(target), config_);
    EXPECT_EQ(mode_of(target), 0600);
    // nlohmann::json keeps its keys sorted, so autoFilledWithMockData comes first although the
    // literal above lists it last.
    EXPECT_TRUE(installer_tests::read_file(target).starts_with("autoFilledWithMockData: false\ninstall_steps:\n"));

    // An existing file anyone could read is replaced whole and ends owner-only.
    installer_tests::write_file(target, std::string(10000, '#'));
    // The first export left the file at 0600. Without widening it here, the last mode check would
    // pass even if the second export never set the mode. The 10000 bytes likewise expose a write
    // that doesn't truncate.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    // A config that is present but null is a valid argument and is exported as such; a missing key
    // is refused.
    EXPECT_EQ(invoke("download_config", {{"config", nullptr}}), resolved(nullptr));
    EXPECT_EQ(installer_tests::read_file(target), "null\n");
    EXPECT_EQ(mode_of(target), 0600);
}

TEST_F(DownloadConfig, EveryAnswerOfTheDialog) {
    const auto target = dir_.path() / "config.yaml";
    struct Case {
        const char* what;
        // Empty means that the dialog lets go of its reply without ever calling it.
        std::optional<SaveFileAnswer> dialog;
        testing::Answer answer;
    };
    // A default-built answer and a dropped reply must give the same rejection, so the page is
    // answered even when the dialog never speaks. The last row passes the dialog and fails in the
    // write, because the export doesn't create the missing folder.
    const std::vector<Case> cases = {
        {"cancelled", SaveFileAnswer::cancelled(), resolved(nullptr)},
        {"a location without a path", SaveFileAnswer{SaveFileAnswer::Outcome::not_a_file_path, {}},
         rejected("Invalid file path")},
        {"said nothing", SaveFileAnswer{}, rejected("Failed to get file path: channel closed")},
        {"dropped the reply", std::nullopt, rejected("Failed to get file path: channel closed")},
        {"a folder that is gone", SaveFileAnswer::chosen_path((dir_.path() / "gone" / "config.yaml").string()),
         rejected("Failed to write config file: No such file or directory (os error 2)")},
    };
    for (const auto& c : cases) {
        test_app.dialogs.answer_saves_with(c.dialog);
        EXPECT_EQ(invoke("download_config", {{"config", config_}}), c.answer) << c.what;
        // No row chooses this path, so a file here would mean the export had fallen back to the
        // proposed name.
        EXPECT_FALSE(std::filesystem::exists(target)) << c.what;
    }
}

TEST_F(DownloadConfig, NoDialogForAnArgumentThatCannotBeWritten) {
    // The dialog is ready to accept, so an export that wrongly asked would leave both a request
    // and a file behind.
    choose(dir_.path() / "config.yaml");
    EXPECT_EQ(invoke("download_config", {{"settings", config_["settings"]}}),
              rejected("invalid args `config` for command `download_config`: command download_config missing "
                       "required key config"));
    // The byte 0xFF is never valid UTF-8. invoke would throw while dumping this payload to text,
    // so the value is handed to the dispatcher directly.
    testing::Answer unwritable = call_directly("download_config", {{"config", {{"name", "\xff"}}}});
    EXPECT_FALSE(unwritable.ok);
    EXPECT_TRUE(unwritable.value.get<std::string>().starts_with("Failed to serialize config to YAML: "))
        << unwritable.value.dump();
    // Covers both calls above: neither the missing key nor the unwritable value got as far as the
    // dialog.
    EXPECT_TRUE(test_app.dialogs.save_requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "config.yaml"));
}

}  // namespace
}  // namespace installer_ui_lib

#include "ui/shell/dropped_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commons/base/files.h"
#include "tests/support/test_files.h"

namespace installer_ui_lib::shell {
namespace {

using nlohmann::json;

class DroppedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = installer_commons::base::TempDir::create("dropped-files-");
        ASSERT_TRUE(made.has_value()) << made.error().chained_text();
        folder_.emplace(std::move(*made));
        installer_tests::write_file(path("config.yaml"), "abcdefgh");
        installer_tests::write_file(path("exactly five.yaml"), "abcde");
        installer_tests::write_file(path("LOUD.YML"), "abc");
        installer_tests::write_file(path("notes.txt"), "abc");
        std::filesystem::create_directory(path("folder.yaml"));
        ASSERT_EQ(::mkfifo(path("fifo.yaml").c_str(), 0600), 0);
        std::filesystem::create_symlink(path("gone.yaml"), path("dangling.yaml"));
    }

    std::string path(const std::string& name) const { return (folder_->path() / name).string(); }
    std::string uri(const std::string& name, const std::string& host = "") const {
        return "file://" + host + path(name);
    }

    std::optional<installer_commons::base::TempDir> folder_;
};

// What the page hears of each drop: every local file by its name, and the
// first configuration among them read within the bound, or why it cannot
// be; nothing else.
TEST_F(DroppedFiles, NamesTheLocalFilesOfADropAndReadsItsFirstConfigurationWithinItsBounds) {
    const DroppedFileLimits limits{.max_files = 4, .max_bytes = 5};
    struct Case {
        std::string what;
        std::vector<std::string> uris;
        json payload;
    };
    const Case cases[] = {
        {"a file of this machine past the bound, unread",
         {uri("config.yaml")},
         json::parse(R"({"files": [{"name": "config.yaml", "error": "too_large"}]})")},
        {"a file that fills the bound exactly, whole, its name decoded",
         {uri("exactly%20five.yaml")},
         json::parse(R"({"files": [{"name": "exactly five.yaml", "bytes": "YWJjZGU="}]})")},
        {"localhost is this machine",
         {uri("exactly%20five.yaml", "localhost")},
         json::parse(R"({"files": [{"name": "exactly five.yaml", "bytes": "YWJjZGU="}]})")},
        {"another machine's file, a web address, a folder and a FIFO are left out",
         {uri("config.yaml", "elsewhere.example"), "https://example.invalid/config.yaml", uri("folder.yaml"),
          uri("fifo.yaml")},
         json::parse(R"({"files": []})")},
        {"a file that is not there says so by its code",
         {uri("missing.yaml")},
         json::parse(R"({"files": [{"name": "missing.yaml", "error": "not_found"}]})")},
        {"nor is a file behind a link that leads nowhere",
         {uri("dangling.yaml")},
         json::parse(R"({"files": [{"name": "dangling.yaml", "error": "not_found"}]})")},
        {"nor one under a file",
         {uri("config.yaml/inner.yaml")},
         json::parse(R"({"files": [{"name": "inner.yaml", "error": "not_found"}]})")},
        {"only the first configuration is read, in any letter case; the other files are named",
         {uri("notes.txt"), uri("folder.yaml"), uri("LOUD.YML"), uri("config.yaml")},
         json::parse(R"({"files": [{"name": "notes.txt"}, {"name": "LOUD.YML", "bytes": "YWJj"},
                                   {"name": "config.yaml"}]})")},
        {"the first configuration is read behind other files, even one that cannot be",
         {uri("a.txt"), uri("b.txt"), uri("missing.yaml"), uri("exactly%20five.yaml")},
         json::parse(R"({"files": [{"name": "a.txt"}, {"name": "b.txt"}, {"name": "missing.yaml", "error": "not_found"},
                                   {"name": "exactly five.yaml"}]})")},
        {"items past the count are left out, and the page is told",
         {uri("a.txt"), uri("b.txt"), uri("c.txt"), uri("exactly%20five.yaml"), uri("d.txt")},
         json::parse(R"({"files": [{"name": "a.txt"}, {"name": "b.txt"}, {"name": "c.txt"},
                                   {"name": "exactly five.yaml", "bytes": "YWJjZGU="}],
                         "more_files": true})")},
    };
    for (const auto& c : cases) EXPECT_EQ(json::parse(read_dropped_files(c.uris, limits)), c.payload) << c.what;
}

// A drop the page would hear nothing of is refused where it comes from.
TEST_F(DroppedFiles, HoldsAFileWhenTheDropNamesOneThePageHears) {
    struct Case {
        std::string what;
        std::vector<std::string> uris;
        bool holds;
    };
    const Case cases[] = {
        {"nothing", {}, false},
        {"a folder", {uri("folder.yaml")}, false},
        {"a FIFO", {uri("fifo.yaml")}, false},
        {"a web address and another machine's file",
         {"https://example.invalid/config.yaml", uri("config.yaml", "elsewhere.example")},
         false},
        {"a regular file", {uri("config.yaml")}, true},
        {"a folder beside a regular file", {uri("folder.yaml"), uri("exactly%20five.yaml")}, true},
        {"a link that leads nowhere, which the page says", {uri("dangling.yaml")}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(holds_dropped_file(c.uris), c.holds) << c.what;
}

}  // namespace
}  // namespace installer_ui_lib::shell

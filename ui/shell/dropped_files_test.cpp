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

// What the page hears of each drop: the operator's own regular files, read
// within the bound, those that cannot be read with why, and nothing else.
TEST_F(DroppedFiles, ReadsTheLocalRegularFilesOfADropWithinItsBounds) {
    const DroppedFileLimits limits{.max_files = 4, .max_bytes = 5};
    struct Case {
        std::string what;
        std::vector<std::string> uris;
        json files;
    };
    const Case cases[] = {
        {"a file of this machine past the bound, unread",
         {uri("config.yaml")},
         json::parse(R"([{"name": "config.yaml", "error": "too_large"}])")},
        {"a file that fills the bound exactly, whole, its name decoded",
         {uri("exactly%20five.yaml")},
         json::parse(R"([{"name": "exactly five.yaml", "bytes": "YWJjZGU="}])")},
        {"localhost is this machine",
         {uri("exactly%20five.yaml", "localhost")},
         json::parse(R"([{"name": "exactly five.yaml", "bytes": "YWJjZGU="}])")},
        {"another machine's file, a web address, a folder and a FIFO are left out",
         {uri("config.yaml", "elsewhere.example"), "https://example.invalid/config.yaml", uri("folder.yaml"),
          uri("fifo.yaml")},
         json::array()},
        {"a file that is not there, by its name, behind a link or under a file, says so by its code",
         {uri("missing.yaml"), uri("dangling.yaml"), uri("config.yaml/inner.yaml")},
         json::parse(R"([{"name": "missing.yaml", "error": "not_found"},
                         {"name": "dangling.yaml", "error": "not_found"},
                         {"name": "inner.yaml", "error": "not_found"}])")},
        {"files past the count are left out",
         {uri("exactly%20five.yaml"), uri("missing.yaml"), uri("missing.yaml"), uri("missing.yaml"),
          uri("config.yaml")},
         json::parse(R"([{"name": "exactly five.yaml", "bytes": "YWJjZGU="},
                         {"name": "missing.yaml", "error": "not_found"},
                         {"name": "missing.yaml", "error": "not_found"},
                         {"name": "missing.yaml", "error": "not_found"}])")},
    };
    for (const auto& c : cases) {
        const auto payload = json::parse(read_dropped_files(c.uris, limits));
        EXPECT_EQ(payload, json({{"files", c.files}})) << c.what;
    }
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

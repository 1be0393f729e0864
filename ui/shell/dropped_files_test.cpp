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
    }

    std::string path(const std::string& name) const { return (folder_->path() / name).string(); }
    std::string uri(const std::string& name, const std::string& host = "") const {
        return "file://" + host + path(name);
    }

    std::optional<installer_commons::base::TempDir> folder_;
};

// What the page hears of each drop: the operator's own regular files, read
// within the bound, and nothing else.
TEST_F(DroppedFiles, ReadsTheLocalRegularFilesOfADropWithinItsBounds) {
    const DroppedFileLimits limits{.max_files = 4, .max_bytes = 5};
    struct Case {
        std::string what;
        std::vector<std::string> uris;
        json files;
    };
    const Case cases[] = {
        {"a file of this machine, cut to the bound and so marked",
         {uri("config.yaml")},
         json::parse(R"([{"name": "config.yaml", "bytes": "YWJjZGU=", "cut": true}])")},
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
        {"a file that cannot be read says why",
         {uri("missing.yaml")},
         json::parse(R"([{"name": "missing.yaml", "error": "No such file or directory"}])")},
        {"files past the count are left out",
         {uri("exactly%20five.yaml"), uri("missing.yaml"), uri("missing.yaml"), uri("missing.yaml"),
          uri("config.yaml")},
         json::parse(R"([{"name": "exactly five.yaml", "bytes": "YWJjZGU="},
                         {"name": "missing.yaml", "error": "No such file or directory"},
                         {"name": "missing.yaml", "error": "No such file or directory"},
                         {"name": "missing.yaml", "error": "No such file or directory"}])")},
    };
    for (const auto& c : cases) {
        const auto payload = json::parse(read_dropped_files(c.uris, limits));
        EXPECT_EQ(payload, json({{"files", c.files}})) << c.what;
    }
}

}  // namespace
}  // namespace installer_ui_lib::shell

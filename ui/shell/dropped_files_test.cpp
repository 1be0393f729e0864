/*
 * Drives read_dropped_files and holds_dropped_file with addresses of real files, folders, a FIFO
 * and a link in a temporary folder. The fixture lays the entries out before each test body and
 * turns their names into file addresses. Tables of cases then pass those addresses, with a set of
 * limits, to the function under test. Payloads are parsed and compared as JSON values, so key
 * order and spacing do not matter. The limits belong to each test: one uses small bounds that a
 * few files can cross, the others the default item bound.
 */
#include "ui/shell/dropped_files.h"

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "commons/base/files.h"
#include "tests/support/test_files.h"

namespace installer_ui_lib::shell {
namespace {

using nlohmann::json;

// Entries meant to be left out still carry a configuration's name, so a test that sees them
// skipped proves it was their kind, not their name, that decided.
class DroppedFiles : public ::testing::Test {
protected:
    // Runs anew before each test, so files one test adds are not seen by the next. The lengths
    // matter: against a bound of 5, "config.yaml" with 8 bytes is too long and "exactly five.yaml"
    // fits with nothing to spare.
    void SetUp() override {
        auto made = installer_commons::base::TempDir::create("dropped-files-");
        // A fatal failure here leaves SetUp and keeps the test body from running, so nothing
        // dereferences an empty folder_.
        ASSERT_TRUE(made.has_value()) << made.error().chained_text();
        folder_.emplace(std::move(*made));
        installer_tests::write_file(path("config.yaml"), "abcdefgh");
        installer_tests::write_file(path("exactly five.yaml"), "abcde");
        installer_tests::write_file(path("LOUD.YML"), "abc");
        installer_tests::write_file(path("notes.txt"), "abc");
        std::filesystem::create_directory(path("folder.yaml"));
        // No writer ever opens this FIFO, so a plain blocking open for reading would hang the
        // test.
        ASSERT_EQ(::mkfifo(path("fifo.yaml").c_str(), 0600), 0);
        // The target is never created. stat follows the link and fails with ENOENT, which makes
        // the entry unknown rather than left out.
        std::filesystem::create_symlink(path("gone.yaml"), path("dangling.yaml"));
    }

    std::string path(const std::string& name) const { return (folder_->path() / name).string(); }
    // Nothing is percent-encoded here, so a caller spells the space itself: "exactly%20five.yaml"
    // in an address, "exactly five.yaml" on disk. With no host, the absolute path directly follows
    // the two slashes.
    std::string uri(const std::string& name, const std::string& host = "") const {
        return "file://" + host + path(name);
    }

    // Empty until SetUp has filled it; path() and uri() dereference it unchecked and must not be
    // called earlier.
    std::optional<installer_commons::base::TempDir> folder_;
};

json payload_of(const DropReading& reading) { return json::parse(reading.payload); }

// What the page hears of each drop: the first configuration among the local
// files, read within the bound, or why it cannot be, and the first few names
// of the files refused with how many there were; nothing else.
TEST_F(DroppedFiles, ReadsTheFirstConfigurationOfADropAndNamesTheRefusedFilesWithinItsBounds) {
    // Six items are the most that pass, so the case with seven addresses is refused whole, while
    // the one with six is looked at to its end and names two of its four refused files.
    const DroppedFileLimits limits{.max_items = 6, .max_named = 2, .max_bytes = 5};
    struct Case {
        std::string what;
        std::vector<std::string> uris;
        json payload;
        bool configuration_read;
    };
    // For "config.yaml" the reader asks for 5 + 1 bytes, gets 6, and reports "too_large". For
    // "exactly five.yaml" it gets 5, asks for one more, meets the end and keeps them all. In the
    // case with "missing.yaml" before a readable configuration, the first one uses up the single
    // read although it fails, so "files" holds just its error.
    const Case cases[] = {
        {"a file of this machine past the bound, unread",
         {uri("config.yaml")},
         json::parse(
             R"({"files": [{"name": "config.yaml", "error": "too_large"}], "refused": [], "refused_count": 0})"),
         false},
        {"a file that fills the bound exactly, whole, its name decoded",
         {uri("exactly%20five.yaml")},
         json::parse(R"({"files": [{"name": "exactly five.yaml", "bytes": "YWJjZGU="}], "refused": [],
                         "refused_count": 0})"),
         true},
        {"localhost is this machine",
         {uri("exactly%20five.yaml", "localhost")},
         json::parse(R"({"files": [{"name": "exactly five.yaml", "bytes": "YWJjZGU="}], "refused": [],
                         "refused_count": 0})"),
         true},
        {"another machine's file, a web address, a folder and a FIFO are left out",
         {uri("config.yaml", "elsewhere.example"), "https://example.invalid/config.yaml", uri("folder.yaml"),
          uri("fifo.yaml")},
         json::parse(R"({"files": [], "refused": [], "refused_count": 0})"),
         false},
        {"a file that is not there says so by its code",
         {uri("missing.yaml")},
         json::parse(R"({"files": [{"name": "missing.yaml", "error": "not_found"}], "refused": [],
                         "refused_count": 0})"),
         false},
        {"nor is a file behind a link that leads nowhere",
         {uri("dangling.yaml")},
         json::parse(R"({"files": [{"name": "dangling.yaml", "error": "not_found"}], "refused": [],
                         "refused_count": 0})"),
         false},
        {"nor one under a file",
         {uri("config.yaml/inner.yaml")},
         json::parse(R"({"files": [{"name": "inner.yaml", "error": "not_found"}], "refused": [],
                         "refused_count": 0})"),
         false},
        {"only the first configuration is read, in any letter case, a folder named as one passed over; later ones "
         "are neither read nor refused",
         {uri("notes.txt"), uri("folder.yaml"), uri("LOUD.YML"), uri("config.yaml")},
         json::parse(R"({"files": [{"name": "LOUD.YML", "bytes": "YWJj"}], "refused": ["notes.txt"],
                         "refused_count": 1})"),
         true},
        {"the first configuration is read behind other files, even one that cannot be",
         {uri("a.txt"), uri("missing.yaml"), uri("exactly%20five.yaml")},
         json::parse(R"({"files": [{"name": "missing.yaml", "error": "not_found"}], "refused": ["a.txt"],
                         "refused_count": 1})"),
         false},
        {"the refused are counted, and the first few named",
         {uri("a.txt"), uri("b.txt"), uri("c.txt"), uri("folder.yaml"), uri("exactly%20five.yaml"), uri("d.txt")},
         json::parse(R"({"files": [{"name": "exactly five.yaml", "bytes": "YWJjZGU="}], "refused": ["a.txt", "b.txt"],
                         "refused_count": 4})"),
         true},
        {"a drop of more items than the bound is refused whole, unread",
         {uri("a.txt"), uri("b.txt"), uri("c.txt"), uri("d.txt"), uri("e.txt"), uri("f.txt"),
          uri("exactly%20five.yaml")},
         json::parse(R"({"too_many_items": 6})"),
         false},
    };
    // The checks are non-fatal, so one failing case does not hide those after it; the label says
    // which failed.
    for (const auto& c : cases) {
        const DropReading reading = read_dropped_files(c.uris, limits);
        EXPECT_EQ(json::parse(reading.payload), c.payload) << c.what;
        EXPECT_EQ(reading.configuration_read, c.configuration_read) << c.what;
    }
}

// With the window's own bounds: a folder's worth of items is looked at to
// its end for the configuration, and the page is told a few names and a
// count, however many were refused.
TEST_F(DroppedFiles, FindsTheConfigurationBehindAFolderOfItemsAndTellsThePageLittle) {
    // max_bytes has to be set because its default is 0, under which even the 3 bytes of "LOUD.YML"
    // would be "too_large".
    const DroppedFileLimits limits{.max_bytes = 1024};
    // Pads to at least three digits: 7 gives "datei-007.txt", while 1000 gives "weg-1000.txt".
    auto numbered = [](const std::string& stem, int number, const std::string& extension) {
        return fmt::format("{}-{:03}{}", stem, number, extension);
    };
    std::vector<std::string> folders;
    for (int number = 1; number <= 256; ++number) {
        // The folders must exist. A missing path counts as unknown, not left out, and "ordner-001"
        // would then be refused for its name, breaking the expected count of 0.
        std::filesystem::create_directory(path(numbered("ordner", number, "")));
        folders.push_back(uri(numbered("ordner", number, "")));
    }
    std::vector<std::string> three_hundred;
    for (int number = 1; number <= 300; ++number) {
        installer_tests::write_file(path(numbered("datei", number, ".txt")), "text\n");
        three_hundred.push_back(uri(numbered("datei", number, ".txt")));
    }
    // A folder's listing, with its one configuration among the others.
    three_hundred.insert(three_hundred.begin() + 150, uri("LOUD.YML"));
    // Never created on disk: stat fails for each, yet the name alone gets it refused and counted,
    // with no attempt to read it.
    std::vector<std::string> thousand_gone;
    for (int number = 1; number <= 1000; ++number) thousand_gone.push_back(uri(numbered("weg", number, ".txt")));

    // Takes the list by value, so the caller's copy stays as it was and can be used again.
    auto then = [](std::vector<std::string> items, const std::string& last) {
        items.push_back(last);
        return items;
    };
    const json read_config = json::parse(R"([{"name": "LOUD.YML", "bytes": "YWJj"}])");
    struct Case {
        std::string what;
        std::vector<std::string> uris;
        json refused;
        std::size_t refused_count;
    };
    // An empty list is written json::array() because json{} would be null, which does not equal
    // the empty array in the payload.
    const Case cases[] = {
        {"256 folders before it", then(folders, uri("LOUD.YML")), json::array(), 0},
        {"1,000 files that are not there before it", then(thousand_gone, uri("LOUD.YML")),
         json{"weg-001.txt", "weg-002.txt", "weg-003.txt", "weg-004.txt", "weg-005.txt"}, 1000},
        {"300 text files around it", three_hundred,
         json{"datei-001.txt", "datei-002.txt", "datei-003.txt", "datei-004.txt", "datei-005.txt"}, 300},
    };
    for (const auto& c : cases) {
        const DropReading reading = read_dropped_files(c.uris, limits);
        const json payload = json::parse(reading.payload);
        EXPECT_EQ(payload["files"], read_config) << c.what;
        EXPECT_EQ(payload["refused"], c.refused) << c.what;
        EXPECT_EQ(payload["refused_count"], c.refused_count) << c.what;
        EXPECT_TRUE(reading.configuration_read) << c.what;
        // Five names and a count: what the page is told does not grow with
        // the drop.
        EXPECT_LT(reading.payload.size(), 300U) << c.what;
    }

    // Past the bound, whatever the items are, the drop is refused, the page
    // told why, and the drag taken so that it can say so.
    std::vector<std::string> too_many(limits.max_items, uri("weg.txt"));
    // 20,000 items plus one is past the bound, and the size is checked before any item, so the
    // configuration at the end is not reached.
    EXPECT_EQ(payload_of(read_dropped_files(then(too_many, uri("LOUD.YML")), limits)),
              json::parse(R"({"too_many_items": 20000})"));
    // Exactly 20,000 items are still looked at. The same address repeated is counted each time, as
    // duplicates are not merged.
    EXPECT_EQ(payload_of(read_dropped_files(too_many, limits))["refused_count"], 20000);
    // With 20,001 folders the count alone gives true; one fewer, and each is looked at and found
    // to be a folder, giving false.
    std::vector<std::string> too_many_folders(limits.max_items + 1, uri("folder.yaml"));
    EXPECT_TRUE(holds_dropped_file(too_many_folders, limits));
    too_many_folders.pop_back();
    EXPECT_FALSE(holds_dropped_file(too_many_folders, limits));
}

// A drop the page would hear nothing of is refused where it comes from.
TEST_F(DroppedFiles, HoldsAFileWhenTheDropNamesOneThePageHears) {
    struct Case {
        std::string what;
        std::vector<std::string> uris;
        bool holds;
    };
    // An empty drop holds nothing, as there is no item to match. The dangling link counts because
    // a failed stat gives unknown, and anything but left out is enough.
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
    // The default limits do here, since holds_dropped_file consults max_items alone and reads no
    // bytes.
    for (const auto& c : cases) EXPECT_EQ(holds_dropped_file(c.uris, DroppedFileLimits{}), c.holds) << c.what;
}

}  // namespace
}  // namespace installer_ui_lib::shell

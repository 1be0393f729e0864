// The real window under Xvfb, with files dragged onto it from another
// program's window as a file manager drags them (XDND): a configuration
// dropped on the Apps step is imported, also behind four other files, a
// folder's 300 files or 256 folders, and other files are refused, as chosen
// ones would be, each notice naming its files, a long list cut to a few under
// the reason, which stays in view; the drag's source is told the truth, so a
// drop the page would not take (on another step, or of a folder, a FIFO or a
// web address) is refused where it comes from, and one that gave the page no
// configuration to import is finished as failed; and in a window made short
// the notice that fades lies whole in its room. Its pictures are in English,
// or in each language that NATIVE_WINDOW_LANGUAGES names ("en,de,ar").

#include <sys/stat.h>
#include <sys/wait.h>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ui/testing/native_window.h"

namespace installer_ui_lib {
namespace {

using namespace std::chrono_literals;
using testing::AccessibleNode;
using testing::button;
using testing::notice;
using testing::role_and_name;
using testing::role_and_name_prefix;
using testing::Target;

// A module of the catalog the program carries, which a new installation
// leaves unticked.
constexpr const char* identity_module = "3f6b2c1e-8a4d-4b7e-a1c9-5d2e8f0b3c47";
constexpr const char* foundation_module = "7d1c3a52-5b0e-4c8e-9f4a-2e6b1d9c0a11";

std::vector<std::string> picture_languages() {
    const char* chosen = std::getenv("NATIVE_WINDOW_LANGUAGES");
    std::vector<std::string> languages;
    std::stringstream list(chosen != nullptr && *chosen != '\0' ? chosen : "en");
    for (std::string language; std::getline(list, language, ',');)
        if (!language.empty()) languages.push_back(language);
    return languages;
}

class NativeWindow : public testing::NativeWindowTest {
protected:
    // The program in `language`, with a home and a state folder of its own
    // and the catalog it carries.
    std::unique_ptr<testing::RunningProgram> start_in(const std::string& language) {
        const auto home = folder() / ("home-" + language);
        std::filesystem::create_directories(home);
        const testing::Environment environment({{"HOME", home.string()},
                                                {"INSTALLER_STATE_DIR", (home / "state").string()},
                                                {"LANGUAGE", language},
                                                {"LC_ALL", "C.UTF-8"}},
                                               // GTK publishes no accessibility tree with NO_AT_BRIDGE set.
                                               {"NO_AT_BRIDGE", "INSTALLER_BUNDLE", "KUBECONFIG", "INSTALLER_LOG"});
        auto started = start_program(environment);
        EXPECT_TRUE(started.has_value()) << started.error();
        return started ? std::move(*started) : nullptr;
    }

    std::string write(const std::string& name, const std::string& text) {
        const auto path = folder() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
};

TEST_F(NativeWindow, TakesDroppedFilesAsChosenOnesAndTellsTheirSourceTheTruth) {
    const std::string imported_text = std::string("settings: {name: '', env: ''}\n") +
                                      "products:\n  bundles_to_install: [" + foundation_module + ", " +
                                      identity_module + "]\n";
    const auto configuration = write("dropped.yaml", imported_text);
    const auto notes = write("notes.txt", "settings: {name: '', env: ''}\n");
    const auto eins = write("eins.txt", "settings: {name: '', env: ''}\n");
    const auto zwei = write("zwei.yaml", imported_text);
    std::vector<std::string> five;
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"}) five.push_back(write(name, "text\n"));
    five.push_back(zwei);
    // Past the page's 1 MiB and the 2 MiB the window reads of a file.
    const auto large = write("large.yaml", "# " + std::string(3 * 1024 * 1024, 'x') + "\n");
    // A folder's 300 files, its one configuration among them; 256 folders
    // before a configuration; and more items than the window looks at.
    std::filesystem::create_directory(folder() / "ordner");
    std::vector<std::string> three_hundred;
    for (int number = 1; number <= 300; ++number)
        three_hundred.push_back(write(fmt::format("ordner/datei-{:03}.txt", number), "text\n"));
    three_hundred.insert(three_hundred.begin() + 150, write("ordner/zwei.yaml", imported_text));
    std::vector<std::string> folders;
    for (int number = 1; number <= 256; ++number) {
        folders.push_back((folder() / fmt::format("ordner-{:03}", number)).string());
        std::filesystem::create_directory(folders.back());
    }
    folders.push_back(zwei);
    // Names long enough to take several lines of a notice in a narrow
    // window, and one longer than the notice is wide.
    std::vector<std::string> long_names;
    for (int number = 1; number <= 4; ++number)
        long_names.push_back(fmt::format("quartalsbericht-{}-mit-allen-anhaengen-und-notizen.txt", number));
    std::string longest;
    while (longest.size() < 200) longest += "sehr-lang-";
    long_names.push_back(longest + ".txt");
    std::vector<std::string> long_named;
    for (const auto& name : long_names) long_named.push_back(write(name, "text\n"));
    std::vector<std::string> too_many;
    for (int number = 0; number <= 20000; ++number) too_many.push_back(fmt::format("https://x.invalid/{}", number));
    const auto folder_item = (folder() / "folder.yaml").string();
    std::filesystem::create_directory(folder_item);
    const auto fifo = (folder() / "fifo.yaml").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto dangling = (folder() / "kaputt.yaml").string();
    std::filesystem::create_symlink(folder() / "gone.yaml", dangling);

    for (const auto& language : picture_languages()) {
        SCOPED_TRACE("language " + language);
        auto texts = testing::PageTexts::of(language);
        ASSERT_TRUE(texts.has_value()) << texts.error();
        auto program = start_in(language);
        ASSERT_NE(program, nullptr);
        auto& wizard = *program->window;
        const Target next = button(texts->text("WizardFooter.Next"));
        const Target identity{"the module Identity", role_and_name(ATSPI_ROLE_CHECK_BOX, "Identity")};
        auto ticked = [](const AccessibleNode& node) { return node.object.has_state(ATSPI_STATE_CHECKED); };
        auto dropped = [&wizard](const std::vector<std::string>& items) {
            auto told = wizard.drop(items);
            return told ? *told : "no drag: " + told.error();
        };

        ASSERT_TRUE(wizard.heading(texts->text("WelcomeStep.Title")));

        // Not taken on Welcome, and the source is told so while it moves:
        // the page stays, and imports nothing.
        EXPECT_EQ(dropped({configuration}), "REFUSED");
        ASSERT_TRUE(wizard.heading(texts->text("WelcomeStep.Title")));
        ASSERT_TRUE(wizard.picture("window-" + language + "-1-welcome"));
        ASSERT_TRUE(wizard.set_checked(
            {"the terms", role_and_name_prefix(ATSPI_ROLE_CHECK_BOX, texts->start("WelcomeStep.TermsAccept"))}, true));
        ASSERT_TRUE(wizard.press(next));
        ASSERT_TRUE(wizard.heading(texts->text("ModulesStep.Title")));
        ASSERT_TRUE(wizard.wait_until(identity, "to be left unticked",
                                      [&](const AccessibleNode& node) { return !ticked(node); }));

        // What the page would hear nothing of is refused where it comes from.
        for (const auto& [what, item] : {std::pair{"a folder", folder_item}, std::pair{"a FIFO", fifo},
                                         std::pair{"a web address", std::string("https://example.invalid/a.yaml")}}) {
            EXPECT_EQ(dropped({item}), "REFUSED") << what;
        }

        // In a window made short (as wide as it opens, and narrow too): a
        // file refused as a chosen one is, under its name, then one imported,
        // with the notice whole in its room under the steps and in the
        // window. The success closes the refusal before it.
        // The notice fades within seconds: a busy machine may miss it, and
        // another drop shows it again.
        const Target refusal = notice(texts->text("Wizard.InvalidFilesError"));
        const Target imported = notice(texts->text("useWizardState.ImportSuccess"));
        for (const auto& [width, height] : {std::pair{1200, 430}, std::pair{800, 460}}) {
            const auto size = std::to_string(width) + "x" + std::to_string(height);
            SCOPED_TRACE("the window at " + size);
            ASSERT_EQ(wizard.ask_for_size(width, height), (std::pair{width, height}));
            EXPECT_EQ(dropped({notes}), "FAILED");
            ASSERT_TRUE(wizard.shows(refusal, 20s));
            ASSERT_TRUE(wizard.shows(notice("notes.txt")));
            std::expected<std::vector<testing::Box>, std::string> boxes = std::unexpected("no drop");
            for (int attempt = 0; attempt < 3 && !boxes; ++attempt) {
                EXPECT_EQ(dropped({configuration}), "DROPPED");
                boxes = wizard.boxes_of(imported, 2, 10s);
                if (boxes) {
                    ASSERT_TRUE(wizard.picture("window-" + language + "-2-apps-imported-" + size));
                }
            }
            ASSERT_TRUE(boxes.has_value()) << boxes.error();
            const auto& notice_box = (*boxes)[1];
            const auto& room = (*boxes)[2];
            EXPECT_TRUE(room.holds(notice_box))
                << "the notice (" << notice_box << ") is cut by its room (" << room << ")";
            EXPECT_TRUE(wizard.box().holds(notice_box))
                << "the notice (" << notice_box << ") lies outside the window (" << wizard.box() << ")";
            EXPECT_TRUE(wizard.gone(refusal, testing::heading(texts->text("ModulesStep.Title")), 5s));
        }
        ASSERT_TRUE(wizard.wait_until(identity, "to be ticked by the import", ticked));
        ASSERT_EQ(wizard.ask_for_size(1200, 650), (std::pair{1200, 650}));

        // Drops `items` until the import of zwei.yaml shows, and with it
        // what `beside` looks for, taking the picture `name` the moment the
        // import shows: the success fades within seconds, which a busy
        // machine may miss, and another drop shows it again.
        auto import_seen_with = [&](const std::vector<std::string>& items, const std::string& name,
                                    const std::function<bool()>& beside) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                EXPECT_EQ(dropped(items), "DROPPED");
                if (!wizard.boxes_of(notice("zwei.yaml"), 0, 20s)) continue;
                EXPECT_TRUE(wizard.picture("window-" + language + "-" + name));
                if (beside()) return true;
            }
            return false;
        };
        auto refused_with = [&](const std::string& name) {
            return [&wizard, &refusal, name] { return wizard.shows(notice(name), 1s) && wizard.shows(refusal, 1s); };
        };

        // A text file and a configuration dropped at once: the refusal of
        // the one stays beside, and after, the import of the other.
        EXPECT_TRUE(import_seen_with({eins, zwei}, "3-apps-two-files", refused_with("eins.txt")))
            << "the refusal of eins.txt and the import of zwei.yaml were not seen together";
        EXPECT_TRUE(wizard.gone(imported, refusal, 20s));
        EXPECT_TRUE(wizard.shows(notice("eins.txt"), 1s));

        // A configuration behind four other files: every other one is
        // refused by its name, and the configuration is imported.
        EXPECT_TRUE(import_seen_with(five, "3-apps-five-files", refused_with("d.txt")))
            << "the refusal of a.txt to d.txt and the import of zwei.yaml were not seen together";
        EXPECT_TRUE(wizard.shows(notice("a.txt"), 1s));
        EXPECT_TRUE(wizard.gone(imported, refusal, 20s));

        // A folder's 300 files with its configuration among them: the
        // configuration is imported; the reason for the refusal of the others
        // is in view at once, over four of their names and how many more.
        EXPECT_TRUE(import_seen_with(three_hundred, "5-apps-300-files", refused_with("datei-004.txt")))
            << "the refusal of the 300 files and the import of zwei.yaml were not seen together";
        EXPECT_FALSE(wizard.shows(notice("datei-005.txt"), 1s)) << "more than four names of the 300";
        {
            auto boxes = wizard.boxes_of(refusal, 2, 10s);
            ASSERT_TRUE(boxes.has_value()) << boxes.error();
            const auto& reason = (*boxes)[0];
            const auto& notice_box = (*boxes)[1];
            const auto& room = (*boxes)[2];
            EXPECT_TRUE(room.holds(reason))
                << "the reason (" << reason << ") is out of its notices' view (" << room << ")";
            EXPECT_LT(notice_box.height, 200) << "the notice of the 300 files is " << notice_box;
        }
        EXPECT_TRUE(wizard.gone(imported, refusal, 20s));

        // 256 folders and a configuration: the configuration is found behind
        // them and imported, and nothing is refused (folders are left out).
        EXPECT_TRUE(import_seen_with(folders, "6-apps-256-folders", [&] { return wizard.shows(imported, 1s); }))
            << "zwei.yaml behind 256 folders was not imported";
        EXPECT_FALSE(wizard.shows(refusal, 1s)) << "a refusal of folders, which are left out";

        // In a narrow window, names that take several lines of the notice
        // are each kept whole on one, and one longer than a line is cut
        // there, in the notice.
        ASSERT_EQ(wizard.ask_for_size(800, 460), (std::pair{800, 460}));
        EXPECT_EQ(dropped(long_named), "FAILED");
        {
            const Target names = notice(long_names[0]);
            auto lines = wizard.lines_of(names, 20s);
            ASSERT_TRUE(lines.has_value()) << lines.error();
            EXPECT_GT(lines->size(), 1U) << "the names fit on one line, which shows nothing of their breaking";
            for (const auto& name : long_names) {
                EXPECT_TRUE(std::ranges::any_of(
                    *lines, [&name](const std::string& line) { return line.find(name) != std::string::npos; }))
                    << name << " is broken across the lines:\n"
                    << ::testing::PrintToString(*lines);
            }
            auto boxes = wizard.boxes_of(names, 1, 10s);
            ASSERT_TRUE(boxes.has_value()) << boxes.error();
            EXPECT_TRUE(wizard.box().holds((*boxes)[1]))
                << "the notice (" << (*boxes)[1] << ") is wider than the window";
            ASSERT_TRUE(wizard.picture("window-" + language + "-8-apps-long-names-800x460"));
        }
        ASSERT_EQ(wizard.ask_for_size(1200, 650), (std::pair{1200, 650}));

        // More items than the window looks at are refused whole, in words.
        EXPECT_EQ(dropped(too_many), "FAILED");
        ASSERT_TRUE(wizard.shows(notice(texts->start("Wizard.TooManyDroppedItems")), 20s));
        ASSERT_TRUE(wizard.picture("window-" + language + "-7-apps-too-many-items"));

        // A drop that comes before the window has said it takes the drag
        // is refused where it comes from.
        auto hasty = wizard.drop_before_status({configuration});
        EXPECT_EQ(hasty ? *hasty : "no drag: " + hasty.error(), "FAILED");

        // Why a file could not be read is the page's to say, in its language.
        EXPECT_EQ(dropped({dangling}), "FAILED");
        ASSERT_TRUE(wizard.shows(notice(texts->text("useWizardState.ImportNotFound")), 20s));
        ASSERT_TRUE(wizard.shows(notice("kaputt.yaml")));
        ASSERT_TRUE(wizard.picture("window-" + language + "-4-apps-not-found"));
        // A file past the import limit is refused by its size, unread.
        EXPECT_EQ(dropped({large}), "FAILED");
        ASSERT_TRUE(wizard.shows(notice(texts->text("useWizardState.ImportTooLarge", {{"limit", "1 MiB"}})), 20s));

        // Once the operator has gone on, the window takes no file again.
        ASSERT_TRUE(wizard.press(next));
        ASSERT_TRUE(wizard.heading(texts->text("InfrastructureStep.Title")));
        EXPECT_EQ(dropped({configuration}), "REFUSED");

        wizard.close();
        const auto status = program->child.wait_exit(60s);
        ASSERT_TRUE(status.has_value()) << "the program did not end after its window was closed";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status;
    }
}

}  // namespace
}  // namespace installer_ui_lib

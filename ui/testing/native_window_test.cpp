// The real window under Xvfb, with files dragged onto it from another
// program's window as a file manager drags them (XDND): a configuration
// dropped on the Apps step is imported, also behind four other files, and
// other files are refused, as chosen ones would be, each notice naming its
// files; the drag's source is told the truth, so a drop the page would not
// take (on another step, or of a folder, a FIFO or a web address) is refused
// where it comes from; and in a window made short the notice that fades lies
// whole in its room. Its pictures are in English, or in each language that
// NATIVE_WINDOW_LANGUAGES names ("en,de,ar").

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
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
            EXPECT_EQ(dropped({notes}), "DROPPED");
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

        // A text file and a configuration dropped at once: the refusal of
        // the one stays beside, and after, the import of the other.
        bool both_seen = false;
        for (int attempt = 0; attempt < 3 && !both_seen; ++attempt) {
            EXPECT_EQ(dropped({eins, zwei}), "DROPPED");
            ASSERT_TRUE(wizard.shows(notice("eins.txt"), 20s));
            both_seen = static_cast<bool>(wizard.boxes_of(notice("zwei.yaml"), 0, 10s)) && wizard.shows(refusal, 1s);
            if (both_seen) {
                ASSERT_TRUE(wizard.picture("window-" + language + "-3-apps-two-files"));
            }
        }
        EXPECT_TRUE(both_seen) << "the refusal of eins.txt and the import of zwei.yaml were not seen together";
        EXPECT_TRUE(wizard.gone(imported, refusal, 20s));
        EXPECT_TRUE(wizard.shows(notice("eins.txt"), 1s));

        // A configuration behind four other files: every other one is
        // refused by its name, and the configuration is imported.
        bool five_seen = false;
        for (int attempt = 0; attempt < 3 && !five_seen; ++attempt) {
            EXPECT_EQ(dropped(five), "DROPPED");
            ASSERT_TRUE(wizard.shows(notice("d.txt"), 20s));
            // The success fades within seconds: its picture is taken the
            // moment it shows.
            if (wizard.boxes_of(notice("zwei.yaml"), 0, 10s)) {
                ASSERT_TRUE(wizard.picture("window-" + language + "-3-apps-five-files"));
                five_seen = wizard.shows(notice("a.txt"), 1s) && wizard.shows(refusal, 1s);
            }
        }
        EXPECT_TRUE(five_seen) << "the refusal of a.txt to d.txt and the import of zwei.yaml were not seen together";
        EXPECT_TRUE(wizard.gone(imported, refusal, 20s));

        // A drop that comes before the window has said it takes the drag
        // is refused where it comes from.
        auto hasty = wizard.drop_before_status({configuration});
        EXPECT_EQ(hasty ? *hasty : "no drag: " + hasty.error(), "FAILED");

        // Why a file could not be read is the page's to say, in its language.
        EXPECT_EQ(dropped({dangling}), "DROPPED");
        ASSERT_TRUE(wizard.shows(notice(texts->text("useWizardState.ImportNotFound")), 20s));
        ASSERT_TRUE(wizard.shows(notice("kaputt.yaml")));
        ASSERT_TRUE(wizard.picture("window-" + language + "-4-apps-not-found"));
        // A file past the import limit is refused by its size, unread.
        EXPECT_EQ(dropped({large}), "DROPPED");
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

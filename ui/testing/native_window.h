#pragma once
// The shipped program's real window under Xvfb, worked as an operator works
// it: a display and a session bus of the test's own, the program started
// there, and what its window shows found through the accessibility tree that
// GTK and the web view publish (AT-SPI). Controls get the focus there and
// real key presses (XTest); files arrive as a file manager drags them (XDND,
// through the xdnd_source program). Nothing in the program is there for the
// tests. Pictures of the window are kept for a person to look at
// (SCREENSHOT_DIR, or test-results/screenshots in the build tree).

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "commons/base/files.h"
#include "ui/testing/accessible_tree.h"
// Xlib's macros (Status, None, Bool) clash with names above: it comes last.
#include <X11/Xlib.h>

#include "ui/testing/x11_keyboard.h"

namespace installer_ui_lib::testing {

// A child of the test, ended (and reaped) when its owner goes unless it has
// been waited for.
class Child {
public:
    explicit Child(pid_t pid = -1) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), ended_(other.ended_) {}
    Child& operator=(Child&&) = delete;
    ~Child();
    pid_t pid() const { return pid_; }
    // The exit status once it has exited by itself within `limit`.
    std::optional<int> wait_exit(std::chrono::seconds limit);
    bool running();
    // How it ended, once running() has seen it end: a crash and an exit of
    // its own call for different searches.
    std::string how_it_ended() const;

private:
    pid_t pid_;
    std::optional<int> ended_;
};

// The current environment with `overrides` and without `removed`, for a
// child.
class Environment {
public:
    Environment(const std::map<std::string, std::string>& overrides, const std::vector<std::string>& removed);
    char* const* envp() const { return pointers_.data(); }

private:
    std::vector<std::string> variables_;
    std::vector<char*> pointers_;
};

// What the operator reaches for: a node of the window's tree, inside a
// region (a card) when the same name occurs twice.
struct Target {
    std::string what;
    AccessibleSnapshot::Match match;
    std::optional<AccessibleSnapshot::Match> within = std::nullopt;
};

Target button(const std::string& name);
Target field(const std::string& label);
Target field_in(const std::string& card, const std::string& label);
// A notice, by its words: what the notice holds is its message (whose
// holder is the notice, whose holder is the notices' room).
Target notice(const std::string& words);
// A page's heading (level 1), by its words.
Target heading(const std::string& words);

// The wizard's window as its operator sees and works it.
class WizardWindow {
public:
    // How long a control is waited for unless a step says otherwise.
    static constexpr std::chrono::seconds control_wait{30};

    WizardWindow(Child& program, std::filesystem::path log, Display* display, Window window,
                 std::filesystem::path pictures);

    // Waits until the target shows and `holds` is true of it.
    ::testing::AssertionResult wait_until(const Target& target, const std::string& condition,
                                          const std::function<bool(const AccessibleNode&)>& holds,
                                          std::chrono::seconds limit = control_wait);
    ::testing::AssertionResult shows(const Target& target, std::chrono::seconds limit = control_wait);
    // Waits until the target no longer shows, while `still_shown` does.
    ::testing::AssertionResult gone(const Target& target, const Target& still_shown, std::chrono::seconds limit);
    ::testing::AssertionResult heading(const std::string& words, std::chrono::seconds limit = std::chrono::seconds(60));
    ::testing::AssertionResult focus(const Target& target);
    ::testing::AssertionResult set_checked(const Target& target, bool checked);
    ::testing::AssertionResult fill(const Target& target, const std::string& value);
    ::testing::AssertionResult press(const Target& target);
    // Every check box whose name matches, ticked.
    ::testing::AssertionResult tick_all(const std::regex& names);
    // Where the target lies on the screen, and the `holders` around it,
    // innermost first, read the moment it shows (a notice that fades is
    // there for seconds only).
    std::expected<std::vector<Box>, std::string> boxes_of(const Target& target, std::size_t holders,
                                                          std::chrono::seconds limit);
    // The target's text as the window lays it out, a line an entry, read
    // the moment it shows.
    std::expected<std::vector<std::string>, std::string> lines_of(const Target& target, std::chrono::seconds limit);
    // The window's own place on the screen.
    Box box() const;

    // A picture of the window as it is now, kept as native-<name>.png.
    ::testing::AssertionResult picture(const std::string& name);

    // Drags `items` (files, or addresses as a browser's links) from another
    // program's window onto the middle of this one and lets go, and answers
    // what the window told the drag (xdnd_source): "DROPPED" when it took
    // them, "REFUSED" when it never offered to, "FAILED" when it offered
    // and then failed the drop.
    std::expected<std::string, std::string> drop(const std::vector<std::string>& items);
    // The same from a hasty source, which drops before it has heard whether
    // the window takes the drag: "DROPPED" when the window took the drop
    // all the same, "FAILED" when it refused it.
    std::expected<std::string, std::string> drop_before_status(const std::vector<std::string>& items);

    std::pair<int, int> size() const;
    // Asks for a size as a window manager would, and answers the size the
    // window keeps once it settles, with the page laid out anew.
    std::pair<int, int> ask_for_size(int width, int height);

    // Asks the window to close, as its close button does.
    void close();

private:
    std::expected<std::string, std::string> drag_from_source(std::vector<std::string> arguments,
                                                             const std::vector<std::string>& items);
    // Waits until `holds` is true of the window's tree; `held`, when given,
    // takes the tree it was true of.
    ::testing::AssertionResult wait_for(const std::string& what,
                                        const std::function<bool(const AccessibleSnapshot&)>& holds,
                                        std::chrono::seconds limit, AccessibleSnapshot* held = nullptr);
    ::testing::AssertionResult wait_until(const Target& target, const std::string& condition,
                                          const std::function<bool(const AccessibleNode&)>& holds,
                                          std::chrono::seconds limit, AccessibleSnapshot* held);
    // Gives the focus to a target that `shown` (a tree just read) shows.
    ::testing::AssertionResult focus_shown(const Target& target, AccessibleSnapshot shown);
    std::optional<std::size_t> locate(const AccessibleSnapshot& snapshot, const Target& target) const;

    Child& program_;
    std::filesystem::path log_;
    Display* display_;
    Window window_;
    X11Keyboard keyboard_;
    std::filesystem::path pictures_;
};

// The shipped program on the test's display, and its window.
struct RunningProgram {
    RunningProgram(Child started, std::filesystem::path output) : child(std::move(started)), log(std::move(output)) {}
    Child child;
    std::filesystem::path log;
    std::unique_ptr<Display, int (*)(Display*)> display{nullptr, XCloseDisplay};
    std::optional<WizardWindow> window;
};

// Each test gets a display (Xvfb, 1280×800) and a session bus of its own,
// with the accessibility bus the bus starts for the program; the variables
// that name them are set for the test's length.
class NativeWindowTest : public ::testing::Test {
protected:
    NativeWindowTest();
    ~NativeWindowTest() override;
    void SetUp() override;
    void TearDown() override;

    // The program, started as scripts/run starts it with `environment`,
    // once its window shows.
    std::expected<std::unique_ptr<RunningProgram>, std::string> start_program(const Environment& environment);

    // The test's own folder, removed after it.
    const std::filesystem::path& folder() const { return work_->path(); }

private:
    struct Session;
    std::optional<installer_commons::base::TempDir> work_;
    std::unique_ptr<Session> session_;
};

// The page's texts in one of its languages, read from its translation files:
// `text` with the values put in, `start` up to the first value.
class PageTexts {
public:
    static std::expected<PageTexts, std::string> of(const std::string& language);
    std::string text(const std::string& key, const std::map<std::string, std::string>& values = {}) const;
    std::string start(const std::string& key) const;
    const std::string& language() const { return language_; }

private:
    std::string language_;
    std::map<std::string, std::string> texts_;
};

}  // namespace installer_ui_lib::testing

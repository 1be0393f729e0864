/*
 * Drives the real program through its window, as an operator would, on a private X display and
 * session bus. Set-up starts Xvfb, then the bus, then the accessibility connection, and puts their
 * addresses into the process environment, where the program finds them. Steps on the window read
 * the page as an accessibility tree, pick a control with a Target, focus it and send keys, then
 * usually wait until a fresh tree shows the effect. Waits report the program's output if it ends
 * early, or the tree last seen if time runs out.
 */
#include "ui/testing/native_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "commons/base/process.h"
#include "tests/support/requirements.h"
#include "tests/support/scoped_env.h"
#include "tests/support/spawned_process.h"
#include "tests/support/test_files.h"
// Xlib's macros (Status, None, Bool) clash with names above: it comes last.
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include "ui/testing/window_picture.h"
#include "ui/testing/x11_windows.h"

// The children's environment is taken from here, so a variable set in this process before a spawn
// reaches the child.
extern char** environ;

namespace installer_ui_lib::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The program's window is looked up by this title; with another title the start would time out.
constexpr const char* program_window_title = "Vantorel Installer";
// Started by the session bus when the program first asks for the
// accessibility bus.
const std::filesystem::path bus_launcher = "/usr/libexec/at-spi-bus-launcher";

// A child that reports one line as it starts on a descriptor it is handed
// (Xvfb its display number, dbus-daemon its address): the child and that
// line, or why it did not start.
struct ReportingChild {
    Child child;
    std::string line;
};

// The child writes its line into a pipe, and the line's arrival is the sign that it is up. Xvfb
// writing "99" and a newline gives the line "99". The arguments come from a function because the
// descriptor's number is known only once the pipe exists.
std::expected<ReportingChild, std::string> start_reporting(
    const std::function<std::vector<std::string>(int descriptor)>& arguments, char* const* envp,
    const std::filesystem::path& log, std::chrono::seconds limit) {
    int ends[2];
    // Both ends close on exec, so the child inherits just the duplicate made below.
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("no pipe");
    // The child's copy of the writing end, kept open across its exec.
    const int inherited = ::fcntl(ends[1], F_DUPFD, 3);
    ::close(ends[1]);
    auto args = arguments(inherited);
    // Our copy of the writing end is closed right after the spawn. While it stayed open, a child
    // that died would never show as end of file, and the read would wait out the whole limit.
    auto pid = installer_tests::spawn_logged(args, envp, log);
    ::close(inherited);
    if (!pid) {
        ::close(ends[0]);
        return std::unexpected(args[0] + " could not be started");
    }
    // Owned from here on, so the failure return below also stops the process.
    Child child(*pid);
    std::string line;
    const auto deadline = Clock::now() + limit;
    // Both print a short line; one past this is not theirs.
    constexpr std::size_t longest_line = 4096;
    while (line.find('\n') == std::string::npos && line.size() < longest_line) {
        // Worked out anew for each read, so the limit covers the whole line and not each piece of
        // it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{.fd = ends[0], .events = POLLIN, .revents = 0};
        // Time used up, a poll that timed out and a poll that failed all leave the loop; whether a
        // newline has arrived decides the outcome.
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
        char buffer[256];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        // Zero means the child has closed its end, usually by exiting, so no line can follow.
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (line.find('\n') == std::string::npos)
        return std::unexpected(args[0] + " did not start: " + installer_tests::read_file(log));
    // Cuts the newline and whatever was read after it.
    line.erase(line.find('\n'));
    return ReportingChild{std::move(child), std::move(line)};
}

// For waits where being found in the tree is the whole condition.
bool shown_at_all(const AccessibleNode&) { return true; }

// An empty SCREENSHOT_DIR counts as unset, and the folder fixed at build time is used.
std::filesystem::path pictures_folder() {
    const char* chosen = std::getenv("SCREENSHOT_DIR");
    std::filesystem::path folder = chosen != nullptr && *chosen != '\0' ? chosen : INSTALLER_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    return folder;
}

}  // namespace

// The number is cleared once the process has been reaped, because the system may by then have
// given it to another process.
Child::~Child() {
    if (pid_ > 0) installer_tests::stop_process(pid_);
}

// Returns the raw wait status, to be read with WIFEXITED and its relatives, not an exit code.
// Nothing is returned when the limit passes or when the process was reaped earlier.
std::optional<int> Child::wait_exit(std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    while (pid_ > 0 && Clock::now() < deadline) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return status;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

// Asking also reaps: a process found ended has its status stored for how_it_ended, and later calls
// answer false without asking the system again.
bool Child::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    ended_ = status;
    return false;
}

// A status of signal 11 reads "it was ended by signal 11 (SEGV)"; an exit with code 1 reads "it
// exited with status 1".
std::string Child::how_it_ended() const {
    if (!ended_) return "it has not been seen to end";
    if (WIFSIGNALED(*ended_))
        return "it was ended by signal " + std::to_string(WTERMSIG(*ended_)) + " (" +
               ::sigabbrev_np(WTERMSIG(*ended_)) + ")";
    return "it exited with status " + std::to_string(WEXITSTATUS(*ended_));
}

// Copies this process's variables as they are now, so later changes do not reach it. A name that
// is both overridden and removed ends up set, since the overrides are added afterwards.
Environment::Environment(const std::map<std::string, std::string>& overrides, const std::vector<std::string>& removed) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string item(*entry);
        const std::string name = item.substr(0, item.find('='));
        if (overrides.contains(name) || std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
        variables_.push_back(item);
    }
    for (const auto& [name, value] : overrides) variables_.push_back(name + "=" + value);
    // Pointers are taken once the last string is in. Adding strings can move the earlier ones, and
    // a short string keeps its characters inside itself, so a pointer taken sooner could dangle.
    for (auto& variable : variables_) pointers_.push_back(variable.data());
    // The exec family finds the end of the list by this null.
    pointers_.push_back(nullptr);
}

Target button(const std::string& name) {
    return {"the button '" + name + "'", role_and_name(ATSPI_ROLE_PUSH_BUTTON, name)};
}

Target field(const std::string& label) { return {"the field '" + label + "'", text_field(label)}; }

// The card's landmark limits the search, for labels that occur in more than one card.
Target field_in(const std::string& card, const std::string& label) {
    return {"the field '" + label + "' of '" + card + "'", text_field(label), role_and_name(ATSPI_ROLE_LANDMARK, card)};
}

// Matches when the paragraph's text contains the words, so a part of the notice is enough. The
// words are captured by value because the target outlives this call.
Target notice(const std::string& words) {
    // A notice's words are in its paragraph; the web view names the notice
    // itself by nothing.
    return {"the notice '" + words + "'", [words](const AccessibleNode& node) {
                if (node.role != ATSPI_ROLE_PARAGRAPH) return false;
                auto text = node.object.text();
                return text && text->find(words) != std::string::npos;
            }};
}

WizardWindow::WizardWindow(Child& program, std::filesystem::path log, Display* display, Window window,
                           std::filesystem::path pictures)
    : program_(program),
      log_(std::move(log)),
      display_(display),
      window_(window),
      keyboard_(display, window),
      pictures_(std::move(pictures)) {}

::testing::AssertionResult WizardWindow::wait_for(const std::string& what,
                                                  const std::function<bool(const AccessibleSnapshot&)>& holds,
                                                  std::chrono::seconds limit, AccessibleSnapshot* held) {
    // The start is kept beside the deadline because the pace of looking depends on the time
    // already spent.
    const auto started = Clock::now();
    const auto deadline = started + limit;
    AccessibleSnapshot snapshot;
    while (true) {
        // Asked before the tree is read, so a program that has ended is reported at once with its
        // output, not as a timeout.
        if (!program_.running())
            return ::testing::AssertionFailure() << "the program ended while waiting for " << what << " ("
                                                 << program_.how_it_ended() << "); its output:\n"
                                                 << installer_tests::read_file(log_);
        snapshot = AccessibleSnapshot::of_process(program_.pid());
        if (holds(snapshot)) {
            // The caller's snapshot is filled on success alone; after a failure it is as it was.
            if (held != nullptr) *held = std::move(snapshot);
            return ::testing::AssertionSuccess();
        }
        // Tested after the look, so even a limit of zero looks once, and the message describes the
        // tree that was just judged.
        if (Clock::now() > deadline) break;
        // Each look walks the whole tree through the page's process, up to a
        // second of it on a loaded machine. A wait of a minute or more is for a
        // step the operator waits on (the node check, the installation),
        // whose heading or progress bar stays once shown: past its first
        // seconds it looks once a second and leaves the page's process to
        // the work being waited on. Shorter waits are for notices that fade
        // within seconds, and keep looking four times a second.
        const bool long_wait = limit >= 60s && Clock::now() - started > 5s;
        std::this_thread::sleep_for(long_wait ? 1s : 250ms);
    }
    return ::testing::AssertionFailure() << "timed out waiting for " << what << "; the window shows:\n"
                                         << snapshot.describe();
}

::testing::AssertionResult WizardWindow::wait_until(const Target& target, const std::string& condition,
                                                    const std::function<bool(const AccessibleNode&)>& holds,
                                                    std::chrono::seconds limit) {
    return wait_until(target, condition, holds, limit, nullptr);
}

::testing::AssertionResult WizardWindow::wait_until(const Target& target, const std::string& condition,
                                                    const std::function<bool(const AccessibleNode&)>& holds,
                                                    std::chrono::seconds limit, AccessibleSnapshot* held) {
    // A target that is not in the tree counts as not meeting the condition, so the wait goes on
    // until it appears and meets it.
    return wait_for(
        target.what + " " + condition,
        [&](const AccessibleSnapshot& snapshot) {
            // Located afresh in each snapshot, since an index belongs to the tree it was found in.
            auto found = locate(snapshot, target);
            return found && holds(snapshot[*found]);
        },
        limit, held);
}

::testing::AssertionResult WizardWindow::shows(const Target& target, std::chrono::seconds limit) {
    return wait_until(target, "to show", shown_at_all, limit);
}

::testing::AssertionResult WizardWindow::gone(const Target& target, const Target& still_shown,
                                              std::chrono::seconds limit) {
    // A tree read while the page re-renders can hold nothing at all: only
    // one that still shows the other target tells.
    return wait_for(
        target.what + " to go while " + still_shown.what + " shows",
        [&](const AccessibleSnapshot& snapshot) { return locate(snapshot, still_shown) && !locate(snapshot, target); },
        limit);
}

// Finds the words anywhere in the name of a level 1 heading; headings of other levels do not
// match.
Target heading(const std::string& words) {
    return {"the heading '" + words + "'", [words](const AccessibleNode& node) {
                return node.role == ATSPI_ROLE_HEADING && node.name.find(words) != std::string::npos &&
                       node.object.attribute("level") == "1";
            }};
}

::testing::AssertionResult WizardWindow::heading(const std::string& words, std::chrono::seconds limit) {
    // Spelled out in full because the member of the same name hides the free function.
    return shows(installer_ui_lib::testing::heading(words), limit);
}

// The tree a wait has just read serves the step that follows it: a walk of
// the tree costs the page's process more than anything the step does.
::testing::AssertionResult WizardWindow::focus(const Target& target) {
    AccessibleSnapshot shown;
    if (auto showing = wait_until(target, "to show", shown_at_all, control_wait, &shown); !showing) return showing;
    return focus_shown(target, std::move(shown));
}

::testing::AssertionResult WizardWindow::focus_shown(const Target& target, AccessibleSnapshot shown) {
    // A page busy re-rendering can refuse the request or lose the node
    // between the look and the grab: ask again, on a tree read afresh, until
    // the limit.
    AccessibleSnapshot snapshot = std::move(shown);
    for (const auto deadline = Clock::now() + 60s;;) {
        // The first round uses the tree handed in, and later rounds use the one read at the end of
        // the loop.
        if (auto found = locate(snapshot, target); found && snapshot[*found].object.grab_focus()) break;
        if (Clock::now() > deadline)
            return ::testing::AssertionFailure() << target.what << " did not take the focus; the window shows:\n"
                                                 << snapshot.describe();
        std::this_thread::sleep_for(250ms);
        snapshot = AccessibleSnapshot::of_process(program_.pid());
    }
    // An accepted request does not yet mean the focus has moved. Keys go to whatever holds it, so
    // callers must not type before this wait succeeds.
    return wait_until(target, "to hold the focus",
                      [](const AccessibleNode& node) { return node.object.has_state(ATSPI_STATE_FOCUSED); });
}

::testing::AssertionResult WizardWindow::set_checked(const Target& target, bool checked) {
    AccessibleSnapshot snapshot;
    if (auto shown = wait_until(target, "to show", shown_at_all, control_wait, &snapshot); !shown) return shown;
    // Used both to see whether there is anything to do and to confirm the result.
    auto is_set = [checked](const AccessibleNode& node) {
        return node.object.has_state(ATSPI_STATE_CHECKED) == checked;
    };
    // Space toggles the box, so pressing it on one that is already right would undo the state
    // asked for.
    if (auto found = locate(snapshot, target); found && is_set(snapshot[*found])) return ::testing::AssertionSuccess();
    // The snapshot is given away here; nothing below may read it.
    if (auto focused = focus_shown(target, std::move(snapshot)); !focused) return focused;
    keyboard_.press(XK_space);
    return wait_until(target, checked ? "to be ticked" : "to be cleared", is_set);
}

::testing::AssertionResult WizardWindow::fill(const Target& target, const std::string& value) {
    if (auto focused = focus(target); !focused) return focused;
    // Whatever the field held is selected first, so the typing replaces it.
    keyboard_.press(XK_a, true);
    // The value goes in as key presses, so it is limited to characters the keyboard map holds.
    if (!keyboard_.type(value))
        return ::testing::AssertionFailure() << "'" << value << "' has a character the keyboard map lacks";
    // The page handles the keys in its own time, so success means the value has arrived, not that
    // it was sent. A six-letter password is accepted once the field counts six characters; other
    // fields must hold exactly the value.
    return wait_until(target, "to hold '" + value + "'", [&value](const AccessibleNode& node) {
        // A password field shows (and tells) only as many dots; the values
        // typed here are ASCII, a character a byte.
        if (node.role == ATSPI_ROLE_PASSWORD_TEXT)
            return node.object.character_count() == static_cast<int>(value.size());
        return node.object.text() == value;
    });
}

::testing::AssertionResult WizardWindow::press(const Target& target) {
    AccessibleSnapshot snapshot;
    // A button can be in the tree while still disabled, and Return would then do nothing. Waiting
    // for the enabled state covers both showing and being usable.
    if (auto enabled = wait_until(
            target, "to be enabled",
            [](const AccessibleNode& node) { return node.object.has_state(ATSPI_STATE_ENABLED); }, control_wait,
            &snapshot);
        !enabled)
        return enabled;
    if (auto focused = focus_shown(target, std::move(snapshot)); !focused) return focused;
    keyboard_.press(XK_Return);
    // Success means the key was sent. The caller waits for whatever the press should bring about.
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult WizardWindow::tick_all(const std::regex& names) {
    // Reads the tree once and does not wait, so the boxes must already be showing.
    auto snapshot = AccessibleSnapshot::of_process(program_.pid());
    // Names are gathered before the first box is ticked: a tick can make the page render anew, and
    // indexes from this snapshot would no longer fit.
    std::vector<std::string> found;
    for (auto index : snapshot.find_all([&names](const AccessibleNode& node) {
             return node.role == ATSPI_ROLE_CHECK_BOX && std::regex_match(node.name, names);
         }))
        found.push_back(snapshot[index].name);
    // A pattern that matches nothing is a failure, so a misspelt one cannot pass as done. The
    // expression has to match a box's whole name.
    if (found.empty()) return ::testing::AssertionFailure() << "no such check box in:\n" << snapshot.describe();
    for (const auto& name : found)
        if (auto ticked =
                set_checked({"the check box '" + name + "'", role_and_name(ATSPI_ROLE_CHECK_BOX, name)}, true);
            !ticked)
            return ticked;
    return ::testing::AssertionSuccess();
}

// Returns the target's box first and then those of its ancestors, going outwards. With holders at
// 2 the result is three boxes: the target, its parent and its grandparent.
std::expected<std::vector<Box>, std::string> WizardWindow::boxes_of(const Target& target, std::size_t holders,
                                                                    std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    AccessibleSnapshot snapshot;
    while (Clock::now() < deadline) {
        snapshot = AccessibleSnapshot::of_process(program_.pid());
        std::vector<Box> boxes;
        // Climbs until enough boxes are gathered or the root has been passed.
        for (auto at = locate(snapshot, target); at && boxes.size() <= holders; at = snapshot[*at].parent) {
            auto box = snapshot[*at].object.extents();
            // One box that cannot be read spoils the round; the list stays too short, and a fresh
            // tree is tried.
            if (!box) break;
            boxes.push_back(*box);
        }
        // A shorter list is never returned, so callers may index up to holders.
        if (boxes.size() == holders + 1) return boxes;
        std::this_thread::sleep_for(100ms);
    }
    return std::unexpected("timed out waiting for " + target.what + "; the window shows:\n" + snapshot.describe());
}

std::expected<std::vector<std::string>, std::string> WizardWindow::lines_of(const Target& target,
                                                                            std::chrono::seconds limit) {
    // Declared outside the condition so that the lines from the look that succeeded are still
    // there after the wait.
    std::optional<std::vector<std::string>> lines;
    auto laid_out = wait_for(
        target.what + " laid out in lines",
        [&](const AccessibleSnapshot& shown) {
            const auto at = locate(shown, target);
            // Set on every look, so a target that has vanished clears lines found earlier.
            lines = at ? shown[*at].object.lines() : std::nullopt;
            return lines.has_value();
        },
        limit);
    if (!laid_out) return std::unexpected(laid_out.message());
    return std::move(*lines);
}

// Gives the window's place on the screen, the same coordinates a drag needs.
Box WizardWindow::box() const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window_, &attributes);
    int x = 0, y = 0;
    Window child;
    // The position among the attributes counts from the parent window, so the window's own corner
    // is translated to the root instead.
    XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
    return {x, y, attributes.width, attributes.height};
}

::testing::AssertionResult WizardWindow::picture(const std::string& name) {
    // What was just waited for is in the tree; give the view a moment to
    // paint it, and on a loaded machine more than a moment.
    const auto path = pictures_ / ("native-" + name + ".png");
    // Counts the different colours in the latest picture; it is needed after the loop to tell a
    // painted view from one that stayed blank.
    std::optional<std::size_t> colours;
    for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
        std::this_thread::sleep_for(700ms);
        colours = save_window_png(display_, window_, path);
        // A picture that cannot be taken ends the step at once, while a blank one is tried again
        // until the deadline.
        if (!colours) return ::testing::AssertionFailure() << "no picture of the window for " << path;
        // Rendered text is anti-aliased into many shades; an empty view is
        // one colour.
        if (*colours >= 16) break;
    }
    if (!colours || *colours < 16) return ::testing::AssertionFailure() << path << " is blank";
    std::printf("picture: %s\n", path.c_str());
    return ::testing::AssertionSuccess();
}

// Gives the verdict word of the drag source, as does the variant below, which differs in one
// option.
std::expected<std::string, std::string> WizardWindow::drop(const std::vector<std::string>& items) {
    return drag_from_source({}, items);
}

std::expected<std::string, std::string> WizardWindow::drop_before_status(const std::vector<std::string>& items) {
    return drag_from_source({"--at-once"}, items);
}

// A separate process plays the source of the drag, and its log carries the result back. Its
// arguments are the options first, then the drop point, then the items.
std::expected<std::string, std::string> WizardWindow::drag_from_source(std::vector<std::string> arguments,
                                                                       const std::vector<std::string>& items) {
    const Box window = box();
    // The middle of the window in screen coordinates: a window at 100,50 of 800 by 600 gives
    // 500,350.
    const int x = window.x + window.width / 2, y = window.y + window.height / 2;
    const auto log = log_.parent_path() / "xdnd_source.log";
    // Drags share this log name, so an old verdict is cleared away before the new one is read.
    std::filesystem::remove(log);
    arguments.insert(arguments.begin(), INSTALLER_XDND_SOURCE);
    arguments.insert(arguments.end(), {std::to_string(x), std::to_string(y)});
    arguments.insert(arguments.end(), items.begin(), items.end());
    auto started = installer_tests::spawn_logged(arguments, environ, log);
    if (!started) return std::unexpected("xdnd_source could not be started");
    Child source(*started);
    // A source still running after the limit gives no status, and is stopped when this function
    // returns.
    auto status = source.wait_exit(60s);
    auto said = installer_tests::read_file(log);
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
        return std::unexpected("the drag could not be made: " + said);
    // The word must stand alone on the first line. A refused or failed drop is a value for the
    // test to judge; the error is kept for a drag that could not be made or gave no verdict.
    for (const char* told : {"DROPPED", "REFUSED", "FAILED"})
        if (said.starts_with(std::string(told) + "\n")) return told;
    return std::unexpected("xdnd_source said: " + said);
}

std::pair<int, int> WizardWindow::size() const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window_, &attributes);
    return {attributes.width, attributes.height};
}

// Returns the size the window settled at, which can differ from the one asked for, for example
// when the window has a minimum.
std::pair<int, int> WizardWindow::ask_for_size(int width, int height) {
    XResizeWindow(display_, window_, static_cast<unsigned>(width), static_cast<unsigned>(height));
    // Waits until the server has handled the request, so the first reading does not come before
    // it.
    XSync(display_, False);
    // Settled once it has kept one size for a while.
    auto seen = size();
    // A change restarts the quiet second: one seen at 0.3 s lets the loop end at about 1.3 s. The
    // deadline of 10 s does not move, so a window that keeps changing cannot hold the test.
    for (auto steady_since = Clock::now(), deadline = steady_since + 10s;
         Clock::now() - steady_since < 1s && Clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        if (auto now = size(); now != seen) {
            seen = now;
            steady_since = Clock::now();
        }
    }
    // The view lays the page out anew after the window's new size reached
    // it; nothing in the tree says when.
    std::this_thread::sleep_for(1s);
    return seen;
}

// Sends the message a window manager sends for the close button, so the program goes through its
// own closing. It does not wait for the program to end.
void WizardWindow::close() {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window_;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    // Format 32 means the data is read as longs, which is how the protocol atom and the time are
    // stored below.
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window_, False, NoEventMask, &event);
    // The event may otherwise stay in Xlib's buffer, as nothing here waits for a reply.
    XFlush(display_);
}

// When the target names a surrounding element that is not showing, nothing is found. Searching the
// whole tree instead could pick the same label in another card.
std::optional<std::size_t> WizardWindow::locate(const AccessibleSnapshot& snapshot, const Target& target) const {
    std::optional<std::size_t> scope;
    if (target.within) {
        scope = snapshot.find(*target.within);
        if (!scope) return std::nullopt;
    }
    return snapshot.find(target.match, scope);
}

// Members are destroyed in reverse order, and the order here relies on that: the accessibility
// connection goes first, then the bus it talks to, and the display server last.
struct NativeWindowTest::Session {
    ReportingChild display_server;
    installer_tests::ScopedEnv display_variable;
    // GTK can prefer Wayland, and the window would then not appear on the display the test
    // watches.
    installer_tests::ScopedEnv no_wayland{"WAYLAND_DISPLAY", nullptr};
    // Filled in after construction, because the bus must be started when DISPLAY is already set.
    std::optional<ReportingChild> session_bus;
    std::optional<installer_tests::ScopedEnv> bus_variable;
    std::optional<AccessibilityConnection> accessibility;

    // The number is read from the member, as the parameter has been moved from by then. This works
    // because display_server is declared before display_variable. The line "99" becomes ":99".
    explicit Session(ReportingChild display)
        : display_server(std::move(display)), display_variable("DISPLAY", (":" + display_server.line).c_str()) {}
};

// The order matters: the display comes before the bus, whose services need it, and the bus before
// the accessibility connection, which is found through it.
void NativeWindowTest::SetUp() {
    INSTALLER_REQUIRE_PROGRAM("Xvfb");
    INSTALLER_REQUIRE_PROGRAM("dbus-daemon");
    INSTALLER_REQUIRE(std::filesystem::exists(bus_launcher),
                      installer_tests::missing_program_message("at-spi-bus-launcher"));
    auto work = installer_commons::base::TempDir::create("native-window-");
    ASSERT_TRUE(work.has_value()) << work.error().chained_text();
    work_.emplace(std::move(*work));

    // A display of our own, on a number Xvfb picks, taking local clients only.
    const auto xvfb_path = installer_commons::base::find_program("Xvfb").value();
    // As Xvfb picks a free number itself, tests running side by side do not compete for one.
    auto display_server = start_reporting(
        [&](int descriptor) {
            return std::vector<std::string>{xvfb_path.string(), "-displayfd", std::to_string(descriptor),
                                            "-screen",          "0",          "1280x800x24",
                                            "-nolisten",        "tcp"};
        },
        environ, folder() / "xvfb.log", 30s);
    INSTALLER_REQUIRE(display_server.has_value(), display_server.error());
    // Creating the session sets DISPLAY in this process, and the environment passed to the bus
    // below then carries it.
    session_ = std::make_unique<Session>(std::move(*display_server));

    // A session bus of our own; the services it starts (the accessibility
    // bus) see the display above.
    const auto bus_path = installer_commons::base::find_program("dbus-daemon").value();
    // Without --nofork the daemon could go on in another process, and stopping the child started
    // here would not end it.
    auto session_bus = start_reporting(
        [&](int descriptor) {
            return std::vector<std::string>{bus_path.string(), "--session", "--nofork",
                                            "--print-address=" + std::to_string(descriptor)};
        },
        environ, folder() / "dbus.log", 30s);
    INSTALLER_REQUIRE(session_bus.has_value(), session_bus.error());
    session_->session_bus.emplace(std::move(*session_bus));
    // Set before the connection is made and before a program starts, since both find the bus by
    // this variable.
    session_->bus_variable.emplace("DBUS_SESSION_BUS_ADDRESS", session_->session_bus->line.c_str());
    session_->accessibility.emplace();
    ASSERT_TRUE(session_->accessibility->connected())
        << "no accessibility bus: " << installer_tests::read_file(folder() / "dbus.log");
}

NativeWindowTest::NativeWindowTest() = default;
// Defined here, where Session is a complete type, because destroying the pointer to it needs that.
NativeWindowTest::~NativeWindowTest() = default;

// Ends the servers and the connection here. A program held in the test's body has been destroyed
// before this runs, so it does not lose its display while working.
void NativeWindowTest::TearDown() { session_.reset(); }

// The environment must be built after set-up has run: it is a copy, and one made earlier would
// lack this test's display and bus.
std::expected<std::unique_ptr<RunningProgram>, std::string> NativeWindowTest::start_program(
    const Environment& environment) {
    const auto log = folder() / "program.log";
    auto spawned = installer_tests::spawn_logged({INSTALLER_PROGRAM, "--ignore-update"}, environment.envp(), log);
    if (!spawned) return std::unexpected("the program could not be started");
    // Owned at once, so the failures below stop the program as they return.
    auto program = std::make_unique<RunningProgram>(Child(*spawned), log);
    // A null name means the display in DISPLAY, which the session has set to its own Xvfb.
    program->display.reset(XOpenDisplay(nullptr));
    if (!program->display) return std::unexpected("no connection to the test's display");
    Display* display = program->display.get();
    std::optional<Window> window;
    // The window appears some time after the process starts, so it is looked for ten times a
    // second for up to a minute.
    for (auto deadline = Clock::now() + 60s; !window && Clock::now() < deadline; std::this_thread::sleep_for(100ms))
        window = find_window(display, DefaultRootWindow(display), program_window_title);
    if (!window)
        return std::unexpected("the window did not show; the program's output:\n" +
                               installer_tests::read_file(program->log));
    // Comes last because it is given the child and the display held in the same object. That
    // object lives on the heap, so returning the pointer moves neither.
    program->window.emplace(program->child, program->log, display, *window, pictures_folder());
    return program;
}

// Merges the language's files into one table, so keys need to be unique across them: directory
// order is not fixed, and a repeated key keeps the text read last.
std::expected<PageTexts, std::string> PageTexts::of(const std::string& language) {
    PageTexts texts;
    texts.language_ = language;
    const auto folder =
        std::filesystem::path(INSTALLER_SOURCE_DIR) / "frontend/src/locales" / language / "translations";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        // Parsing without exceptions gives a discarded value for malformed text. That is no object
        // either, so one check covers both cases.
        auto parsed = nlohmann::json::parse(installer_tests::read_file(entry.path()), nullptr, false);
        if (!parsed.is_object()) return std::unexpected(entry.path().string() + " is not a JSON object");
        // Takes top-level strings; other values are passed over.
        for (const auto& [key, value] : parsed.items())
            if (value.is_string()) texts.texts_[key] = value.get<std::string>();
    }
    // A folder that cannot be opened gives an error and no entries, so the loop is skipped and the
    // failure is reported here.
    if (error || texts.texts_.empty()) return std::unexpected("no texts for the language " + language);
    return texts;
}

// Fills the slots as the page does: "Node {{n}}" with n set to 3 becomes "Node 3". A slot without
// a value stays as written.
std::string PageTexts::text(const std::string& key, const std::map<std::string, std::string>& values) const {
    auto found = texts_.find(key);
    // An unknown key gives a text that names it, so the wait that looks for it fails with the key
    // in its message.
    if (found == texts_.end()) return "(no text " + key + " in " + language_ + ")";
    std::string text = found->second;
    for (const auto& [name, value] : values) {
        const std::string slot = "{{" + name + "}}";
        // The search goes on behind the inserted value, so a value that itself contains the slot
        // is not filled again and the loop ends.
        for (auto at = text.find(slot); at != std::string::npos; at = text.find(slot, at + value.size()))
            text.replace(at, slot.size(), value);
    }
    return text;
}

// For texts whose values the test cannot know: "Step {{n}} of 3" gives "Step ", to be matched as a
// part. A text without slots comes back whole.
std::string PageTexts::start(const std::string& key) const {
    auto whole = text(key);
    return whole.substr(0, whole.find("{{"));
}

}  // namespace installer_ui_lib::testing

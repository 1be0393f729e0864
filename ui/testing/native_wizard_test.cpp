// The whole wizard in the real window, Welcome to "Installation complete",
// under Xvfb: the shipped program runs with an install world's environment
// (three control-plane nodes and two workers over SSH, the stand-in tools,
// cluster and catalog) and a real SMTP server on loopback, and the test works
// it as an operator with a keyboard would. It finds what the window shows
// through the accessibility tree that GTK and the web view publish (AT-SPI,
// on a session bus of its own), gives each control the focus there, and
// types, ticks and presses with real key events (XTest). Nothing in the
// program is there for the test. A picture of every step is kept for a
// person to look at (SCREENSHOT_DIR, or test-results/screenshots in the
// build tree).

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "commons/base/files.h"
#include "commons/base/process.h"
#include "tests/support/install_world.h"
#include "tests/support/requirements.h"
#include "tests/support/scoped_env.h"
#include "tests/support/smtp_server_fixture.h"
#include "tests/support/spawned_process.h"
#include "tests/support/test_files.h"
#include "ui/testing/accessible_tree.h"
// Xlib's macros (Status, None, Bool) clash with names above: it comes last.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include "ui/testing/window_picture.h"
#include "ui/testing/x11_keyboard.h"
#include "ui/testing/x11_windows.h"

extern char** environ;

namespace installer_ui_lib {
namespace {

using installer_tests::InstallWorld;
using namespace std::chrono_literals;
using testing::AccessibleNode;
using testing::AccessibleSnapshot;
using testing::role_and_name;
using testing::role_and_name_prefix;
using testing::text_field;
using Clock = std::chrono::steady_clock;

constexpr const char* window_title = "Vantorel Installer";
// Started by the session bus when the program first asks for the
// accessibility bus.
const std::filesystem::path bus_launcher = "/usr/libexec/at-spi-bus-launcher";

// A child of the test, ended (and reaped) when its owner goes unless it has
// been waited for.
class Child {
public:
    explicit Child(pid_t pid = -1) : pid_(pid) {}
    Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    Child& operator=(Child&&) = delete;
    ~Child() {
        if (pid_ > 0) installer_tests::stop_process(pid_);
    }
    pid_t pid() const { return pid_; }
    // The exit status once it has exited by itself within `limit`.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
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
    bool running() {
        if (pid_ <= 0) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
        pid_ = -1;
        ended_ = status;
        return false;
    }
    // How it ended, once running() has seen it end: a crash and an exit of
    // its own call for different searches.
    std::string how_it_ended() const {
        if (!ended_) return "it has not been seen to end";
        if (WIFSIGNALED(*ended_))
            return "it was ended by signal " + std::to_string(WTERMSIG(*ended_)) + " (" +
                   ::sigabbrev_np(WTERMSIG(*ended_)) + ")";
        return "it exited with status " + std::to_string(WEXITSTATUS(*ended_));
    }

private:
    pid_t pid_;
    std::optional<int> ended_;
};

// A child that reports one line as it starts on a descriptor it is handed
// (Xvfb its display number, dbus-daemon its address): the child and that
// line, or why it did not start.
struct ReportingChild {
    Child child;
    std::string line;
};

std::expected<ReportingChild, std::string> start_reporting(
    const std::function<std::vector<std::string>(int descriptor)>& arguments, char* const* envp,
    const std::filesystem::path& log, std::chrono::seconds limit) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected("no pipe");
    // The child's copy of the writing end, kept open across its exec.
    const int inherited = ::fcntl(ends[1], F_DUPFD, 3);
    ::close(ends[1]);
    auto args = arguments(inherited);
    auto pid = installer_tests::spawn_logged(args, envp, log);
    ::close(inherited);
    if (!pid) {
        ::close(ends[0]);
        return std::unexpected(args[0] + " could not be started");
    }
    Child child(*pid);
    std::string line;
    const auto deadline = Clock::now() + limit;
    // Both print a short line; one past this is not theirs.
    constexpr std::size_t longest_line = 4096;
    while (line.find('\n') == std::string::npos && line.size() < longest_line) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd ready{.fd = ends[0], .events = POLLIN, .revents = 0};
        if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) <= 0) break;
        char buffer[256];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got <= 0) break;
        line.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    if (line.find('\n') == std::string::npos)
        return std::unexpected(args[0] + " did not start: " + installer_tests::read_file(log));
    line.erase(line.find('\n'));
    return ReportingChild{std::move(child), std::move(line)};
}

// The current environment with `overrides` and without `removed`, for a
// child.
class Environment {
public:
    Environment(const std::map<std::string, std::string>& overrides, const std::vector<std::string>& removed) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string item(*entry);
            const std::string name = item.substr(0, item.find('='));
            if (overrides.contains(name) || std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
            variables_.push_back(item);
        }
        for (const auto& [name, value] : overrides) variables_.push_back(name + "=" + value);
        for (auto& variable : variables_) pointers_.push_back(variable.data());
        pointers_.push_back(nullptr);
    }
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

Target button(const std::string& name) {
    return {"the button '" + name + "'", role_and_name(ATSPI_ROLE_PUSH_BUTTON, name)};
}

Target field(const std::string& label) { return {"the field '" + label + "'", text_field(label)}; }

Target field_in(const std::string& card, const std::string& label) {
    return {"the field '" + label + "' of '" + card + "'", text_field(label), role_and_name(ATSPI_ROLE_LANDMARK, card)};
}

// The wizard's window as its operator sees and works it.
class WizardWindow {
public:
    WizardWindow(Child& program, const std::filesystem::path& log, Display* display, Window window,
                 std::filesystem::path pictures)
        : program_(program),
          log_(log),
          display_(display),
          window_(window),
          keyboard_(display, window),
          pictures_(std::move(pictures)) {}

    // Waits until the target shows and `holds` is true of it.
    ::testing::AssertionResult wait_until(const Target& target, const std::string& condition,
                                          const std::function<bool(const AccessibleNode&)>& holds,
                                          std::chrono::seconds limit = 30s) {
        const auto deadline = Clock::now() + limit;
        AccessibleSnapshot snapshot;
        while (true) {
            if (!program_.running())
                return ::testing::AssertionFailure()
                       << "the program ended while waiting for " << target.what << " " << condition << " ("
                       << program_.how_it_ended() << "); its output:\n"
                       << installer_tests::read_file(log_);
            snapshot = AccessibleSnapshot::of_process(program_.pid());
            if (auto found = locate(snapshot, target); found && holds(snapshot[*found]))
                return ::testing::AssertionSuccess();
            if (Clock::now() > deadline) break;
            std::this_thread::sleep_for(250ms);
        }
        return ::testing::AssertionFailure()
               << "timed out waiting for " << target.what << " " << condition << "; the window shows:\n"
               << snapshot.describe();
    }

    ::testing::AssertionResult shows(const Target& target, std::chrono::seconds limit = 30s) {
        return wait_until(
            target, "to show", [](const AccessibleNode&) { return true; }, limit);
    }

    ::testing::AssertionResult heading(const std::string& words, std::chrono::seconds limit = 60s) {
        const Target target{"the heading '" + words + "'", [words](const AccessibleNode& node) {
                                return node.role == ATSPI_ROLE_HEADING && node.name.find(words) != std::string::npos &&
                                       node.object.attribute("level") == "1";
                            }};
        return shows(target, limit);
    }

    ::testing::AssertionResult focus(const Target& target, std::chrono::seconds limit = 60s) {
        if (auto shown = shows(target); !shown) return shown;
        // A page busy re-rendering can refuse the request or lose the node
        // between the look and the grab: ask again until the limit.
        for (const auto deadline = Clock::now() + limit;; std::this_thread::sleep_for(250ms)) {
            auto snapshot = AccessibleSnapshot::of_process(program_.pid());
            if (auto found = locate(snapshot, target); found && snapshot[*found].object.grab_focus()) break;
            if (Clock::now() > deadline)
                return ::testing::AssertionFailure() << target.what << " did not take the focus; the window shows:\n"
                                                     << snapshot.describe();
        }
        return wait_until(target, "to hold the focus",
                          [](const AccessibleNode& node) { return node.object.has_state(ATSPI_STATE_FOCUSED); });
    }

    ::testing::AssertionResult set_checked(const Target& target, bool checked) {
        if (auto shown = shows(target); !shown) return shown;
        auto is_set = [checked](const AccessibleNode& node) {
            return node.object.has_state(ATSPI_STATE_CHECKED) == checked;
        };
        auto snapshot = AccessibleSnapshot::of_process(program_.pid());
        if (auto found = locate(snapshot, target); found && is_set(snapshot[*found]))
            return ::testing::AssertionSuccess();
        if (auto focused = focus(target); !focused) return focused;
        keyboard_.press(XK_space);
        return wait_until(target, checked ? "to be ticked" : "to be cleared", is_set);
    }

    ::testing::AssertionResult fill(const Target& target, const std::string& value) {
        if (auto focused = focus(target); !focused) return focused;
        // Whatever the field held is selected first, so the typing replaces it.
        keyboard_.press(XK_a, true);
        if (!keyboard_.type(value))
            return ::testing::AssertionFailure() << "'" << value << "' has a character the keyboard map lacks";
        return wait_until(target, "to hold '" + value + "'", [&value](const AccessibleNode& node) {
            // A password field shows (and tells) only as many dots; the
            // values typed here are ASCII, a character a byte.
            if (node.role == ATSPI_ROLE_PASSWORD_TEXT)
                return node.object.character_count() == static_cast<int>(value.size());
            return node.object.text() == value;
        });
    }

    ::testing::AssertionResult press(const Target& target) {
        if (auto enabled =
                wait_until(target, "to be enabled",
                           [](const AccessibleNode& node) { return node.object.has_state(ATSPI_STATE_ENABLED); });
            !enabled)
            return enabled;
        if (auto focused = focus(target); !focused) return focused;
        keyboard_.press(XK_Return);
        return ::testing::AssertionSuccess();
    }

    // Every check box whose name matches, ticked.
    ::testing::AssertionResult tick_all(const std::regex& names) {
        auto snapshot = AccessibleSnapshot::of_process(program_.pid());
        std::vector<std::string> found;
        for (auto index : snapshot.find_all([&names](const AccessibleNode& node) {
                 return node.role == ATSPI_ROLE_CHECK_BOX && std::regex_match(node.name, names);
             }))
            found.push_back(snapshot[index].name);
        if (found.empty()) return ::testing::AssertionFailure() << "no such check box in:\n" << snapshot.describe();
        for (const auto& name : found)
            if (auto ticked =
                    set_checked({"the check box '" + name + "'", role_and_name(ATSPI_ROLE_CHECK_BOX, name)}, true);
                !ticked)
                return ticked;
        return ::testing::AssertionSuccess();
    }

    // A picture of the window as it is now, kept as
    // native-wizard-<name>.png.
    ::testing::AssertionResult picture(const std::string& name) {
        // What was just waited for is in the tree; give the view a moment to
        // paint it, and on a loaded machine more than a moment.
        const auto path = pictures_ / ("native-wizard-" + name + ".png");
        std::optional<std::size_t> colours;
        for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
            std::this_thread::sleep_for(700ms);
            colours = testing::save_window_png(display_, window_, path);
            if (!colours) return ::testing::AssertionFailure() << "no picture of the window for " << path;
            // Rendered text is anti-aliased into many shades; an empty view is
            // one colour.
            if (*colours >= 16) break;
        }
        if (!colours || *colours < 16) return ::testing::AssertionFailure() << path << " is blank";
        std::printf("picture: %s\n", path.c_str());
        return ::testing::AssertionSuccess();
    }

    // Asks the window to close, as its close button does.
    void close() {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window_;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window_, False, NoEventMask, &event);
        XFlush(display_);
    }

private:
    static std::optional<std::size_t> locate(const AccessibleSnapshot& snapshot, const Target& target) {
        std::optional<std::size_t> scope;
        if (target.within) {
            scope = snapshot.find(*target.within);
            if (!scope) return std::nullopt;
        }
        return snapshot.find(target.match, scope);
    }

    Child& program_;
    std::filesystem::path log_;
    Display* display_;
    Window window_;
    testing::X11Keyboard keyboard_;
    std::filesystem::path pictures_;
};

std::filesystem::path pictures_folder() {
    const char* chosen = std::getenv("SCREENSHOT_DIR");
    std::filesystem::path folder = chosen != nullptr && *chosen != '\0' ? chosen : INSTALLER_SCREENSHOT_DIR;
    std::filesystem::create_directories(folder);
    return folder;
}

TEST(NativeWizard, AnOperatorWalksFromWelcomeToInstallationComplete) {
    INSTALLER_REQUIRE_PROGRAM("Xvfb");
    INSTALLER_REQUIRE_PROGRAM("dbus-daemon");
    INSTALLER_REQUIRE(std::filesystem::exists(bus_launcher),
                      installer_tests::missing_program_message("at-spi-bus-launcher"));
    auto work = installer_commons::base::TempDir::create("native-wizard-");
    ASSERT_TRUE(work.has_value()) << work.error().chained_text();
    const auto folder = work->path();

    // A display of our own, on a number Xvfb picks, taking local clients only.
    const auto xvfb_path = installer_commons::base::find_program("Xvfb").value();
    auto display_server = start_reporting(
        [&](int descriptor) {
            return std::vector<std::string>{xvfb_path.string(), "-displayfd", std::to_string(descriptor),
                                            "-screen",          "0",          "1280x800x24",
                                            "-nolisten",        "tcp"};
        },
        environ, folder / "xvfb.log", 30s);
    INSTALLER_REQUIRE(display_server.has_value(), display_server.error());
    installer_tests::ScopedEnv display_variable("DISPLAY", (":" + display_server->line).c_str());
    installer_tests::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);

    // A session bus of our own; the services it starts (the accessibility
    // bus) see the display above.
    const auto bus_path = installer_commons::base::find_program("dbus-daemon").value();
    auto session_bus = start_reporting(
        [&](int descriptor) {
            return std::vector<std::string>{bus_path.string(), "--session", "--nofork",
                                            "--print-address=" + std::to_string(descriptor)};
        },
        environ, folder / "dbus.log", 30s);
    INSTALLER_REQUIRE(session_bus.has_value(), session_bus.error());
    installer_tests::ScopedEnv bus_variable("DBUS_SESSION_BUS_ADDRESS", session_bus->line.c_str());
    testing::AccessibilityConnection accessibility;
    ASSERT_TRUE(accessibility.connected())
        << "no accessibility bus: " << installer_tests::read_file(folder / "dbus.log");

    auto started_world = InstallWorld::start(2, {.control_plane = 3, .workers = 2});
    ASSERT_TRUE(started_world.has_value()) << started_world.error().chained_text();
    auto& world = **started_world;
    auto smtp = installer_tests::SmtpServerFixture::start({});
    ASSERT_TRUE(smtp.has_value()) << smtp.error().chained_text();

    // The installer as scripts/run starts it, with the world's environment:
    // its tools first on PATH, its catalog, home and state folder.
    auto overrides = world.environment();
    // The wizard's texts below are its English ones.
    overrides["LANGUAGE"] = "en";
    overrides["LC_ALL"] = "C.UTF-8";
    auto removed = InstallWorld::removed_environment();
    // GTK would then publish no accessibility tree.
    removed.push_back("NO_AT_BRIDGE");
    const Environment environment(overrides, removed);
    const auto program_log = folder / "program.log";
    auto spawned =
        installer_tests::spawn_logged({INSTALLER_PROGRAM, "--ignore-update"}, environment.envp(), program_log);
    ASSERT_TRUE(spawned.has_value()) << "the program could not be started";
    Child program(*spawned);

    std::unique_ptr<Display, int (*)(Display*)> display_connection(XOpenDisplay(nullptr), XCloseDisplay);
    Display* display = display_connection.get();
    ASSERT_NE(display, nullptr);
    std::optional<Window> window;
    for (auto deadline = Clock::now() + 60s; !window && Clock::now() < deadline; std::this_thread::sleep_for(100ms))
        window = testing::find_window(display, DefaultRootWindow(display), window_title);
    ASSERT_TRUE(window.has_value()) << "the window did not show; the program's output:\n"
                                    << installer_tests::read_file(program_log);
    WizardWindow wizard(program, program_log, display, *window, pictures_folder());
    const Target next = button("Next");

    // Welcome: the terms accepted, telemetry left off (the shipped program
    // would post to its built-in address).
    ASSERT_TRUE(wizard.heading("Welcome to the Vantorel Installer"));
    ASSERT_TRUE(wizard.set_checked({"the terms", role_and_name_prefix(ATSPI_ROLE_CHECK_BOX, "I accept the")}, true));
    ASSERT_TRUE(wizard.set_checked({"the telemetry opt-in", role_and_name_prefix(ATSPI_ROLE_CHECK_BOX, "Help improve")},
                                   false));
    // Named by its own words, not by the opt-in's sentence around it.
    ASSERT_TRUE(wizard.shows(button("Learn more")));
    ASSERT_TRUE(wizard.picture("1-welcome"));
    ASSERT_TRUE(wizard.press(next));

    // Apps: every module of the world's catalog.
    ASSERT_TRUE(wizard.heading("Select Apps"));
    ASSERT_TRUE(wizard.tick_all(std::regex("Module \\d+")));
    ASSERT_TRUE(wizard.picture("2-apps"));
    ASSERT_TRUE(wizard.press(next));

    // Infrastructure: the world's machines, reached over SSH with its key.
    ASSERT_TRUE(wizard.heading("Infrastructure"));
    ASSERT_TRUE(wizard.fill(field("SSH user"), world.node(0).user()));
    ASSERT_TRUE(wizard.fill(field("Private key path"), world.private_key().string()));
    ASSERT_TRUE(wizard.fill(field("SSH port"), std::to_string(world.node(0).port())));
    ASSERT_TRUE(wizard.picture("3-infrastructure-credentials"));
    const std::vector<std::pair<std::string, std::vector<std::size_t>>> groups = {
        {"Control Plane Virtual Machines", {0, 1, 2}}, {"Worker Virtual Machines", {3, 4}}};
    for (const auto& [card, nodes] : groups) {
        for (std::size_t row = 0; row < nodes.size(); ++row) {
            const Target address = field_in(card, "Address " + std::to_string(row + 1));
            if (!wizard.shows(address, 2s)) {
                const Target add{"the button 'Add VM' of '" + card + "'",
                                 role_and_name(ATSPI_ROLE_PUSH_BUTTON, "Add VM"),
                                 role_and_name(ATSPI_ROLE_LANDMARK, card)};
                ASSERT_TRUE(wizard.press(add));
            }
            ASSERT_TRUE(wizard.fill(address, world.node(nodes[row]).address()));
        }
    }
    ASSERT_TRUE(wizard.picture("3-infrastructure-machines"));
    ASSERT_TRUE(wizard.press(next));

    // Configuration: a DNS-01 certificate (no check against the outside)
    // and the SMTP server on loopback, which the step's check reaches.
    ASSERT_TRUE(wizard.heading("Configuration", 120s));
    ASSERT_TRUE(wizard.set_checked(
        {"the DNS method", role_and_name_prefix(ATSPI_ROLE_RADIO_BUTTON, "Automatic with DNS provider")}, true));
    using Answers = std::vector<std::pair<std::string, std::string>>;
    const Answers certificate = {
        {"Deployment domain", "platform.example.test"},
        {"Email for certificate notices", "certs@example.test"},
        {"API token", "cf-token"},
    };
    for (const auto& [label, value] : certificate) ASSERT_TRUE(wizard.fill(field(label), value));
    ASSERT_TRUE(wizard.picture("4-configuration-certificate"));
    const Answers mail_and_admin = {
        {"SMTP host", "localhost"},
        {"Port", std::to_string(smtp->port())},
        {"From email address", "noreply@example.test"},
        {"First name", "Ada"},
        {"Last name", "Admin"},
        {"Email", "ada@example.test"},
        {"Username", "admin"},
    };
    for (const auto& [label, value] : mail_and_admin) ASSERT_TRUE(wizard.fill(field(label), value));
    ASSERT_TRUE(wizard.picture("4-configuration-mail-and-admin"));
    ASSERT_TRUE(wizard.press(next));

    // Review, then the installation. The playbook is held while the run's
    // progress is pictured, then lets it go on.
    ASSERT_TRUE(wizard.heading("Review & Install", 120s));
    ASSERT_TRUE(wizard.picture("5-review"));
    world.hold_playbook(true);
    ASSERT_TRUE(wizard.press(button("Install")));
    const Target progress{"the installation's progress bar",
                          [](const AccessibleNode& node) { return node.role == ATSPI_ROLE_PROGRESS_BAR; }};
    ASSERT_TRUE(wizard.shows(progress, 60s));
    for (auto deadline = Clock::now() + 120s;
         !world.playbook_started() && Clock::now() < deadline && program.running();)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(world.playbook_started()) << "the installation never reached the cluster's playbook ("
                                          << program.how_it_ended() << "); the program's output:\n"
                                          << installer_tests::read_file(program_log);
    ASSERT_TRUE(wizard.picture("6-installing"));
    world.hold_playbook(false);

    ASSERT_TRUE(wizard.heading("Installation complete", 300s));
    ASSERT_TRUE(wizard.shows({"the platform's address", role_and_name(ATSPI_ROLE_LINK, "platform.example.test")}));
    ASSERT_TRUE(wizard.picture("7-installation-complete"));
    // The run went through the world: its cluster's kubeconfig is merged
    // into the operator's, after one playbook run.
    EXPECT_EQ(world.playbook_runs(), 1);
    EXPECT_TRUE(std::filesystem::exists(world.home() / ".kube" / "config"));

    wizard.close();
    const auto status = program.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << "the program did not end after its window was closed";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "exit status " << *status;
}

}  // namespace
}  // namespace installer_ui_lib

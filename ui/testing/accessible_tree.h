#pragma once
// What a program's window shows, read the way a screen reader reads it:
// through the accessibility bus (AT-SPI, libatspi). Tests of the real window
// find what the operator sees by its role and name, move the keyboard focus
// to it and read its state and text, with no hook in the program: GTK and
// the web view publish the tree themselves.

#include <atspi/atspi.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace installer_ui_lib::testing {

// The connection to the accessibility bus of the session bus that
// DBUS_SESSION_BUS_ADDRESS names, while it lives; one at a time. It ends
// before that bus does: a test's bus goes with the test.
class AccessibilityConnection {
public:
    AccessibilityConnection();
    ~AccessibilityConnection();
    AccessibilityConnection(const AccessibilityConnection&) = delete;
    AccessibilityConnection& operator=(const AccessibilityConnection&) = delete;

    bool connected() const { return connected_; }

private:
    bool connected_ = false;
};

// A rectangle of the screen, in pixels.
struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int right() const { return x + width; }
    int bottom() const { return y + height; }
    bool holds(const Box& other) const {
        return other.x >= x && other.y >= y && other.right() <= right() && other.bottom() <= bottom();
    }
};
std::ostream& operator<<(std::ostream& out, const Box& box);

// One reference to an accessible object; move-only.
class AccessibleRef {
public:
    AccessibleRef() = default;
    // Takes over `object`'s reference.
    explicit AccessibleRef(AtspiAccessible* object) : object_(object) {}
    AccessibleRef(AccessibleRef&& other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    AccessibleRef& operator=(AccessibleRef&& other) noexcept;
    AccessibleRef(const AccessibleRef&) = delete;
    AccessibleRef& operator=(const AccessibleRef&) = delete;
    ~AccessibleRef();

    AtspiAccessible* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

    bool has_state(AtspiStateType state) const;
    // Asks the object for the keyboard focus; the web view also scrolls it
    // into sight.
    bool grab_focus() const;
    // Its text (a field's value, a heading's words); none without the text
    // interface.
    std::optional<std::string> text() const;
    // Its text as laid out, one entry a line on the screen; none without
    // the text interface.
    std::optional<std::vector<std::string>> lines() const;
    // How many characters it holds: all that a password field tells.
    std::optional<int> character_count() const;
    // Where it lies on the screen, all of it, the part that its scrolled
    // container hides too.
    std::optional<Box> extents() const;
    // One of its object attributes ("level" of a heading).
    std::optional<std::string> attribute(const std::string& name) const;

private:
    AtspiAccessible* object_ = nullptr;
};

struct AccessibleNode {
    AccessibleRef object;
    AtspiRole role = ATSPI_ROLE_INVALID;
    std::string name;
    // Index of the parent in the snapshot; none for the application.
    std::optional<std::size_t> parent;
    int depth = 0;
};

// The tree of one application as it was at one moment, in document order.
// Objects come and go while it is read (the page re-renders): one that
// vanished mid-read is left out with what was below it.
class AccessibleSnapshot {
public:
    using Match = std::function<bool(const AccessibleNode&)>;

    // The application whose process is `pid`; empty while it has not
    // published its tree.
    static AccessibleSnapshot of_process(pid_t pid);

    const std::vector<AccessibleNode>& nodes() const { return nodes_; }
    const AccessibleNode& operator[](std::size_t index) const { return nodes_.at(index); }
    bool empty() const { return nodes_.empty(); }

    // The first node that matches, below `scope` when given.
    std::optional<std::size_t> find(const Match& match, std::optional<std::size_t> scope = std::nullopt) const;
    std::vector<std::size_t> find_all(const Match& match) const;
    bool is_inside(std::size_t node, std::size_t scope) const;

    // The tree as text, one "role 'name'" a line, indented by depth: what a
    // failing test shows of the window.
    std::string describe() const;

private:
    std::vector<AccessibleNode> nodes_;
};

// Matches by role and exact name.
AccessibleSnapshot::Match role_and_name(AtspiRole role, std::string name);
// Matches by role and the start of the name (a check box's name is its whole
// label).
AccessibleSnapshot::Match role_and_name_prefix(AtspiRole role, std::string prefix);
// An input the operator types into (text, password, number), named by its
// label.
AccessibleSnapshot::Match text_field(std::string label);

}  // namespace installer_ui_lib::testing

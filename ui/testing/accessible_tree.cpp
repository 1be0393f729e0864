/*
 * Reads another program's accessibility tree into a flat list and answers questions about it.
 * AccessibilityConnection must be up first; of_process then picks the application by process id
 * and walks it depth first, so a parent stands before its children and a subtree is one unbroken
 * run, which find relies on. The nodes keep counted references to the live objects, so role, name
 * and position in the tree are as read, while state, text and extents are asked of the program at
 * the time of the call. Failed calls become an empty optional, false or a missing node rather than
 * an exception.
 */
#include "ui/testing/accessible_tree.h"

#include <dbus/dbus.h>

#include <sstream>
#include <utility>

namespace installer_ui_lib::testing {
namespace {

// The wizard's tree holds a few hundred objects; these bounds only stop a
// runaway walk (a cycle, a tree that keeps growing) from hanging the test.
constexpr std::size_t max_nodes = 20000;
// The application is depth 0 and the test is "greater than", so depth 64 is still recorded and 65
// is dropped.
constexpr int max_depth = 64;

// Frees the error of a call that failed; true when there was one.
bool failed(GError*& error) {
    // Resetting to null matters as much as freeing: GLib expects a null error before the next
    // call, and callers here reuse one variable for several calls.
    if (error == nullptr) return false;
    g_error_free(error);
    error = nullptr;
    return true;
}

// Takes ownership of a GLib string and frees it; null becomes the empty string, so callers check
// the error separately to tell failure from empty text.
std::string take_text(gchar* text) {
    if (text == nullptr) return {};
    std::string copy(text);
    g_free(text);
    return copy;
}

// Owns `object`'s reference from the moment of the call: it is released on the early exits or
// handed to the new node. What fails decides how much is lost: without a role the node and its
// subtree are left out, without a name it stays with an empty one, without a child count it stays
// as a leaf.
void add_below(std::vector<AccessibleNode>& nodes, AtspiAccessible* object, std::optional<std::size_t> parent,
               int depth) {
    if (nodes.size() >= max_nodes || depth > max_depth) {
        g_object_unref(object);
        return;
    }
    GError* error = nullptr;
    const AtspiRole role = atspi_accessible_get_role(object, &error);
    if (failed(error)) {
        g_object_unref(object);
        return;
    }
    std::string name = take_text(atspi_accessible_get_name(object, &error));
    if (failed(error)) name.clear();
    // The position is kept rather than a pointer to the node, since the recursion grows the vector
    // and may move its elements.
    const std::size_t index = nodes.size();
    nodes.push_back({AccessibleRef(object), role, std::move(name), parent, depth});
    // A list box's options (the language menu's fifty entries) are never
    // needed here, and reading them is most of a walk's time.
    if (role == ATSPI_ROLE_COMBO_BOX) return;
    const gint count = atspi_accessible_get_child_count(object, &error);
    if (failed(error)) return;
    for (gint child_index = 0; child_index < count; ++child_index) {
        // Children may vanish between the count and this call, so a failed index is skipped and
        // the later ones are still tried.
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object, child_index, &error);
        if (failed(error) || child == nullptr) continue;
        add_below(nodes, child, index, depth + 1);
    }
}

}  // namespace

AccessibleRef& AccessibleRef::operator=(AccessibleRef&& other) noexcept {
    // Without this test a self-move would release the reference and then keep the pointer to it.
    if (this != &other) {
        if (object_ != nullptr) g_object_unref(object_);
        object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
}

AccessibleRef::~AccessibleRef() {
    if (object_ != nullptr) g_object_unref(object_);
}

bool AccessibleRef::has_state(AtspiStateType state) const {
    if (object_ == nullptr) return false;
    // The set arrives with a reference of its own, released below after the lookup.
    AtspiStateSet* states = atspi_accessible_get_state_set(object_);
    if (states == nullptr) return false;
    const bool found = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return found;
}

bool AccessibleRef::grab_focus() const {
    if (object_ == nullptr) return false;
    AtspiComponent* component = atspi_accessible_get_component_iface(object_);
    if (component == nullptr) return false;
    GError* error = nullptr;
    const bool granted = atspi_component_grab_focus(component, &error);
    g_object_unref(component);
    // failed comes first so that an error is freed whatever `granted` says.
    return !failed(error) && granted;
}

std::optional<std::string> AccessibleRef::text() const {
    if (object_ == nullptr) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(object_);
    if (text == nullptr) return std::nullopt;
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    // Stays empty on failure, while an empty field gives an empty string; a test can tell the two
    // apart.
    std::optional<std::string> contents;
    if (!failed(error)) {
        contents = take_text(atspi_text_get_text(text, 0, count, &error));
        if (failed(error)) contents.reset();
    }
    g_object_unref(text);
    return contents;
}

std::optional<std::vector<std::string>> AccessibleRef::lines() const {
    if (object_ == nullptr) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(object_);
    if (text == nullptr) return std::nullopt;
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    std::optional<std::vector<std::string>> lines;
    // Text of zero characters gives an empty list, not an empty optional, because the loop is
    // never entered. A failure midway discards the lines read so far.
    if (!failed(error)) lines.emplace();
    for (gint offset = 0; lines && offset < count;) {
        AtspiTextRange* line = atspi_text_get_string_at_offset(text, offset, ATSPI_TEXT_GRANULARITY_LINE, &error);
        if (failed(error) || line == nullptr) {
            lines.reset();
            break;
        }
        lines->push_back(take_text(line->content));
        // A line that does not move on would be asked for again and again.
        const gint next = line->end_offset > offset ? line->end_offset : count;
        g_free(line);
        offset = next;
    }
    g_object_unref(text);
    return lines;
}

std::optional<int> AccessibleRef::character_count() const {
    if (object_ == nullptr) return std::nullopt;
    AtspiText* text = atspi_accessible_get_text_iface(object_);
    if (text == nullptr) return std::nullopt;
    GError* error = nullptr;
    const gint count = atspi_text_get_character_count(text, &error);
    g_object_unref(text);
    if (failed(error)) return std::nullopt;
    return count;
}

std::optional<Box> AccessibleRef::extents() const {
    if (object_ == nullptr) return std::nullopt;
    AtspiComponent* component = atspi_accessible_get_component_iface(object_);
    if (component == nullptr) return std::nullopt;
    GError* error = nullptr;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    g_object_unref(component);
    if (failed(error) || rect == nullptr) return std::nullopt;
    Box box{rect->x, rect->y, rect->width, rect->height};
    g_free(rect);
    return box;
}

std::optional<std::string> AccessibleRef::attribute(const std::string& name) const {
    if (object_ == nullptr) return std::nullopt;
    GError* error = nullptr;
    GHashTable* attributes = atspi_accessible_get_attributes(object_, &error);
    if (failed(error) || attributes == nullptr) return std::nullopt;
    std::optional<std::string> value;
    // The pointer found belongs to the table, so the text is copied into `value` before the table
    // is released.
    if (auto* found = static_cast<const gchar*>(g_hash_table_lookup(attributes, name.c_str()))) value = found;
    g_hash_table_unref(attributes);
    return value;
}

std::ostream& operator<<(std::ostream& out, const Box& box) {
    return out << box.width << "x" << box.height << " at " << box.x << "," << box.y;
}

AccessibilityConnection::AccessibilityConnection() {
    // atspi_init returns 0 only when this call did the initialising. Otherwise connected_ stays
    // false, and the destructor leaves atspi_exit alone.
    connected_ = atspi_init() == 0;
    if (!connected_) return;
    // The library gives a program 0.8 s to answer a call; a web view's
    // accessibility answers from its page process, which on a loaded
    // machine of two cores takes longer, and a call given up is a step that
    // failed for nothing.
    atspi_set_timeout(15000, 60000);
    // libdbus ends a process whose shared session connection drops, and
    // the test's session bus stops before the test program does.
    if (DBusConnection* session = dbus_bus_get(DBUS_BUS_SESSION, nullptr)) {
        dbus_connection_set_exit_on_disconnect(session, FALSE);
        dbus_connection_unref(session);
    }
}

AccessibilityConnection::~AccessibilityConnection() {
    if (connected_) atspi_exit();
}

AccessibleSnapshot AccessibleSnapshot::of_process(pid_t pid) {
    AccessibleSnapshot snapshot;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (desktop == nullptr) return snapshot;
    GError* error = nullptr;
    const gint count = atspi_accessible_get_child_count(desktop, &error);
    // The first test of the condition covers the child count above; later errors are already
    // cleared inside the loop.
    for (gint index = 0; !failed(error) && index < count; ++index) {
        AtspiAccessible* application = atspi_accessible_get_child_at_index(desktop, index, &error);
        if (failed(error) || application == nullptr) continue;
        const guint application_pid = atspi_accessible_get_process_id(application, &error);
        if (failed(error) || application_pid != static_cast<guint>(pid)) {
            g_object_unref(application);
            continue;
        }
        // libatspi keeps names and states it has read; the page changes them
        // without telling it every time, so each snapshot reads afresh.
        atspi_accessible_clear_cache(application);
        // The application's reference passes to add_below, so it is not released here, unlike for
        // the applications skipped above. The walk's first node is the application, with no
        // parent.
        add_below(snapshot.nodes_, application, std::nullopt, 0);
        break;
    }
    g_object_unref(desktop);
    return snapshot;
}

std::optional<std::size_t> AccessibleSnapshot::find(const Match& match, std::optional<std::size_t> scope) const {
    // The scope itself is not a candidate. In a list of application 0, window 1, button 2 in the
    // window and window 3, scope 1 tries node 2 and stops at 3, the first node outside.
    for (std::size_t index = scope ? *scope + 1 : 0; index < nodes_.size(); ++index) {
        if (scope && !is_inside(index, *scope)) break;
        if (match(nodes_[index])) return index;
    }
    return std::nullopt;
}

std::vector<std::size_t> AccessibleSnapshot::find_all(const Match& match) const {
    std::vector<std::size_t> found;
    for (std::size_t index = 0; index < nodes_.size(); ++index)
        if (match(nodes_[index])) found.push_back(index);
    return found;
}

bool AccessibleSnapshot::is_inside(std::size_t node, std::size_t scope) const {
    // Climbs the parent links up to the application. A node does not count as inside itself, and
    // an index beyond the list throws through at().
    for (auto parent = nodes_.at(node).parent; parent; parent = nodes_.at(*parent).parent)
        if (*parent == scope) return true;
    return false;
}

std::string AccessibleSnapshot::describe() const {
    std::ostringstream text;
    for (const auto& node : nodes_) {
        gchar* role = atspi_role_get_name(node.role);
        // Two spaces a level, so a node at depth 3 is indented by six.
        text << std::string(static_cast<std::size_t>(node.depth) * 2, ' ') << (role != nullptr ? role : "?") << " '"
             << node.name << "'\n";
        g_free(role);
    }
    return text.str();
}

AccessibleSnapshot::Match role_and_name(AtspiRole role, std::string name) {
    // The lambda owns its copy of the name, so the matcher can outlive the caller's string.
    return
        [role, name = std::move(name)](const AccessibleNode& node) { return node.role == role && node.name == name; };
}

AccessibleSnapshot::Match role_and_name_prefix(AtspiRole role, std::string prefix) {
    return [role, prefix = std::move(prefix)](const AccessibleNode& node) {
        return node.role == role && node.name.starts_with(prefix);
    };
}

AccessibleSnapshot::Match text_field(std::string label) {
    return [label = std::move(label)](const AccessibleNode& node) {
        // The name must equal the label exactly; a label or other element with the same name is
        // passed over because of its role.
        const bool typed_into = node.role == ATSPI_ROLE_ENTRY || node.role == ATSPI_ROLE_PASSWORD_TEXT ||
                                node.role == ATSPI_ROLE_SPIN_BUTTON;
        return typed_into && node.name == label;
    };
}

}  // namespace installer_ui_lib::testing

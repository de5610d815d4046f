/*
 * Reads another process's widgets over AT-SPI into flat lists of plain values, so callers hold no
 * accessibility objects. A lookup such as find() or menuEntries() takes a new snapshot(), which
 * first needs published() to have found the application by its process id. walk() then descends
 * from the application, and again from each popup menu in m_menus. That list is filled by
 * menuShown() through addMenu() and pruned by snapshot() once a menu is hidden. The tree owns one
 * reference to the application and to each listed menu.
 */
#include "TestSupport/Accessibility.h"

#include "TestSupport/TestSupport.h"

#include <atspi/atspi.h>

namespace testsupport {

namespace {

// Takes ownership of `text`: the AT-SPI getters used here return a newly allocated string, which
// is freed once copied. A null result, as after a failed call, becomes a null QString, and g_free
// accepts null.
QString takeString(gchar* text)
{
    const QString value = text ? QString::fromUtf8(text) : QString();
    g_free(text);
    return value;
}

QString labelOf(AtspiAccessible* node)
{
    QString label;
    GArray* relations = atspi_accessible_get_relation_set(node, nullptr);
    if (!relations)
        return label;
    // The loop runs on after a label is found, because each relation in the array holds a
    // reference that has to be released. The first labelling node with a non-empty name wins; only
    // its first target is read.
    for (guint i = 0; i < relations->len; ++i) {
        AtspiRelation* relation = g_array_index(relations, AtspiRelation*, i);
        if (label.isEmpty() && atspi_relation_get_relation_type(relation) == ATSPI_RELATION_LABELLED_BY
            && atspi_relation_get_n_targets(relation) > 0) {
            AtspiAccessible* by = atspi_relation_get_target(relation, 0);
            label = takeString(atspi_accessible_get_name(by, nullptr));
            g_object_unref(by);
        }
        g_object_unref(relation);
    }
    g_array_free(relations, TRUE);
    return label;
}

// Appends the showing descendants of `node`, but not `node` itself, each parent before its
// children. `depth` 0 means that the children are top-level windows: they name their own `window`,
// and deeper nodes inherit it. A button directly in a frame "Main" thus gets the ancestors
// {"Main"} and the window "Main".
void walk(AtspiAccessible* node, QStringList ancestors, const QString& window, const QString& windowRole,
          std::vector<AccessibleNode>& out, int depth)
{
    // Bounds the recursion, whatever tree the other process reports.
    if (depth > 40 || !node)
        return;
    GError* error = nullptr;
    const int count = atspi_accessible_get_child_count(node, &error);
    // The other program can drop a node while it is being read; the nodes collected so far are
    // kept.
    if (error) {
        g_error_free(error);
        return;
    }
    for (int i = 0; i < count; ++i) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, &error);
        if (error) {
            g_error_free(error);
            // GLib requires the error pointer to be null when it is passed to the next call.
            error = nullptr;
            continue;
        }
        if (!child)
            continue;
        AccessibleNode entry;
        AtspiStateSet* states = atspi_accessible_get_state_set(child);
        // A child whose states can't be read counts as not showing, and a child not showing is
        // left out with its whole subtree.
        const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        if (states) {
            // Either state is enough for an entry to count as enabled.
            entry.enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED)
                || atspi_state_set_contains(states, ATSPI_STATE_SENSITIVE);
            entry.checked = atspi_state_set_contains(states, ATSPI_STATE_CHECKED);
            entry.focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
            g_object_unref(states);
        }
        if (showing) {
            entry.role = takeString(atspi_accessible_get_role_name(child, nullptr));
            entry.name = takeString(atspi_accessible_get_name(child, nullptr));
            if (AtspiComponent* component = atspi_accessible_get_component_iface(child)) {
                if (AtspiRect* r = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
                    entry.extents = QRect(r->x, r->y, r->width, r->height);
                    g_free(r);
                }
                g_object_unref(component);
            }
            if (entry.role == QLatin1String("combo box"))
                entry.label = labelOf(child);
            const bool topLevel = depth == 0;
            entry.window = topLevel ? entry.name : window;
            entry.windowRole = topLevel ? entry.role : windowRole;
            entry.ancestors = ancestors;
            out.push_back(entry);
            QStringList below = ancestors;
            below << entry.name;
            walk(child, below, entry.window, entry.windowRole, out, depth + 1);
        }
        g_object_unref(child);
    }
}

// Popup menus are no children of their application in the tree; a screen
// reader learns of them as they are shown.
void menuShown(AtspiEvent* event, void* data)
{
    auto* tree = static_cast<AccessibilityTree*>(data);
    // detail1 is 1 when the state was gained and 0 when it was lost, so a menu being hidden is
    // ignored here; snapshot() notices that by itself.
    if (!event->source || event->detail1 != 1)
        return;
    if (atspi_accessible_get_role(event->source, nullptr) != ATSPI_ROLE_POPUP_MENU)
        return;
    tree->addMenu(event->source);
}

} // namespace

// The accessibility client library keeps references to the objects it has
// handed out for the life of the process, which the leak check at exit takes
// for this test program's leaks. That check is turned off for the program
// that reads the tree alone: Velmo, the program under test, keeps its own.
extern "C" __attribute__((visibility("default"), used)) int __lsan_is_turned_off()
{
    return 1;
}

AccessibilityTree::AccessibilityTree(qint64 pid)
    : m_pid(pid)
{
    atspi_init();
    // The callback gets `this` as its data, so the object must stay at one address for as long as
    // the listener is registered.
    auto* listener = atspi_event_listener_new(menuShown, this, nullptr);
    atspi_event_listener_register(listener, "object:state-changed:showing", nullptr);
    m_listener = listener;
}

AccessibilityTree::~AccessibilityTree()
{
    auto* listener = static_cast<AtspiEventListener*>(m_listener);
    // Deregistered before the menus are released, with the same event name as at registration, so
    // that menuShown() is not called with a tree that is gone.
    atspi_event_listener_deregister(listener, "object:state-changed:showing", nullptr);
    g_object_unref(listener);
    for (void* menu : m_menus)
        g_object_unref(static_cast<AtspiAccessible*>(menu));
    if (m_application)
        g_object_unref(static_cast<AtspiAccessible*>(m_application));
}

void AccessibilityTree::addMenu(void* menu)
{
    auto* accessible = static_cast<AtspiAccessible*>(menu);
    // The listener hears of menus from every application on the bus; those of other processes are
    // dropped here.
    if (qint64(atspi_accessible_get_process_id(accessible, nullptr)) != m_pid)
        return;
    // A menu shown again while still listed would otherwise appear twice in a snapshot.
    for (void* known : m_menus)
        if (known == menu)
            return;
    m_menus.push_back(g_object_ref(accessible));
}

bool AccessibilityTree::published()
{
    // Once found, the application is kept for the life of this object and not looked up again.
    if (m_application)
        return true;
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop)
        return false;
    // Without this, a repeated poll could go on seeing the old list of applications and miss one
    // that has registered since.
    atspi_accessible_clear_cache(desktop);
    const int count = atspi_accessible_get_child_count(desktop, nullptr);
    for (int i = 0; i < count && !m_application; ++i) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
        if (!app)
            continue;
        if (qint64(atspi_accessible_get_process_id(app, nullptr)) == m_pid) {
            atspi_accessible_set_cache_mask(app, ATSPI_CACHE_NONE);
            // The reference from the child lookup passes to m_application and is released in the
            // destructor; the other applications are released at once.
            m_application = app;
        } else {
            g_object_unref(app);
        }
    }
    g_object_unref(desktop);
    return m_application != nullptr;
}

std::vector<AccessibleNode> AccessibilityTree::snapshot()
{
    std::vector<AccessibleNode> nodes;
    if (!published())
        return nodes;
    auto* app = static_cast<AtspiAccessible*>(m_application);
    atspi_accessible_clear_cache(app);
    walk(app, {}, QString(), QString(), nodes, 0);
    // The menus shown, while they are.
    for (auto it = m_menus.begin(); it != m_menus.end();) {
        auto* menu = static_cast<AtspiAccessible*>(*it);
        atspi_accessible_clear_cache(menu);
        AtspiStateSet* states = atspi_accessible_get_state_set(menu);
        const bool showing = states && atspi_state_set_contains(states, ATSPI_STATE_SHOWING)
            && atspi_state_set_contains(states, ATSPI_STATE_VISIBLE);
        if (states)
            g_object_unref(states);
        // A hidden menu is released and forgotten; menuShown() adds it again the next time it is
        // shown. erase() gives the next element, so the iterator isn't advanced on this path.
        if (!showing) {
            g_object_unref(menu);
            it = m_menus.erase(it);
            continue;
        }
        AccessibleNode entry;
        entry.role = takeString(atspi_accessible_get_role_name(menu, nullptr));
        entry.name = takeString(atspi_accessible_get_name(menu, nullptr));
        entry.window = entry.name;
        entry.windowRole = entry.role;
        entry.enabled = true;
        nodes.push_back(entry);
        // Depth 1 rather than 0 makes the entries inherit the menu as their window. At depth 0
        // each entry would become its own window, with a role such as "menu item", and the "popup
        // menu" test in menuEntries() would fail.
        walk(menu, {entry.name}, entry.window, entry.windowRole, nodes, 1);
        ++it;
    }
    return nodes;
}

std::optional<AccessibleNode> AccessibilityTree::find(const NodePredicate& matches)
{
    for (const AccessibleNode& node : snapshot())
        if (matches(node))
            return node;
    return std::nullopt;
}

std::optional<AccessibleNode> AccessibilityTree::waitFor(const NodePredicate& matches, int timeoutMs)
{
    std::optional<AccessibleNode> found;
    // Each poll overwrites `found`, so after a timeout it is empty.
    waitUntil([&] { return bool(found = find(matches)); }, timeoutMs);
    return found;
}

bool AccessibilityTree::waitForNone(const NodePredicate& matches, int timeoutMs)
{
    // A process that has not published itself gives an empty snapshot, which also counts as no
    // match.
    return waitUntil([&] { return !find(matches); }, timeoutMs);
}

std::vector<AccessibleNode> AccessibilityTree::menuEntries()
{
    std::vector<AccessibleNode> entries;
    for (const AccessibleNode& node : snapshot())
        if (node.windowRole == QLatin1String("popup menu") && node.isMenuEntry())
            entries.push_back(node);
    return entries;
}

QString AccessibilityTree::describe(const std::vector<AccessibleNode>& nodes)
{
    QString text;
    // Indents by two spaces for each ancestor. A disabled button with one ancestor reads: two
    // spaces, then [push button] "OK" at 10,20 80x24 (disabled).
    for (const AccessibleNode& node : nodes)
        text += QStringLiteral("%1[%2] \"%3\" at %4,%5 %6x%7%8\n")
                    .arg(QString(node.ancestors.size() * 2, QLatin1Char(' ')), node.role, node.name)
                    .arg(node.extents.x())
                    .arg(node.extents.y())
                    .arg(node.extents.width())
                    .arg(node.extents.height())
                    .arg((node.enabled ? QString() : QStringLiteral(" (disabled)"))
                         + (node.label.isEmpty() ? QString() : QStringLiteral(" labelled \"%1\"").arg(node.label)));
    return text;
}

NodePredicate withRoleAndName(const QString& role, const QString& name)
{
    // The strings are captured by value, so the predicate may outlive the arguments it was made
    // from.
    return [role, name](const AccessibleNode& node) { return node.role == role && node.name == name; };
}

NodePredicate menuEntryNamed(const QString& name)
{
    return [name](const AccessibleNode& node) {
        // Qt names an entry with its shortcut after a tab.
        return node.windowRole == QLatin1String("popup menu") && node.isMenuEntry()
            && node.name.section(QLatin1Char('\t'), 0, 0) == name;
    };
}

} // namespace testsupport

#pragma once

// What a screen reader sees of another program: its widgets as the
// accessibility tree (AT-SPI) publishes them, by role and name, with their
// places on the screen.

#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace testsupport {

struct AccessibleNode {
    QString role;          // AT-SPI's role name: "push button", "menu item", "page tab", …
    QString name;
    QRect extents;         // on the screen
    bool enabled = false;
    bool checked = false;
    bool focused = false;
    QStringList ancestors; // the names of the nodes above, the window's first
    QString window;        // the name of the top-level window it is in
    QString windowRole;    // and that window's role ("frame", "dialog", "popup menu"…)
    // A combo box's label (what a screen reader reads for it on Linux,
    // where its name is the choice it shows): the name of the node it is
    // labelled by.
    QString label;

    QPoint centre() const { return extents.center(); }
    bool isMenuEntry() const
    {
        return role == QLatin1String("menu item") || role == QLatin1String("check menu item")
            || role == QLatin1String("radio menu item") || role == QLatin1String("menu");
    }
};

using NodePredicate = std::function<bool(const AccessibleNode&)>;

// The showing part of one process's accessibility tree, read afresh at
// each snapshot (no cached children or states).
class AccessibilityTree {
public:
    explicit AccessibilityTree(qint64 pid);
    ~AccessibilityTree();
    AccessibilityTree(const AccessibilityTree&) = delete;
    AccessibilityTree& operator=(const AccessibilityTree&) = delete;

    // Whether the process has published its application on the bus.
    bool published();
    // Every showing node of the process, depth first; empty when it has
    // not published itself.
    std::vector<AccessibleNode> snapshot();
    std::optional<AccessibleNode> find(const NodePredicate& matches);
    // Polls until a node matches, at most `timeoutMs`.
    std::optional<AccessibleNode> waitFor(const NodePredicate& matches, int timeoutMs = 20000);
    // Polls until no node matches.
    bool waitForNone(const NodePredicate& matches, int timeoutMs = 20000);
    // The showing popup menus' entries, top to bottom.
    std::vector<AccessibleNode> menuEntries();
    // A readable listing of a snapshot, for failure messages.
    static QString describe(const std::vector<AccessibleNode>& nodes);

    // A popup menu of the process that was shown (an AtspiAccessible).
    void addMenu(void* menu);

private:
    void* m_application = nullptr;
    void* m_listener = nullptr;
    std::vector<void*> m_menus;
    qint64 m_pid;
};

// Predicates.
NodePredicate withRoleAndName(const QString& role, const QString& name);
NodePredicate menuEntryNamed(const QString& name);

} // namespace testsupport

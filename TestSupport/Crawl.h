#pragma once

// What a crawl of Velmo's menus and windows does after each command: the
// window it opened found and closed as a person closes it, then the panel
// opened and hidden again.

#include "TestSupport/Journey.h"

namespace journey {

inline QString topLevelWindows(Session& s)
{
    QString text;
    for (const AccessibleNode& node : s.tree->snapshot())
        if (node.ancestors.isEmpty())
            text += QStringLiteral("  [%1] \"%2\"\n").arg(node.role, node.name);
    return text;
}

// A window of Velmo by (part of) its name; "[role] tool bar" names an
// untitled window by its role and the name of its tool bar, "alert: title"
// and "dialog: title" an alert or dialog by its whole title.
inline NodePredicate windowNamed(const QString& name)
{
    for (const QString& role : {QStringLiteral("alert"), QStringLiteral("dialog")}) {
        if (!name.startsWith(role + QLatin1String(": ")))
            continue;
        const QString title = name.mid(role.size() + 2);
        return [role, title](const AccessibleNode& node) {
            return node.ancestors.isEmpty() && node.role == role && node.name == title;
        };
    }
    if (name.startsWith(QLatin1Char('['))) {
        const QString role = name.mid(1, name.indexOf(QLatin1Char(']')) - 1);
        const QString toolBar = name.mid(name.indexOf(QLatin1Char(']')) + 2);
        return [role, toolBar](const AccessibleNode& node) {
            return node.windowRole == role && node.role == QLatin1String("tool bar") && node.name == toolBar;
        };
    }
    return [name](const AccessibleNode& node) {
        return node.ancestors.isEmpty() && node.windowRole != QLatin1String("popup menu") && node.name.contains(name);
    };
}

// Closes what an entry opened as a person would: Escape first, the window
// manager's close (Alt+F4 in openbox) when Escape does not.
inline ::testing::AssertionResult answer(Session& s, const QString& window)
{
    key(QStringLiteral("Escape"));
    if (s.tree->waitForNone(windowNamed(window), 5000))
        return s.alive();
    key(QStringLiteral("alt+F4"));
    if (s.tree->waitForNone(windowNamed(window), stepTimeout()))
        return s.alive();
    if (::testing::AssertionResult up = s.alive(); !up)
        return up;
    return ::testing::AssertionFailure() << "the window \"" << qPrintable(window)
                                         << "\" stays after Escape and Alt+F4; windows:\n" << qPrintable(topLevelWindows(s));
}

inline NodePredicate searchField()
{
    return [](const AccessibleNode& n) {
        return n.role == QLatin1String("text") && n.window.isEmpty() && !n.ancestors.isEmpty();
    };
}

// After each entry: Velmo runs, and its panel opens and hides again.
inline ::testing::AssertionResult panelStillOpens(Session& s)
{
    // Hidden first when an entry left it open: Escape, and when the panel
    // had lost the keyboard to what the entry opened, a click into its
    // search field and Escape again.
    if (s.panelOpen()) {
        key(QStringLiteral("Escape"));
        if (!s.tree->waitForNone(Session::panelShown(), 5000)) {
            if (::testing::AssertionResult clicked = s.clickOn(searchField(), QStringLiteral("search field")); !clicked)
                return clicked;
            key(QStringLiteral("Escape"));
            if (!s.tree->waitForNone(Session::panelShown(), stepTimeout())) {
                saveScreen(QStringLiteral("crawler-panel-stays.png"));
                return ::testing::AssertionFailure() << "Escape does not hide the panel (screen: crawler-panel-stays.png)";
            }
        }
    }
    if (::testing::AssertionResult opened = s.openPanel(); !opened)
        return opened;
    key(QStringLiteral("Escape"));
    if (!s.tree->waitForNone(Session::panelShown(), stepTimeout()))
        return ::testing::AssertionFailure() << "Escape does not hide the panel";
    return s.alive();
}

} // namespace journey

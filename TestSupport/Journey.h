#pragma once

// A person's session with the real Velmo program: a tray on the test's X
// server, Velmo publishing its widgets on the accessibility bus, copies made
// by another program, and only X input (XTest, through xdotool) at the places
// the accessibility tree gives. A journey fails when Velmo ends or prints a
// sanitiser report.

#include "TestSupport/Accessibility.h"
#include "TestSupport/VelmoProcess.h"
#include "TestSupport/X11TestSupport.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRegularExpression>
#include <QScreen>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace journey {

using testsupport::AccessibilityTree;
using testsupport::AccessibleNode;
using testsupport::NodePredicate;
using testsupport::saveScreen;
using testsupport::waitUntil;

inline bool xdotool(const QStringList& arguments) { return testsupport::runProgram(QStringLiteral("xdotool"), arguments); }

// Where the pointer is now.
inline QPoint pointer()
{
    const QString where = testsupport::runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getmouselocation")});
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("x:(\\d+) y:(\\d+)")).match(where);
    return m.hasMatch() ? QPoint(m.captured(1).toInt(), m.captured(2).toInt()) : QPoint(-1, -1);
}

// The pointer moved to `at`; true once the server has it there. (xdotool's
// own --sync waits for ever when the pointer is there already.)
inline bool moveTo(QPoint at)
{
    if (!xdotool({QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y())}))
        return false;
    return waitUntil([&] { return pointer() == at; }, 10000);
}

// No client holds the pointer or the keyboard (a menu closing lets go of
// them only after it is hidden): found by grabbing both for a moment.
inline bool inputFree()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    auto* pointer = xcb_grab_pointer_reply(
        c, xcb_grab_pointer(c, 0, root, 0, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
        nullptr);
    auto* keyboard = xcb_grab_keyboard_reply(
        c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool free = pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS && keyboard
        && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(pointer);
    std::free(keyboard);
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    xcb_flush(c);
    xcb_disconnect(c);
    return free;
}

inline bool click(QPoint at, int button = 1)
{
    return moveTo(at) && xdotool({QStringLiteral("click"), QString::number(button)});
}

inline bool key(const QString& keys) { return xdotool({QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30"), keys}); }

inline bool type(const QString& text)
{
    return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), text});
}

// A press at `from`, motion in a dozen steps, a release at `to`.
inline bool drag(QPoint from, QPoint to)
{
    if (!moveTo(from) || !xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}))
        return false;
    for (int step = 1; step <= 12; ++step)
        if (!moveTo(from + (to - from) * step / 12))
            return false;
    return xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
}

struct Options {
    bool firstStart = false;
    // The home of an earlier session, its store and settings kept; by
    // default a fresh one.
    QString home;
    // Variables set for Velmo over the tests' own (name, value).
    std::vector<std::pair<QString, QString>> environment;
    // A program Velmo runs under, with its arguments (valgrind, say); by
    // default VELMO_JOURNEY_PREFIX, split at spaces.
    QStringList prefix = qEnvironmentVariable("VELMO_JOURNEY_PREFIX").split(QLatin1Char(' '), Qt::SkipEmptyParts);
};

// How long a step may take: a Velmo under memcheck is some twenty times slower.
inline int stepTimeout()
{
    return qEnvironmentVariableIsEmpty("VELMO_JOURNEY_PREFIX") ? 30000 : 240000;
}

// What a person points at.
inline NodePredicate anyMenu()
{
    return [](const AccessibleNode& node) { return node.windowRole == QLatin1String("popup menu"); };
}

// The newest item of the panel's browser.
inline NodePredicate firstItem()
{
    return [](const AccessibleNode& n) {
        return n.role == QLatin1String("list item") && !n.ancestors.isEmpty()
            && n.ancestors.back() == QLatin1String("PasteItemCollectionView");
    };
}

// A list's tab, by the name it shows.
inline NodePredicate label(const QString& name)
{
    return [name](const AccessibleNode& n) { return n.role == QLatin1String("label") && n.name == name; };
}

inline NodePredicate button(const QString& name) { return testsupport::withRoleAndName(QStringLiteral("push button"), name); }

inline const QString kCreated = QStringLiteral("Create new PasteItem with checksum");

// One Velmo in a fresh home of its own, with a tray, ready for input.
class Session {
public:
    explicit Session(const QString& name, const Options& options = {})
        : home(options.home.isEmpty() ? testsupport::freshHome(name) : options.home)
    {
        QProcessEnvironment env = velmoprocess::velmoEnvironment(home);
        if (options.firstStart)
            env.remove(QStringLiteral("firstLaunched"));
        for (const auto& [name, value] : options.environment)
            env.insert(name, value);
        // Qt publishes its widgets whenever an accessibility bus is there
        // (the session bus starts one on demand).
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        env.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
        env.remove(QStringLiteral("VELMO_JOURNEY_PREFIX"));
        // Each capture is told (copyText waits on it).
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   env.value(QStringLiteral("QT_LOGGING_RULES")) + QStringLiteral(";app.velmo.Velmo.AnyPasteboard.debug=true;app.velmo.Velmo.AppDelegate.debug=true"));
        underMemcheck = options.prefix.contains(QStringLiteral("--tool=memcheck"));
        trayReady = tray.start();
        // Copies come from a window of another program, known by its desktop entry.
        copierKnown = testsupport::installCopierEntry(home);
        copier = std::make_unique<testsupport::ForeignWindow>("VelmoCopier", 4242);
        velmo = std::make_unique<velmoprocess::Velmo>(QStringList{}, env, velmoprocess::kProgram, options.prefix);
        tree = std::make_unique<AccessibilityTree>(velmo->process.processId());
    }
    ~Session()
    {
        if (velmo && velmo->running()) {
            velmo->signal(SIGTERM);
            velmo->waitForExit(stepTimeout());
        }
        // Under memcheck, its findings are the exit status 99.
        if (velmo && underMemcheck)
            EXPECT_NE(velmo->process.exitCode(), 99) << "memcheck found errors:\n" << velmo->output.right(30000).constData();
    }

    // Velmo has loaded its store, shows its tray icon and is on the
    // accessibility bus.
    ::testing::AssertionResult start()
    {
        if (!trayReady)
            return ::testing::AssertionFailure() << "the tray did not come up (trayer, scripts/install-deps.sh)";
        if (!velmo->waitFor(velmoprocess::kReady, stepTimeout() * 2))
            return ::testing::AssertionFailure() << "Velmo did not get ready:\n" << velmo->output.constData();
        if (!velmo->waitFor(QStringLiteral("Start check clipboard timer"), stepTimeout()))
            return ::testing::AssertionFailure() << "Velmo does not watch the clipboard:\n" << velmo->output.constData();
        if (!waitUntil([&] { return tree->published() || !velmo->running(); }, stepTimeout()) || !tree->published())
            return ::testing::AssertionFailure() << "Velmo is not on the accessibility bus:\n" << velmo->output.constData();
        if (!waitUntil([&] { return trayIcon().has_value(); }, stepTimeout()))
            return ::testing::AssertionFailure() << "no tray icon of Velmo:\n" << velmo->output.constData();
        return ::testing::AssertionSuccess();
    }

    // Still running, and no sanitiser report so far.
    ::testing::AssertionResult alive()
    {
        QCoreApplication::processEvents();
        if (testsupport::hasSanitizerReport(velmo->output))
            return ::testing::AssertionFailure() << "a sanitiser report:\n" << velmo->output.right(20000).constData();
        if (!velmo->running())
            return ::testing::AssertionFailure() << "Velmo ended (status " << velmo->process.exitCode() << "):\n"
                                                 << velmo->output.right(20000).constData();
        return ::testing::AssertionSuccess();
    }

    // Velmo's small tray icon window in the tray, at its place on the screen.
    std::optional<QRect> trayIcon()
    {
        for (const QString& window : testsupport::visibleWindows(velmo->process.processId())) {
            const QRect r = testsupport::windowGeometry(window);
            if (r.isValid() && r.width() <= 64 && r.height() <= 64 && r.top() < 64)
                return r;
        }
        return std::nullopt;
    }

    // Waits for a node; on failure the tree as it was is in the message.
    ::testing::AssertionResult waitFor(const NodePredicate& matches, const QString& what, AccessibleNode* found = nullptr)
    {
        if (std::optional<AccessibleNode> node = tree->waitFor(matches, stepTimeout())) {
            if (found)
                *found = *node;
            return ::testing::AssertionSuccess();
        }
        if (::testing::AssertionResult up = alive(); !up)
            return up;
        // What the screen showed, for the failure's reader.
        static int failures = 0;
        const QString shot = QStringLiteral("journey-failure-%1.png").arg(++failures);
        saveScreen(shot);
        return ::testing::AssertionFailure() << "no " << qPrintable(what) << " came (screen: " << qPrintable(shot) << "); the tree:\n"
                                             << qPrintable(AccessibilityTree::describe(tree->snapshot()));
    }

    ::testing::AssertionResult clickOn(const NodePredicate& matches, const QString& what, int button = 1)
    {
        AccessibleNode node;
        if (::testing::AssertionResult found = waitFor(matches, what, &node); !found)
            return found;
        if (!click(node.centre(), button))
            return ::testing::AssertionFailure() << "xdotool could not click";
        return ::testing::AssertionSuccess();
    }

    // The menu of the tray icon, opened by a right click on it. A click in
    // the moment the icon's menu has closed goes to the closing menu (Qt
    // replays no click to the widget that opened it): as a person does, the
    // icon is clicked again when no menu came.
    ::testing::AssertionResult openTrayMenu()
    {
        const std::optional<QRect> icon = trayIcon();
        if (!icon)
            return ::testing::AssertionFailure() << "no tray icon";
        const NodePredicate menuShown = [](const AccessibleNode& n) {
            return n.windowRole == QLatin1String("popup menu") && n.isMenuEntry();
        };
        QDeadlineTimer deadline(stepTimeout());
        while (!deadline.hasExpired()) {
            if (!waitUntil(inputFree, stepTimeout()))
                return ::testing::AssertionFailure() << "another client holds the pointer or the keyboard";
            click(icon->center(), 3);
            if (tree->waitFor(menuShown, 3000))
                return ::testing::AssertionSuccess();
            if (::testing::AssertionResult up = alive(); !up)
                return up;
        }
        return waitFor(menuShown, QStringLiteral("tray menu"));
    }

    // The menu of `target` (a right click, or a click with `mouseButton`
    // 1), as at the tray icon clicked again when a closing menu took the
    // click.
    ::testing::AssertionResult openMenuOn(const NodePredicate& target, const QString& what, int mouseButton = 3)
    {
        QDeadlineTimer deadline(stepTimeout());
        while (!deadline.hasExpired()) {
            if (!waitUntil(inputFree, stepTimeout()))
                return ::testing::AssertionFailure() << "another client holds the pointer or the keyboard";
            if (::testing::AssertionResult clicked = clickOn(target, what, mouseButton); !clicked)
                return clicked;
            if (tree->waitFor(anyMenu(), 3000))
                return ::testing::AssertionSuccess();
        }
        return waitFor(anyMenu(), QStringLiteral("menu of ") + what);
    }

    // The panel, opened by its shortcut; its search field has the focus.
    ::testing::AssertionResult openPanel()
    {
        if (::testing::AssertionResult up = alive(); !up)
            return up;
        key(QStringLiteral("ctrl+shift+v"));
        return waitFor(panelShown(), QStringLiteral("panel"));
    }

    static NodePredicate panelShown()
    {
        return [](const AccessibleNode& n) { return n.name == QLatin1String("PasteItemCollectionView"); };
    }

    bool panelOpen() { return tree->find(panelShown()).has_value(); }

    // Another program, the active one, copies `data` and Velmo records it
    // as a new item.
    ::testing::AssertionResult copy(const QByteArray& data, const QString& target = QStringLiteral("UTF8_STRING"))
    {
        const int before = velmo->count(kCreated);
        if (!copierKnown || !copier->activate(stepTimeout()))
            return ::testing::AssertionFailure() << "the copying window could not be made active";
        if (!testsupport::copyWithXclip(home + QStringLiteral("/copy-%1").arg(++copies), data, target))
            return ::testing::AssertionFailure() << "xclip could not copy";
        if (!waitUntil([&] { return velmo->count(kCreated) > before || !velmo->running(); },
                       stepTimeout()))
            return ::testing::AssertionFailure() << "the copy was not recorded:\n" << velmo->output.right(4000).constData();
        return alive();
    }

    QString home;
    int copies = 0;
    testsupport::TrayHost tray;
    bool trayReady = false;
    bool underMemcheck = false;
    bool copierKnown = false;
    std::unique_ptr<testsupport::ForeignWindow> copier;
    std::unique_ptr<velmoprocess::Velmo> velmo;
    std::unique_ptr<AccessibilityTree> tree;
};

// Right-clicks `target` and chooses `entry` of its menu.
inline ::testing::AssertionResult chooseFromMenuOf(Session& s, const NodePredicate& target, const QString& what,
                                                   const QString& entry)
{
    if (::testing::AssertionResult opened = s.openMenuOn(target, what); !opened)
        return opened;
    return s.clickOn(testsupport::menuEntryNamed(entry), entry);
}

} // namespace journey

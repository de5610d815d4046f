// The list bar of Velmo itself, started as another process on the test's X
// server with openbox: tabs found on the screen as a person sees them, menus
// and prompts answered by X input, the outcome read from the store with
// SQLite (read-only) and from Velmo's log.

#include "TestSupport/StoreQuery.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/X11TestSupport.h"
#include "TestSupport/VelmoProcess.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMap>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

using namespace velmoprocess;
using testsupport::runProgram;
using testsupport::waitUntil;

namespace {

bool xdotool(const QStringList& arguments) { return runProgram(QStringLiteral("xdotool"), arguments); }

bool movePointer(QPoint at) { return xdotool({"mousemove", "--sync", QString::number(at.x()), QString::number(at.y())}); }

QString programOutput(const QString& program, const QStringList& arguments)
{
    QProcess p;
    p.start(program, arguments);
    p.waitForStarted(5000);
    waitUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
    return QString::fromUtf8(p.readAllStandardOutput());
}

// A mapped window of Velmo as the X server describes it.
struct Window {
    QRect frame;          // its area, root coordinates
    QString type;         // _NET_WM_WINDOW_TYPE
    QString name;         // WM_NAME
    bool overrideRedirect = false;
};

QList<Window> windowsOf(qint64 pid)
{
    QList<Window> found;
    const QStringList ids = programOutput(QStringLiteral("xdotool"), {"search", "--onlyvisible", "--pid", QString::number(pid)})
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& id : ids) {
        const QString info = programOutput(QStringLiteral("xwininfo"), {"-id", id});
        const auto number = [&](const char* label) {
            return QRegularExpression(QStringLiteral("%1:\\s+(-?\\d+)").arg(QLatin1String(label))).match(info).captured(1).toInt();
        };
        Window window;
        window.frame = QRect(number("Absolute upper-left X"), number("Absolute upper-left Y"), number("Width"), number("Height"));
        window.overrideRedirect = info.contains(QLatin1String("Override Redirect State: yes"));
        window.type = programOutput(QStringLiteral("xprop"), {"-id", id, "_NET_WM_WINDOW_TYPE"});
        window.name = QRegularExpression(QStringLiteral("xwininfo: Window id: \\S+ \"(.*)\"")).match(info).captured(1);
        if (info.contains(QLatin1String("IsViewable")))
            found << window;
    }
    return found;
}

QImage screen() { return QGuiApplication::primaryScreen()->grabWindow(0).toImage(); }

int difference(QRgb a, QRgb b) { return std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b)); }

// The panel's list strip as the screen shows it: the band under the search
// field (the header's lower 49 px), without the "+" button at its right end.
struct Strip {
    QRect band;
    QRgb background = 0;

    static std::optional<Strip> of(const QRect& panel)
    {
        if (panel.width() < 200)
            return std::nullopt;
        // The header is 90 px high, the strip its last 49 px.
        Strip strip;
        strip.band = QRect(panel.left() + 2, panel.top() + 41, panel.width() - 60, 49);
        return strip;
    }

    // Each tab as the span of its name (and background, when selected), left
    // to right; a tab cut at the strip's right end counts too.
    QList<QRect> tabs(const QImage& shot)
    {
        background = shot.pixel(band.left() + 2, band.top() + 3);
        const int top = band.center().y() - 12, bottom = band.center().y() + 12;
        QList<QRect> spans;
        int start = -1, lastInk = -100;
        for (int x = band.left(); x <= band.right(); ++x) {
            bool ink = false;
            for (int y = top; y <= bottom && !ink; ++y)
                ink = difference(shot.pixel(x, y), background) > 100 || isTinted(shot.pixel(x, y));
            if (!ink)
                continue;
            if (x - lastInk > 6) {
                if (start >= 0)
                    spans << QRect(start, top, lastInk - start + 1, bottom - top + 1);
                start = x;
            }
            lastInk = x;
        }
        if (start >= 0)
            spans << QRect(start, top, lastInk - start + 1, bottom - top + 1);
        return spans;
    }

    // The selected tab: the span of its tinted background.
    std::optional<QRect> selectedTab(const QImage& shot)
    {
        background = shot.pixel(band.left() + 2, band.top() + 3);
        const int y = band.center().y() - 11;
        int left = -1, right = -1;
        for (int x = band.left(); x <= band.right(); ++x) {
            if (isTinted(shot.pixel(x, y))) {
                left = left < 0 ? x : left;
                right = x;
            }
        }
        if (left < 0)
            return std::nullopt;
        return QRect(left, band.top(), right - left + 1, band.height());
    }

    bool isTinted(QRgb pixel) const
    {
        return difference(pixel, background) > 25 && qBlue(pixel) > qRed(pixel) + 12 && qGray(pixel) > 120;
    }
};

// The entries of a menu, top to bottom: the middle of each line of text
// (dark ink; the separators' light line is none).
QList<QPoint> menuEntries(const QImage& shot, const QRect& menu)
{
    QList<QPoint> entries;
    int first = -1;
    for (int y = menu.top() + 1; y < menu.bottom(); ++y) {
        bool ink = false;
        for (int x = menu.left() + 4; x < menu.right() - 4 && !ink; ++x)
            ink = qGray(shot.pixel(x, y)) < 110;
        if (ink && first < 0)
            first = y;
        if (!ink && first >= 0) {
            entries << QPoint(menu.center().x(), (first + y - 1) / 2);
            first = -1;
        }
    }
    return entries;
}

class ListBarProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(prepareHome(home.path()));
        QProcessEnvironment env = velmoEnvironment(home.path());
        env.insert(QStringLiteral("QT_LOGGING_RULES"),
                   env.value(QStringLiteral("QT_LOGGING_RULES")) + QStringLiteral(";app.velmo.Velmo.PasteItemView.debug=true;app.velmo.Velmo.AppDelegate.debug=true"));
        // Another program's window has the keyboard before the panel opens.
        other = std::make_unique<testsupport::ForeignWindow>("VelmoOther", 4243);
        ASSERT_TRUE(other->activate());
        velmo = std::make_unique<Velmo>(QStringList{}, env);
        ASSERT_TRUE(velmo->waitFor(kReady)) << velmo->output.constData();
        // Started through: the shortcut is taken and copies are watched.
        ASSERT_TRUE(velmo->waitFor(QStringLiteral("Start check clipboard timer"))) << velmo->output.constData();
    }
    void TearDown() override
    {
        if (HasFailure() && velmo) {
            if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
                screen().save(dir + QStringLiteral("/list-bar-failure.png"));
            std::fprintf(stderr, "Velmo's output:\n%s\n", velmo->output.right(12000).constData());
        }
    }

    QString storePath() const { return storeFolder(home.path()) + QStringLiteral("/Velmo.sqlite"); }
    QStringList storedListNames()
    {
        QStringList names;
        for (const QStringList& row : testsupport::query(storePath(), QStringLiteral("SELECT ZNAME FROM ZPASTELIST ORDER BY ZSORTWEIGHT"))
                                          .value_or(QList<QStringList>()))
            names << row.value(0);
        return names;
    }

    // The panel opened by its shortcut, and its strip once tabs show.
    void openPanel()
    {
        ASSERT_TRUE(xdotool({"key", "ctrl+shift+v"}));
        ASSERT_TRUE(waitUntil([&] { return panel().isValid(); }, 30000));
        strip = Strip::of(panel());
        ASSERT_TRUE(strip);
        ASSERT_TRUE(waitUntil([&] { return strip->tabs(screen()).size() >= 2 && strip->selectedTab(screen()); }, 20000));
    }
    QRect panel() const
    {
        for (const Window& window : windowsOf(velmo->process.processId()))
            if (window.type.contains(QLatin1String("_NET_WM_WINDOW_TYPE_UTILITY")) && window.frame.width() >= 200)
                return window.frame;
        return {};
    }
    // A menu: a window the window manager does not frame, other than the HUD.
    std::optional<QRect> openMenu() const
    {
        for (const Window& window : windowsOf(velmo->process.processId()))
            if (window.overrideRedirect && window.name != QLatin1String("Velmo notification") && window.frame.width() > 40
                && !window.type.contains(QLatin1String("UTILITY")))
                return window.frame;
        return std::nullopt;
    }
    bool dialogOpen() const
    {
        for (const Window& window : windowsOf(velmo->process.processId()))
            if (window.type.contains(QLatin1String("_NET_WM_WINDOW_TYPE_DIALOG")))
                return true;
        return false;
    }

    // Right-clicks at `at` and clicks the menu's entry `index` (0: the first).
    void chooseFromMenuAt(QPoint at, int index)
    {
        ASSERT_TRUE(movePointer(at));
        ASSERT_TRUE(xdotool({"click", "3"}));
        std::optional<QRect> menu;
        ASSERT_TRUE(waitUntil([&] { return (menu = openMenu()).has_value(); }, 30000));
        QList<QPoint> entries;
        // Two looks a turn apart that agree: the menu has been painted.
        ASSERT_TRUE(waitUntil([&] {
            const QList<QPoint> seen = menuEntries(screen(), *menu);
            const bool settled = seen.size() > index && seen == entries;
            entries = seen;
            return settled;
        }, 30000)) << entries.size();
        ASSERT_TRUE(movePointer(entries[index]));
        ASSERT_TRUE(xdotool({"click", "1"}));
    }

    // Another program copies `text` (xclip), and the store has it.
    void copyElsewhere(const QByteArray& text)
    {
        const QString path = home.filePath(QStringLiteral("copy-%1.txt").arg(++copies));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(text), text.size());
        file.close();
        ASSERT_TRUE(runProgram(QStringLiteral("xclip"), {"-selection", "clipboard", "-i", path}));
        ASSERT_TRUE(waitUntil([&] {
            const auto rows = testsupport::query(storePath(), QStringLiteral("SELECT ZTEXT FROM ZPASTEITEM"));
            return rows && rows->contains(QStringList{QString::fromUtf8(text)});
        }, 20000)) << text.constData();
    }
    // The item cards under the header, top to bottom, as the screen shows them.
    QList<QRect> cards(const QImage& shot) const
    {
        const QRect area = panel();
        const int x = area.left() + 40;
        const QRgb background = shot.pixel(area.left() + 5, area.top() + 200);
        QList<QRect> found;
        int start = -1;
        for (int y = area.top() + 95; y < area.bottom() - 40; ++y) {
            const bool card = difference(shot.pixel(x, y), background) > 8;
            if (card && start < 0)
                start = y;
            if (!card && start >= 0) {
                if (y - start > 30)
                    found << QRect(area.left() + 15, start, area.width() - 30, y - start);
                start = -1;
            }
        }
        return found;
    }
    // The names of the lists holding each stored item, by text.
    QMap<QString, QString> listOfItems()
    {
        QMap<QString, QString> lists;
        const auto rows = testsupport::query(storePath(), QStringLiteral("SELECT i.ZTEXT, COALESCE(l.ZNAME, '') FROM ZPASTEITEM i "
                                                                         "LEFT JOIN ZPASTELIST l ON i.ZLIST = l.Z_PK"));
        for (const QStringList& row : rows.value_or(QList<QStringList>()))
            lists.insert(row.value(0), row.value(1));
        return lists;
    }

    // Types `text` and waits until the item browser has searched for it:
    // the keys reached the panel's search field.
    bool searchFieldTakes(const QString& text)
    {
        const qsizetype before = velmo->output.size();
        if (!xdotool({"type", "--delay", "30", text}))
            return false;
        return waitUntil([&] {
            return velmo->output.indexOf("Update fetched result for query: \"" + text.toUtf8() + "\"", before) >= 0;
        }, 30000);
    }

    QTemporaryDir home{testsupport::homePath() + QStringLiteral("/velmo-XXXXXX")};
    std::unique_ptr<testsupport::ForeignWindow> other;
    std::unique_ptr<Velmo> velmo;
    std::optional<Strip> strip;
    int copies = 0;
};

} // namespace

// The name prompt handed the keyboard to the program active before the
// panel, and "Delete List" from a tab's menu deleted the tab inside the
// menu's own mouse event: Velmo ended on a read after free.
TEST_F(ListBarProcess, ANewListIsShownSelectedTypingSearchesAndItsMenuDeletesIt)
{
    openPanel();
    const QStringList before = storedListNames();
    ASSERT_FALSE(before.isEmpty());
    ASSERT_FALSE(before.contains(QStringLiteral("Work")));

    // "+" and "Create Normal List" (after "Create Text Clip" and a separator).
    const QPoint plus(panel().right() - 30, strip->band.center().y());
    ASSERT_TRUE(movePointer(plus));
    ASSERT_TRUE(xdotool({"click", "1"}));
    std::optional<QRect> menu;
    ASSERT_TRUE(waitUntil([&] { return (menu = openMenu()).has_value(); }, 30000));
    ASSERT_TRUE(xdotool({"key", "Down"}));
    ASSERT_TRUE(xdotool({"key", "Down"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil([&] { return dialogOpen(); }, 30000));
    ASSERT_TRUE(xdotool({"type", "--delay", "30", "Work"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil([&] { return storedListNames().contains(QStringLiteral("Work")); }, 30000)) << storedListNames().join(u',').toStdString();
    ASSERT_TRUE(waitUntil([&] { return !dialogOpen(); }, 30000));

    // The keyboard is back in the panel's search field, once the panel is
    // the active window again (a person types when it shows so).
    ASSERT_TRUE(waitUntil([&] {
        return testsupport::runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowpid")})
                   .trimmed()
            == QString::number(velmo->process.processId());
    }, 30000)) << "the panel is not the active window again";
    EXPECT_TRUE(searchFieldTakes(QStringLiteral("zq")));
    ASSERT_TRUE(xdotool({"key", "BackSpace", "BackSpace"}));

    // The new tab is in sight and selected: the last tab, whole, tinted.
    std::optional<QRect> selected;
    ASSERT_TRUE(waitUntil([&] {
        const QImage shot = screen();
        selected = strip->selectedTab(shot);
        const QList<QRect> tabs = strip->tabs(shot);
        return selected && !tabs.isEmpty() && tabs.back().intersects(*selected);
    }, 30000));
    EXPECT_LT(selected->right(), strip->band.right() - 2) << "not cut at the strip's end";
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        screen().save(dir + QStringLiteral("/list-bar-new-list.png"));

    // Its menu: "Edit List", "Delete List"; then the confirmation's default button.
    chooseFromMenuAt(selected->center(), 1);
    ASSERT_TRUE(waitUntil([&] { return dialogOpen(); }, 30000));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil([&] { return !storedListNames().contains(QStringLiteral("Work")); }, 30000));
    EXPECT_EQ(storedListNames(), before);
    ASSERT_TRUE(waitUntil([&] { return !dialogOpen(); }, 30000));
    // Velmo runs on and its panel still takes keys.
    EXPECT_TRUE(searchFieldTakes(QStringLiteral("xy"))) << "Velmo ended or the keyboard went elsewhere";
    EXPECT_TRUE(velmo->running());
}

// The strip refused a drag wherever it first came in unless that was a
// normal list's tab, and then heard no more of it: items dragged in through
// the margin or over All never reached the list.
TEST_F(ListBarProcess, ItemsDraggedInThroughTheMarginAndOverAllDropOnTheListUnderThePointer)
{
    copyElsewhere("alpha report");
    copyElsewhere("beta budget");
    openPanel();
    QList<QRect> shown;
    ASSERT_TRUE(waitUntil([&] { return (shown = cards(screen())).size() == 2; }, 30000)) << shown.size();
    const QList<QRect> tabs = strip->tabs(screen());
    ASSERT_GE(tabs.size(), 2);
    // All, then the pinned list (a normal list) in a fresh store.
    const QPoint overAll = tabs[0].center(), onPinned = tabs[1].center();

    // Both items: a click, then a Shift-click.
    ASSERT_TRUE(movePointer(shown[0].center()));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(movePointer(shown[1].center()));
    ASSERT_TRUE(xdotool({"keydown", "shift"}));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(xdotool({"keyup", "shift"}));

    // From the first card (a press where the last click was would be a
    // double click) up into the strip's left margin, below the tabs, then
    // across All onto the pinned list, in small steps.
    const QPoint start = shown[0].center();
    ASSERT_TRUE(movePointer(start));
    const QPoint margin(panel().left() + 6, strip->band.bottom() - 3);
    ASSERT_TRUE(xdotool({"mousedown", "1"}));
    const auto glide = [&](QPoint from, QPoint to, int steps) {
        for (int i = 1; i <= steps; ++i)
            ASSERT_TRUE(movePointer(from + (to - from) * i / steps));
    };
    glide(start, start + QPoint(0, -20), 4);
    glide(start + QPoint(0, -20), margin, 10);
    glide(margin, QPoint(margin.x() + 4, overAll.y()), 3);
    glide(QPoint(margin.x() + 4, overAll.y()), overAll, 5);
    glide(overAll, onPinned, 6);
    glide(onPinned, onPinned + QPoint(2, 0), 2);
    if (const QString dir = qEnvironmentVariable("VELMO_SCREENSHOT_DIR"); !dir.isEmpty())
        screen().save(dir + QStringLiteral("/list-bar-dragging.png"));
    ASSERT_TRUE(xdotool({"mouseup", "1"}));

    const QString pinned = storedListNames().value(1);
    EXPECT_TRUE(waitUntil([&] {
        const QMap<QString, QString> lists = listOfItems();
        return lists.value(QStringLiteral("alpha report")) == pinned && lists.value(QStringLiteral("beta budget")) == pinned;
    }, 30000)) << QStringList(listOfItems().values()).join(u',').toStdString();
    EXPECT_TRUE(velmo->running());
}

// Saving the smart-list editor after its list had been deleted ended Velmo
// with an error thrown out of the event loop.
TEST_F(ListBarProcess, ASmartListDeletedWhileItsEditorIsOpenIsSavedAsANewOne)
{
    openPanel();
    const QStringList before = storedListNames();
    const auto smart = testsupport::query(storePath(), QStringLiteral("SELECT ZNAME FROM ZPASTELIST WHERE ZLISTTYPE = 1 ORDER BY ZSORTWEIGHT"));
    ASSERT_TRUE(smart && !smart->isEmpty());
    const QString name = smart->front().value(0);
    const int tab = int(before.indexOf(name));
    ASSERT_GE(tab, 0);
    QList<QRect> tabs;
    ASSERT_TRUE(waitUntil([&] { return (tabs = strip->tabs(screen())).size() > tab; }, 30000));

    // "Edit List" opens the editor; the panel goes as the editor takes the keyboard.
    chooseFromMenuAt(tabs[tab].center(), 0);
    const auto editor = [&] {
        for (const Window& window : windowsOf(velmo->process.processId()))
            if (window.name == QLatin1String("Edit Smart List"))
                return window.frame;
        return QRect();
    };
    ASSERT_TRUE(waitUntil([&] { return editor().isValid(); }, 30000));

    // The panel again, and the list's "Delete List", confirmed.
    if (!panel().isValid())
        openPanel();
    ASSERT_TRUE(waitUntil([&] { return (tabs = strip->tabs(screen())).size() > tab; }, 30000));
    chooseFromMenuAt(tabs[tab].center(), 1);
    ASSERT_TRUE(waitUntil([&] { return dialogOpen(); }, 30000));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil([&] { return !storedListNames().contains(name); }, 30000));

    // Save in the editor: told, and the default answer saves the rule anew.
    const QRect frame = editor();
    ASSERT_TRUE(frame.isValid());
    ASSERT_TRUE(movePointer(frame.center()));
    ASSERT_TRUE(xdotool({"click", "1"}));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    ASSERT_TRUE(waitUntil([&] { return velmo->output.contains("The edited smart list was deleted") || !velmo->running(); }, 30000));
    ASSERT_TRUE(velmo->running());
    ASSERT_TRUE(waitUntil([&] { return dialogOpen(); }, 30000));
    ASSERT_TRUE(xdotool({"key", "Return"}));
    EXPECT_TRUE(waitUntil([&] { return storedListNames().contains(name); }, 30000)) << storedListNames().join(u',').toStdString();
    EXPECT_TRUE(waitUntil([&] { return !editor().isValid(); }, 30000)) << "the editor closed";
    EXPECT_TRUE(velmo->running());
}

// The first half of a user's day with the real Velmo, each moment its own
// test: the first start, copies of every kind made by other programs, the
// panel's search, pastes into a GTK field of another process, delete and
// undo, lists and a smart list. Steps the process tests already drive by X
// input (pastes into Qt fields and terminals, Alt+Return, quick-paste
// digits, Delete List from a tab's menu) are not driven twice here.

#include "TestSupport/Journey.h"
#include "TestSupport/StoreQuery.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>
#include <QUrl>

#include <gtest/gtest.h>

using namespace journey;

namespace {

QString storePath(const Session& s) { return velmoprocess::storeFolder(s.home) + QStringLiteral("/Velmo.sqlite"); }

// Rows of a query on Velmo's store, read only while Velmo runs.
QList<QStringList> storeRows(const Session& s, const QString& sql)
{
    return testsupport::query(storePath(s), sql).value_or(QList<QStringList>());
}

QStringList storedTexts(const Session& s)
{
    QStringList texts;
    for (const QStringList& row : storeRows(s, QStringLiteral("SELECT ZTEXT FROM ZPASTEITEM ORDER BY ZTIMESTAMP, Z_PK")))
        texts << row.value(0);
    return texts;
}

// The cards the open panel shows.
int cardsShown(Session& s)
{
    int cards = 0;
    for (const AccessibleNode& node : s.tree->snapshot())
        cards += firstItem()(node) ? 1 : 0;
    return cards;
}

// What a screen reader reads of the open panel's cards, top to bottom.
QStringList cardNames(Session& s)
{
    std::vector<AccessibleNode> cards;
    for (const AccessibleNode& node : s.tree->snapshot())
        if (firstItem()(node))
            cards.push_back(node);
    std::stable_sort(cards.begin(), cards.end(), [](const AccessibleNode& a, const AccessibleNode& b) { return a.extents.top() < b.extents.top(); });
    QStringList names;
    for (const AccessibleNode& card : cards)
        names << card.name;
    return names;
}

// The panel's count of its items ("1 item", "6 items").
NodePredicate itemCount(int count)
{
    const QString text = count == 1 ? QStringLiteral("1 item") : QStringLiteral("%1 items").arg(count);
    return [text](const AccessibleNode& n) { return n.role == QLatin1String("label") && n.name == text; };
}

// The panel shows `count` cards and says so.
::testing::AssertionResult panelShowsCards(Session& s, int count)
{
    if (::testing::AssertionResult said = s.waitFor(itemCount(count), QStringLiteral("count of %1 items").arg(count)); !said)
        return said;
    if (!waitUntil([&] { return cardsShown(s) == count; }, stepTimeout()))
        return ::testing::AssertionFailure() << "the panel shows " << cardsShown(s) << " cards, not " << count;
    return ::testing::AssertionSuccess();
}

// The window the window manager names active.
QString activeWindow()
{
    return testsupport::runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).trimmed();
}

// A GTK text field in another process (python3-gi). It prints "ready
// <window>", then its text after every change as "text:<text>".
class GtkField {
public:
    GtkField()
    {
        static const char* const script = R"(
import gi
gi.require_version('Gtk', '3.0')
gi.require_version('GdkX11', '3.0')
from gi.repository import Gtk, GLib, GdkX11
window = Gtk.Window(title='GTK paste target')
window.set_default_size(420, 60)
field = Gtk.Entry()
window.add(field)
field.connect('changed', lambda entry: print('text:' + entry.get_text(), flush=True))
window.connect('destroy', Gtk.main_quit)
window.show_all()
GLib.idle_add(lambda: print('ready %d' % window.get_window().get_xid(), flush=True) and False)
Gtk.main()
)";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("x11"));
        env.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The system's Python, which has the GObject bindings.
        process.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral("-c"), QString::fromLatin1(script)});
    }
    ~GtkField()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    GtkField(const GtkField&) = delete;
    GtkField& operator=(const GtkField&) = delete;

    QByteArray& read()
    {
        output += process.readAllStandardOutput();
        return output;
    }
    // Its window, once shown; empty when it did not show.
    QString waitForWindow()
    {
        if (!waitUntil([&] { return read().contains('\n') && read().contains("ready "); }, 30000))
            return {};
        const qsizetype at = output.indexOf("ready ") + 6;
        return QString::fromLatin1(output.mid(at, output.indexOf('\n', at) - at));
    }
    QByteArray last()
    {
        const QList<QByteArray> lines = read().split('\n');
        for (auto it = lines.crbegin(); it != lines.crend(); ++it)
            if (it->startsWith("text:"))
                return it->mid(5);
        return {};
    }

    QProcess process;
    QByteArray output;
};

// A click into another program's window makes it the active one.
::testing::AssertionResult activateByClick(const QString& window)
{
    const QRect area = testsupport::windowGeometry(window);
    if (!area.isValid())
        return ::testing::AssertionFailure() << "no window " << qPrintable(window);
    if (!waitUntil([&] { return (activeWindow() == window) || (click(area.center()) && waitUntil([&] { return activeWindow() == window; }, 2000)); },
                   stepTimeout()))
        return ::testing::AssertionFailure() << "the window " << qPrintable(window) << " does not become active";
    return ::testing::AssertionSuccess();
}

// "+" → `entry`: the new list's name typed into the prompt (a smart list's
// editor is left open).
::testing::AssertionResult chooseFromPlus(Session& s, const QString& entry)
{
    if (::testing::AssertionResult opened = s.openMenuOn(button(QStringLiteral("+")), QStringLiteral("new list button"), 1); !opened)
        return opened;
    return s.clickOn(testsupport::menuEntryNamed(entry), entry);
}

NodePredicate focusedText()
{
    return [](const AccessibleNode& n) { return n.role == QLatin1String("text") && n.focused; };
}

// The pointer pressed at the first point, moved through the others in small
// steps, released at the last.
::testing::AssertionResult dragThrough(const QList<QPoint>& path)
{
    if (!moveTo(path.front()) || !xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}))
        return ::testing::AssertionFailure() << "xdotool could not press";
    for (qsizetype leg = 1; leg < path.size(); ++leg)
        for (int step = 1; step <= 6; ++step)
            if (!moveTo(path[leg - 1] + (path[leg] - path[leg - 1]) * step / 6))
                return ::testing::AssertionFailure() << "xdotool could not move";
    if (!xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}))
        return ::testing::AssertionFailure() << "xdotool could not release";
    return ::testing::AssertionSuccess();
}

} // namespace

// The welcome greets the first start; read and closed with the window's
// close, it does not come again at the next start.
TEST(DayJourney, TheWelcomeIsReadAndClosedAtTheFirstStartOnly)
{
    const QString title = QStringLiteral("Welcome to Velmo");
    const NodePredicate welcome = [title](const AccessibleNode& n) { return n.ancestors.isEmpty() && n.name == title; };
    QString home;
    {
        Options first;
        first.firstStart = true;
        Session s(QStringLiteral("day-first-start"), first);
        home = s.home;
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.waitFor(welcome, QStringLiteral("welcome window")));
        AccessibleNode continueButton;
        ASSERT_TRUE(s.waitFor([title](const AccessibleNode& n) { return n.window == title && n.role == QLatin1String("push button") && n.name == QLatin1String("Continue"); },
                              QStringLiteral("Continue button"), &continueButton));
        // What a screen reader reads of it: a heading and the features.
        QStringList read;
        for (const AccessibleNode& node : s.tree->snapshot())
            if (node.window == title && node.role == QLatin1String("label") && !node.name.isEmpty())
                read << node.name;
        EXPECT_TRUE(read.contains(title)) << qPrintable(read.join(QLatin1Char('|')));
        EXPECT_GE(read.size(), 5) << qPrintable(read.join(QLatin1Char('|')));
        saveScreen(QStringLiteral("day-welcome.png"));
        // Closed as a person closes a window, not by Continue.
        ASSERT_TRUE(click(continueButton.centre() - QPoint(0, 60)));
        // The window manager closes the active window.
        ASSERT_TRUE(waitUntil([&] {
            return testsupport::runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")})
                       .trimmed()
                == title;
        }, stepTimeout())) << "the welcome is not the active window";
        // Pressed again, as a person would, while the welcome is still the
        // active window: a busy window manager may miss the first.
        const auto welcomeActive = [&] {
            return testsupport::runProgramOutput(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow"), QStringLiteral("getwindowname")})
                       .trimmed()
                == title;
        };
        bool closed = false;
        for (QDeadlineTimer deadline(stepTimeout()); !closed && !deadline.hasExpired();) {
            if (welcomeActive())
                key(QStringLiteral("alt+F4"));
            closed = s.tree->waitForNone(welcome, 5000);
        }
        saveScreen(QStringLiteral("day-welcome-closed.png"));
        ASSERT_TRUE(closed) << "the welcome stays:\n" << qPrintable(AccessibilityTree::describe(s.tree->snapshot())) << s.velmo->output.right(3000).constData();
        ASSERT_TRUE(s.alive());
        // The day goes on: the panel opens.
        ASSERT_TRUE(s.openPanel());
    }
    Options later;
    later.firstStart = true; // the stored setting decides
    later.home = home;
    Session again(QStringLiteral("day-first-start"), later);
    ASSERT_TRUE(again.start());
    ASSERT_TRUE(again.velmo->waitFor(QStringLiteral("Not the first start: no welcome"), stepTimeout())) << again.velmo->output.constData();
    EXPECT_FALSE(again.tree->find(welcome)) << "the welcome came again";
    ASSERT_TRUE(again.openPanel());
    EXPECT_FALSE(again.tree->find(welcome));
}

// Copies other programs make of text, HTML or RTF alone, an image, files
// and a link: each is a card of the panel and an item of the store.
TEST(DayJourney, CopiesOfEveryKindByOtherProgramsShowInThePanel)
{
    Session s(QStringLiteral("day-copies"));
    ASSERT_TRUE(s.start());
    QByteArray png;
    {
        QImage image(40, 30, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        QBuffer buffer(&png);
        ASSERT_TRUE(buffer.open(QIODevice::WriteOnly) && image.save(&buffer, "PNG"));
    }
    const QString file = s.home + QStringLiteral("/report.txt");
    {
        QFile report(file);
        ASSERT_TRUE(report.open(QIODevice::WriteOnly) && report.write("figures") > 0);
    }
    const struct {
        QByteArray data;
        const char* target;
    } copies[] = {
        {"plain words copied", "UTF8_STRING"},
        {"<p>Only <b>marked up</b> words</p>", "text/html"},
        {"{\\rtf1\\ansi Only {\\i rich} words}", "text/rtf"},
        {png, "image/png"},
        {QUrl::fromLocalFile(file).toEncoded() + "\r\n", "text/uri-list"},
        {"https://example.org/day", "UTF8_STRING"},
    };
    for (const auto& copy : copies) {
        SCOPED_TRACE(copy.target);
        ASSERT_TRUE(s.copy(copy.data, QString::fromLatin1(copy.target)));
    }
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(panelShowsCards(s, 6));
    saveScreen(QStringLiteral("day-copies.png"));
    // Each card as a screen reader reads it, newest first.
    const QStringList read = {QStringLiteral("https://example.org/day"), file, QStringLiteral("Image"),
                              QStringLiteral("Only rich words"), QStringLiteral("Only marked up words"),
                              QStringLiteral("plain words copied")};
    EXPECT_TRUE(waitUntil([&] { return cardNames(s) == read; }, stepTimeout())) << qPrintable(cardNames(s).join(QLatin1Char('|')));
    // Each kind as stored, oldest first.
    QStringList kinds;
    ASSERT_TRUE(waitUntil([&] {
        kinds.clear();
        for (const QStringList& row : storeRows(s, QStringLiteral("SELECT ZBASEUNIFORMTYPE, ZTEXT FROM ZPASTEITEM ORDER BY ZTIMESTAMP, Z_PK")))
            kinds << row.join(QLatin1Char('='));
        return kinds.size() == 6;
    }, stepTimeout())) << qPrintable(kinds.join(QLatin1Char('\n')));
    const QStringList expected = {
        QStringLiteral("public.text=plain words copied"),
        QStringLiteral("public.text=Only marked up words"),
        QStringLiteral("public.text=Only rich words"),
        QStringLiteral("public.image="),
        QStringLiteral("public.file-url=") + file,
        QStringLiteral("public.url=https://example.org/day"),
    };
    EXPECT_EQ(kinds.join(QLatin1Char('\n')).toStdString(), expected.join(QLatin1Char('\n')).toStdString());
    EXPECT_TRUE(s.alive());
}

// The panel's search: a typed term leaves its match first, Return pastes it
// into a GTK field of another process; Delete removes the newest item and
// Ctrl+Z brings it back.
TEST(DayJourney, SearchPastesIntoAGtkFieldAndADeleteIsUndone)
{
    Session s(QStringLiteral("day-search"));
    ASSERT_TRUE(s.start());
    GtkField field;
    const QString window = field.waitForWindow();
    ASSERT_FALSE(window.isEmpty()) << "no GTK window (python3-gi, gir1.2-gtk-3.0: scripts/install-deps.sh)";
    for (const char* text : {"alpha morning note", "lunch at noon with Ana", "gamma evening plans"})
        ASSERT_TRUE(s.copy(text));

    // Delete, then undo.
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(panelShowsCards(s, 3));
    key(QStringLiteral("Delete"));
    ASSERT_TRUE(waitUntil([&] { return !storedTexts(s).contains(QStringLiteral("gamma evening plans")); }, stepTimeout()))
        << qPrintable(storedTexts(s).join(QLatin1Char('|')));
    ASSERT_TRUE(panelShowsCards(s, 2));
    saveScreen(QStringLiteral("day-deleted.png"));
    key(QStringLiteral("ctrl+z"));
    ASSERT_TRUE(waitUntil([&] { return storedTexts(s).contains(QStringLiteral("gamma evening plans")); }, stepTimeout()))
        << "the undo did not bring the item back: " << qPrintable(storedTexts(s).join(QLatin1Char('|')));
    ASSERT_TRUE(panelShowsCards(s, 3));
    key(QStringLiteral("Escape"));
    ASSERT_TRUE(s.tree->waitForNone(Session::panelShown(), stepTimeout()));

    // The search, then Return into the GTK field.
    ASSERT_TRUE(activateByClick(window));
    ASSERT_TRUE(s.openPanel());
    type(QStringLiteral("lunch"));
    ASSERT_TRUE(panelShowsCards(s, 1));
    EXPECT_EQ(cardNames(s).value(0).toStdString(), "lunch at noon with Ana");
    saveScreen(QStringLiteral("day-search.png"));
    key(QStringLiteral("Return"));
    ASSERT_TRUE(waitUntil([&] { return field.last() == "lunch at noon with Ana"; }, stepTimeout()))
        << field.output.constData() << s.velmo->output.right(3000).constData();
    EXPECT_EQ(activeWindow(), window) << "the GTK window is active again";
    saveScreen(QStringLiteral("day-gtk-paste.png"));
    EXPECT_TRUE(s.alive());
}

namespace {

// The names of the lists in the order the strip shows them, as stored.
QStringList storedListNames(const Session& s)
{
    QStringList names;
    for (const QStringList& row : storeRows(s, QStringLiteral("SELECT ZNAME FROM ZPASTELIST ORDER BY ZSORTWEIGHT, Z_PK")))
        names << row.value(0);
    return names;
}

QString listOfItem(const Session& s, const QString& text)
{
    for (const QStringList& row : storeRows(s, QStringLiteral("SELECT i.ZTEXT, COALESCE(l.ZNAME, '') FROM ZPASTEITEM i "
                                                              "LEFT JOIN ZPASTELIST l ON i.ZLIST = l.Z_PK")))
        if (row.value(0) == text)
            return row.value(1);
    return {};
}

// A new normal list named `name` from "+", its prompt answered.
::testing::AssertionResult createList(Session& s, const QString& name)
{
    if (::testing::AssertionResult chosen = chooseFromPlus(s, QStringLiteral("Create Normal List")); !chosen)
        return chosen;
    if (::testing::AssertionResult prompt = s.waitFor(focusedText(), QStringLiteral("the new list's name field")); !prompt)
        return prompt;
    key(QStringLiteral("ctrl+a"));
    type(name);
    key(QStringLiteral("Return"));
    return s.waitFor(label(name), QStringLiteral("tab \"%1\"").arg(name));
}

// The strip's tabs in sight, left to right.
std::vector<AccessibleNode> tabsInSight(Session& s)
{
    std::vector<AccessibleNode> tabs;
    const std::optional<AccessibleNode> plus = s.tree->find(button(QStringLiteral("+")));
    const std::optional<AccessibleNode> view = s.tree->find(Session::panelShown());
    if (!plus || !view)
        return tabs;
    for (const AccessibleNode& n : s.tree->snapshot())
        if (n.role == QLatin1String("label") && std::abs(n.centre().y() - plus->centre().y()) <= 3
            && n.extents.left() >= view->extents.left() && n.extents.right() < plus->extents.left())
            tabs.push_back(n);
    std::sort(tabs.begin(), tabs.end(), [](const AccessibleNode& a, const AccessibleNode& b) { return a.extents.left() < b.extents.left(); });
    return tabs;
}

// The wheel over the strip, a few notches at a time (`notch` 4 towards
// its start, 5 towards its end), until the tab named `name` is in sight.
::testing::AssertionResult wheelStripTo(Session& s, const QString& name, int notch)
{
    const auto inSight = [&] {
        const std::vector<AccessibleNode> tabs = tabsInSight(s);
        return std::any_of(tabs.begin(), tabs.end(), [&](const AccessibleNode& tab) { return tab.name == name; });
    };
    for (int turn = 0; turn < 12 && !inSight(); ++turn) {
        const std::optional<AccessibleNode> plus = s.tree->find(button(QStringLiteral("+")));
        const std::optional<AccessibleNode> view = s.tree->find(Session::panelShown());
        if (!plus || !view)
            return ::testing::AssertionFailure() << "no list strip in the panel";
        moveTo(QPoint((view->extents.left() + plus->extents.left()) / 2, plus->centre().y()));
        xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("4"), QStringLiteral("--delay"),
                 QStringLiteral("20"), QString::number(notch)});
    }
    if (!inSight())
        return ::testing::AssertionFailure() << "the wheel does not bring the tab \"" << qPrintable(name) << "\" into sight";
    return ::testing::AssertionSuccess();
}

} // namespace

// A list made from "+", renamed from its tab's menu, filled by dragging a
// card across the strip over other tabs, then dragged to the front of the
// strip, where it lands first.
TEST(DayJourney, AListIsRenamedFilledByADragAndDraggedToTheFront)
{
    Session s(QStringLiteral("day-lists"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("quarterly report draft"));
    ASSERT_TRUE(s.copy("budget for the offsite"));
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(createList(s, QStringLiteral("Work")));
    ASSERT_TRUE(wheelStripTo(s, QStringLiteral("Work"), 5));

    // Renamed from its menu.
    ASSERT_TRUE(chooseFromMenuOf(s, label(QStringLiteral("Work")), QStringLiteral("tab \"Work\""), QStringLiteral("Edit List")));
    ASSERT_TRUE(s.waitFor(focusedText(), QStringLiteral("the list's name field")));
    saveScreen(QStringLiteral("day-list-rename.png"));
    key(QStringLiteral("ctrl+a"));
    type(QStringLiteral("Projects"));
    key(QStringLiteral("Return"));
    ASSERT_TRUE(s.waitFor(label(QStringLiteral("Projects")), QStringLiteral("tab \"Projects\"")));
    ASSERT_TRUE(waitUntil([&] { return storedListNames(s).contains(QStringLiteral("Projects")); }, stepTimeout()))
        << qPrintable(storedListNames(s).join(QLatin1Char('|')));
    EXPECT_FALSE(storedListNames(s).contains(QStringLiteral("Work")));
    // All's cards, with the list's tab in sight.
    ASSERT_TRUE(wheelStripTo(s, QStringLiteral("All"), 4));
    ASSERT_TRUE(s.clickOn(label(QStringLiteral("All")), QStringLiteral("tab \"All\"")));
    ASSERT_TRUE(panelShowsCards(s, 2));
    ASSERT_TRUE(wheelStripTo(s, QStringLiteral("Projects"), 5));

    // The newest card dragged up into the strip, over the tabs before the
    // list, onto it.
    AccessibleNode card;
    ASSERT_TRUE(s.waitFor(firstItem(), QStringLiteral("the newest card"), &card));
    std::vector<AccessibleNode> tabs = tabsInSight(s);
    ASSERT_GE(tabs.size(), 3u) << "tabs in sight";
    ASSERT_EQ(tabs.back().name, QStringLiteral("Projects"));
    const QPoint onList = tabs.back().centre();
    ASSERT_TRUE(dragThrough({card.centre(), card.centre() - QPoint(0, 20), tabs[0].centre(), tabs[1].centre(), onList,
                             onList + QPoint(2, 0)}));
    EXPECT_TRUE(waitUntil([&] { return listOfItem(s, QStringLiteral("budget for the offsite")) == QLatin1String("Projects"); },
                          stepTimeout()))
        << "the dropped item is in \"" << qPrintable(listOfItem(s, QStringLiteral("budget for the offsite"))) << "\"";
    EXPECT_TRUE(listOfItem(s, QStringLiteral("quarterly report draft")).isEmpty());
    ASSERT_TRUE(s.alive());

    // The list's tab dragged to the strip's start, held at its edge until
    // All comes into sight, and dropped before All.
    ASSERT_TRUE(waitUntil(inputFree, stepTimeout()));
    AccessibleNode projects;
    ASSERT_TRUE(s.waitFor(label(QStringLiteral("Projects")), QStringLiteral("tab \"Projects\""), &projects));
    AccessibleNode view;
    ASSERT_TRUE(s.waitFor(Session::panelShown(), QStringLiteral("panel"), &view));
    const int y = projects.centre().y();
    // Inside the strip, within its fade at the start.
    const QPoint edge(view.extents.left() + 12, y);
    ASSERT_TRUE(moveTo(projects.centre()));
    ASSERT_TRUE(xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}));
    for (int step = 1; step <= 10; ++step)
        ASSERT_TRUE(moveTo(projects.centre() + (edge - projects.centre()) * step / 10));
    const auto allInSight = [&] {
        const std::optional<AccessibleNode> all = s.tree->find(label(QStringLiteral("All")));
        return all && all->extents.left() >= view.extents.left();
    };
    QDeadlineTimer held(stepTimeout());
    for (int wiggle = 0; !allInSight() && !held.hasExpired(); ++wiggle)
        ASSERT_TRUE(moveTo(edge + QPoint(wiggle % 2, 0)));
    saveScreen(QStringLiteral("day-list-held-at-start.png"));
    const std::optional<AccessibleNode> all = s.tree->find(label(QStringLiteral("All")));
    ASSERT_TRUE(all && allInSight()) << "a drag held at the strip's start does not bring All into sight";
    ASSERT_TRUE(moveTo(QPoint(all->extents.left() + 2, y)));
    ASSERT_TRUE(moveTo(QPoint(all->extents.left() + 1, y)));
    saveScreen(QStringLiteral("day-list-dragged-to-front.png"));
    ASSERT_TRUE(xdotool({QStringLiteral("mouseup"), QStringLiteral("1")}));
    EXPECT_TRUE(waitUntil([&] { return storedListNames(s).value(0) == QLatin1String("Projects"); }, stepTimeout()))
        << "stored order: " << qPrintable(storedListNames(s).join(QLatin1Char('|')));
    EXPECT_TRUE(waitUntil([&] {
        const std::vector<AccessibleNode> shown = tabsInSight(s);
        return !shown.empty() && shown.front().name == QLatin1String("Projects");
    }, stepTimeout())) << "the strip does not show the list first";
    saveScreen(QStringLiteral("day-list-first.png"));
    EXPECT_TRUE(s.alive());
}

// A smart list made in its editor holds the new copies its rule accepts,
// and only those.
TEST(DayJourney, ASmartListHoldsTheNewCopiesItsRuleAccepts)
{
    Session s(QStringLiteral("day-smart-list"));
    ASSERT_TRUE(s.start());
    ASSERT_TRUE(s.copy("lunch menu for Friday"));
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(chooseFromPlus(s, QStringLiteral("Create Smart List")));
    const QString editor = QStringLiteral("Edit Smart List");
    const auto inEditor = [editor](const QString& role, const QString& name) {
        return [=](const AccessibleNode& n) { return n.window == editor && n.role == role && n.name == name; };
    };
    ASSERT_TRUE(s.waitFor(focusedText(), QStringLiteral("the smart list's name field")));
    type(QStringLiteral("Invoices"));
    // The condition's kind: Contains Text, two below Creation Date.
    ASSERT_TRUE(s.clickOn(inEditor(QStringLiteral("combo box"), QStringLiteral("Creation Date")), QStringLiteral("kind of condition")));
    ASSERT_TRUE(waitUntil([&] { return !inputFree(); }, stepTimeout())) << "no list of kinds opened";
    key(QStringLiteral("Down"));
    key(QStringLiteral("Down"));
    key(QStringLiteral("Return"));
    ASSERT_TRUE(s.waitFor(inEditor(QStringLiteral("combo box"), QStringLiteral("Contains Text")), QStringLiteral("Contains Text chosen")));
    // The keywords field, in the condition's row.
    AccessibleNode kind, keywords;
    ASSERT_TRUE(s.waitFor(inEditor(QStringLiteral("combo box"), QStringLiteral("Contains Text")), QStringLiteral("kind"), &kind));
    ASSERT_TRUE(s.waitFor([editor, &kind](const AccessibleNode& n) { return n.window == editor && n.role == QLatin1String("text") && n.centre().y() == kind.centre().y(); },
                          QStringLiteral("the keywords field"), &keywords));
    ASSERT_TRUE(click(keywords.centre()));
    type(QStringLiteral("invoice"));
    saveScreen(QStringLiteral("day-smart-list-editor.png"));
    AccessibleNode save;
    ASSERT_TRUE(s.waitFor([editor](const AccessibleNode& n) { return n.window == editor && n.role == QLatin1String("push button") && n.name == QLatin1String("Save") && n.enabled; },
                          QStringLiteral("enabled Save"), &save));
    ASSERT_TRUE(click(save.centre()));
    ASSERT_TRUE(s.tree->waitForNone([editor](const AccessibleNode& n) { return n.window == editor; }, stepTimeout()));
    ASSERT_TRUE(waitUntil([&] { return storedListNames(s).contains(QStringLiteral("Invoices")); }, stepTimeout()))
        << qPrintable(storedListNames(s).join(QLatin1Char('|')));

    // New copies, one the rule accepts.
    ASSERT_TRUE(s.copy("invoice 42 for March"));
    ASSERT_TRUE(s.copy("coffee order for the team"));
    ASSERT_TRUE(s.openPanel());
    ASSERT_TRUE(wheelStripTo(s, QStringLiteral("Invoices"), 5));
    ASSERT_TRUE(s.clickOn(label(QStringLiteral("Invoices")), QStringLiteral("tab \"Invoices\"")));
    ASSERT_TRUE(panelShowsCards(s, 1));
    EXPECT_EQ(cardNames(s).join(QLatin1Char('|')).toStdString(), "invoice 42 for March");
    saveScreen(QStringLiteral("day-smart-list.png"));
    // What it shows, read from the clipboard it is copied to.
    key(QStringLiteral("ctrl+c"));
    EXPECT_TRUE(waitUntil([&] {
        return testsupport::runProgramOutput(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"), QStringLiteral("clipboard")})
            == QLatin1String("invoice 42 for March");
    }, stepTimeout()));
    EXPECT_TRUE(s.alive());
}

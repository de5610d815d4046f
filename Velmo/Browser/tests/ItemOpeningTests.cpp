// Opening a file or link item and showing its file, from the context menu
// and the main menu, with the default applications of this test's home.

#include "Velmo/Browser/tests/BrowserFixture.h"

#include "Platform/Desktop/FileBookmark.h"
#include "Velmo/PasteBack/PasteItemOpening.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QAction>
#include <QContextMenuEvent>
#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QTest>

using namespace browsertest;

namespace {

// Missing parent folders are made first and old content is dropped, so a test can call this again
// to empty a file that SetUp() wrote. The execute bit is added to the permissions the file already
// has. A failed open ends this helper only; the caller runs on.
void writeFile(const QString& path, const QByteArray& content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(content);
    f.close();
    if (executable)
        f.setPermissions(f.permissions() | QFileDevice::ExeOwner);
}

// Lists what a person can read in the menu. Hidden actions and separators are skipped, so two
// titles can be neighbours here with a separator between them. The part after a tab is the
// shortcut and is cut off: "Open", a tab and "Ctrl+O" give "Open".
QStringList titles(const QMenu* menu)
{
    QStringList out;
    for (const QAction* action : menu->actions())
        if (action->isVisible() && !action->isSeparator())
            out << action->text().section(QLatin1Char('\t'), 0, 0);
    return out;
}

// Matches the same shortened title as titles() but also looks at hidden actions. The first match
// wins, and a title the menu lacks gives nullptr, so callers assert the result before using it.
QAction* actionTitled(const QMenu* menu, const QString& title)
{
    for (QAction* action : menu->actions())
        if (action->text().section(QLatin1Char('\t'), 0, 0) == title)
            return action;
    return nullptr;
}

// The event goes to the viewport, whose coordinates visualRect() uses. sendEvent() delivers it
// before returning, so menuOf() can ask for the shown menu straight after.
void rightClick(PasteItemViewController& browser, int row)
{
    QWidget* viewport = browser.grid()->viewport();
    const QPoint pos = browser.grid()->visualRect(browser.dataSource()->index(row)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, viewport->mapToGlobal(pos), Qt::NoModifier);
    QCoreApplication::sendEvent(viewport, &event);
}

// A click on a menu entry, as a person chooses it; the menu closes.
void clickEntry(QMenu* shown, QAction* action)
{
    // The menu may be deleted while it closes. The pointer then turns null, and the last wait
    // takes that as closed.
    QPointer<QMenu> menu(shown);
    ASSERT_TRUE(testsupport::waitUntil([&] { return menu && menu->isVisible(); }));
    const QPoint pos = menu->actionGeometry(action).center();
    QTest::mouseMove(menu, pos);
    QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, pos);
    EXPECT_TRUE(testsupport::waitUntil([&] { return !menu || !menu->isVisible(); }));
}

} // namespace

// A file manager on the private session bus the test starts.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    QList<QStringList> shown;
public slots:
    // The slot's name and its two parameters form the D-Bus method that callers see, so the second
    // parameter must stay although it is not read.
    void ShowItems(const QStringList& uris, const QString&) { shown << uris; }
};

// Gives the tests a desktop of their own: a shell script as viewer, a .desktop entry for it and a
// mimeapps.list that makes it the default for text, https links and folders. The viewer leaves its
// arguments in a record file, which waitForRecord() reads and removes, so a test sees what the
// started program was given. Rows 0, 1 and 2 hold the file, link and text item.
class ItemOpening : public BrowserFixture {
protected:
    void SetUp() override
    {
        BrowserFixture::SetUp();
        const QString home = testsupport::homePath();
        record = home + QStringLiteral("/viewer-record");
        QFile::remove(record);
        // A viewer that writes the arguments it was started with.
        const QString bin = home + QStringLiteral("/bin");
        // The script writes one argument per line to a .part file and renames it at the end.
        // waitForRecord() looks only for the final name, so it cannot read a half-written list.
        writeFile(bin + QStringLiteral("/velmo-fixture-viewer"),
                  QStringLiteral("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '%1.part'\nmv '%1.part' '%1'\n")
                      .arg(record)
                      .toUtf8(),
                  true);
        qputenv("PATH", (bin + QStringLiteral(":/usr/bin:/bin")).toUtf8());
        // A desktop name would let a mimeapps.list for that desktop come before the one written
        // here.
        qunsetenv("XDG_CURRENT_DESKTOP");
        writeFile(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/velmo-fixture-viewer.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Fixture Viewer\nExec=velmo-fixture-viewer %U\n"
                  "MimeType=text/plain;x-scheme-handler/https;inode/directory;\n");
        writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list"),
                  "[Default Applications]\ntext/plain=velmo-fixture-viewer.desktop\n"
                  "x-scheme-handler/https=velmo-fixture-viewer.desktop\ninode/directory=velmo-fixture-viewer.desktop\n");

        // The name holds spaces, a semicolon, a command substitution and something like an option.
        // Were it passed through a shell or split at spaces, the record would not be the one URL
        // the tests expect.
        file = home + QStringLiteral("/Notes; $(id) --help.txt");
        writeFile(file, "notes");
        // Rows, newest first: a file item, a link item, a text item.
        const QList<platform::ObjectID> ids = insertItems(3);
        auto& context = *store->viewContext();
        platform::ObjectPtr fileItem = context.existingObject(ids[0]);
        fileItem->setValue(QStringLiteral("text"), file);
        fileItem->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.file-url"));
        fileItem->setValue(QStringLiteral("fileUrlData"), platform::FileBookmark::create(file));
        platform::ObjectPtr linkItem = context.existingObject(ids[1]);
        // The escaped space and the unescaped $( ) must reach the viewer just as they stand here.
        pasteitem::saveURL(*linkItem, *platform::Url::parse(QStringLiteral("https://example.com/a%20page?q=1&r=$(id)")));
        linkItem->setValue(QStringLiteral("baseUniformType"), QStringLiteral("public.url"));
        context.save();
        showBrowser();
    }

    // Returns the viewer's arguments, one string each, or the marker "<not started>" when no
    // record comes within ten seconds, so a comparison fails with a readable value. The record is
    // removed after reading, which lets the next call wait for a new start. Empty lines are
    // dropped, the one after the last newline among them.
    QStringList waitForRecord()
    {
        if (!testsupport::waitUntil([&] { return QFile::exists(record); }, 10000))
            return {QStringLiteral("<not started>")};
        QFile f(record);
        f.open(QIODevice::ReadOnly);
        QStringList lines = QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QFile::remove(record);
        return lines;
    }

    // Opens the menu of one row by a right click. The selection is cleared first, so what an
    // earlier step selected has no part in it. The result may be null, which callers assert.
    QMenu* menuOf(int row)
    {
        browser->grid()->selectionModel()->clearSelection();
        rightClick(*browser, row);
        return browser->shownContextMenu();
    }

    QString record;
    QString file;
};

TEST_F(ItemOpening, AFileItemOpensWithItsApplicationAndShowsInTheFileManager)
{
    // A session bus of the test's own keeps the call away from any real file manager. --nofork
    // keeps the daemon as this process's child, so kill() ends it, and --print-address=1 sends its
    // address to the output read below.
    QProcess daemon;
    daemon.start(QStringLiteral("dbus-daemon"),
                 {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    ASSERT_TRUE(daemon.waitForStarted(5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return daemon.canReadLine(); }, 10000));
    const QByteArray address = daemon.readLine().trimmed();
    pasteitem::setFileManagerBus(QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("velmo")));
    FakeFileManager manager;
    // A second connection under its own name, so the call travels over the bus from one client to
    // another as it would to a separate program.
    QDBusConnection server = QDBusConnection::connectToBus(QString::fromUtf8(address), QStringLiteral("file-manager"));
    // The object is exported before the service name is taken: whoever finds the name also finds
    // the object.
    ASSERT_TRUE(server.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &manager,
                                      QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(server.registerService(QStringLiteral("org.freedesktop.FileManager1")));

    QMenu* menu = menuOf(0);
    ASSERT_TRUE(menu);
    const QStringList shown = titles(menu);
    const qsizetype show = shown.indexOf(QStringLiteral("Show in File Manager"));
    ASSERT_GE(show, 0) << shown.join(QStringLiteral(", ")).toStdString();
    EXPECT_EQ(shown.value(show + 1), QStringLiteral("Open File with Fixture Viewer"));
    QAction* open = actionTitled(menu, QStringLiteral("Open File with Fixture Viewer"));
    ASSERT_TRUE(open);
    EXPECT_TRUE(open->isEnabled());
    EXPECT_EQ(open->objectName(), QStringLiteral("onOpenItemWithApp"));

    // The picture a person sees.
    menu->adjustSize();
    const QImage picture = menu->grab().toImage();
    EXPECT_GT(picture.height(), 100);

    clickEntry(menu, open);
    EXPECT_EQ(waitForRecord(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)})
        << "the file reaches the viewer as one argument";

    menu = menuOf(0);
    ASSERT_TRUE(menu);
    QAction* reveal = actionTitled(menu, QStringLiteral("Show in File Manager"));
    ASSERT_TRUE(reveal);
    clickEntry(menu, reveal);
    // The slot runs from this thread's event loop, which the wait keeps turning. Exactly one call
    // is expected.
    ASSERT_TRUE(testsupport::waitUntil([&] { return manager.shown.size() == 1; }, 10000));
    EXPECT_EQ(manager.shown.first(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});

    // The main menu names the file's application first, too.
    const auto state = browser->validateMainMenuItem(QStringLiteral("onOpenItemWithApp"));
    EXPECT_TRUE(state.enabled);
    EXPECT_EQ(state.title, QStringLiteral("Open File with Fixture Viewer"));
    EXPECT_TRUE(browser->validateMainMenuItem(QStringLiteral("onShowInFinder")).enabled);
    EXPECT_TRUE(browser->performCommand(QStringLiteral("onOpenItemWithApp")));
    EXPECT_EQ(waitForRecord(), QStringList{QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)});

    // The session bus is put back before the private connections close and the daemon ends, so
    // later tests do not use a bus that is gone.
    pasteitem::setFileManagerBus(QDBusConnection::sessionBus());
    QDBusConnection::disconnectFromBus(QStringLiteral("file-manager"));
    QDBusConnection::disconnectFromBus(QStringLiteral("velmo"));
    daemon.kill();
    daemon.waitForFinished(5000);
}

// "Show in File Manager" was left out with the Open entry when no
// application opens the file's type.
TEST_F(ItemOpening, AFileNoApplicationOpensStillShowsInTheFileManager)
{
    writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list"), "");
    QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/velmo-fixture-viewer.desktop"));
    // Moves the folder's modification time an hour ahead, so a cache that goes by that time
    // notices the removed entry even when it was written moments ago.
    QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-d"), QStringLiteral("+1 hour"),
                                               qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications")});
    QMenu* menu = menuOf(0);
    ASSERT_TRUE(menu);
    const QStringList shown = titles(menu);
    EXPECT_TRUE(shown.contains(QStringLiteral("Show in File Manager"))) << shown.join(QStringLiteral(", ")).toStdString();
    for (const QString& title : shown)
        EXPECT_FALSE(title.startsWith(QStringLiteral("Open File with"))) << title.toStdString();
    menu->close();
}

TEST_F(ItemOpening, ALinkItemOpensWithTheApplicationOfItsScheme)
{
    QMenu* menu = menuOf(1);
    ASSERT_TRUE(menu);
    const QStringList shown = titles(menu);
    EXPECT_TRUE(shown.contains(QStringLiteral("Open with Fixture Viewer"))) << shown.join(QStringLiteral(", ")).toStdString();
    EXPECT_FALSE(shown.contains(QStringLiteral("Show in File Manager")));
    QAction* open = actionTitled(menu, QStringLiteral("Open with Fixture Viewer"));
    ASSERT_TRUE(open);
    // trigger() runs the action without a click, so the menu stays open and is closed by hand
    // below.
    open->trigger();
    EXPECT_EQ(waitForRecord(), QStringList{QStringLiteral("https://example.com/a%20page?q=1&r=$(id)")});
    menu->close();

    // No application for the scheme: no Open item at all.
    writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + QStringLiteral("/mimeapps.list"), "");
    QFile::remove(qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications/velmo-fixture-viewer.desktop"));
    QProcess::execute(QStringLiteral("touch"), {QStringLiteral("-d"), QStringLiteral("+1 hour"),
                                               qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/applications")});
    auto& context = *store->viewContext();
    const platform::ObjectPtr item = context.existingObject(browser->dataSource()->identifier(1));
    pasteitem::saveURL(*item, *platform::Url::parse(QStringLiteral("velmo-unknown-scheme://x")));
    menu = menuOf(1);
    ASSERT_TRUE(menu);
    for (const QString& title : titles(menu))
        EXPECT_FALSE(title.startsWith(QStringLiteral("Open with"))) << title.toStdString();
    menu->close();
}

// The menu shows Ctrl+O beside Open: with the grid focused the key opens
// the same way, the file or the link of the selected item.
TEST_F(ItemOpening, TheOpenKeyOpensTheSelectedItemAsItsMenuItemDoes)
{
    browser->activateWindow();
    browser->grid()->setFocus();
    ASSERT_TRUE(testsupport::waitUntil([&] { return browser->grid()->hasFocus(); }));
    const struct {
        int row;
        QString expected;
    } rows[] = {{0, QUrl::fromLocalFile(file).toString(QUrl::FullyEncoded)},
                {1, QStringLiteral("https://example.com/a%20page?q=1&r=$(id)")}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.row);
        browser->grid()->selectionModel()->clearSelection();
        browser->selectItemManually(r.row, false, false);
        // Built but not shown, so the test owns it. It proves which entry carries Ctrl+O; the key
        // itself is then sent to the grid.
        std::unique_ptr<QMenu> menu(browser->contextMenu(r.row, Qt::NoModifier));
        const QAction* open = itemmenu::actionForKeyEquivalent(*menu, QKeySequence(Qt::ControlModifier | Qt::Key_O));
        ASSERT_TRUE(open);
        EXPECT_EQ(open->objectName(), QStringLiteral("onOpenItemWithApp"));
        QTest::keyClick(browser->grid(), Qt::Key_O, Qt::ControlModifier);
        EXPECT_EQ(waitForRecord(), QStringList{r.expected});
    }
    // An item with nothing to open shows no Ctrl+O, and the key opens nothing.
    browser->grid()->selectionModel()->clearSelection();
    browser->selectItemManually(2, false, false);
    std::unique_ptr<QMenu> menu(browser->contextMenu(2, Qt::NoModifier));
    EXPECT_FALSE(itemmenu::actionForKeyEquivalent(*menu, QKeySequence(Qt::ControlModifier | Qt::Key_O)));
    QTest::keyClick(browser->grid(), Qt::Key_O, Qt::ControlModifier);
    // Turns the event loop, so a start that was queued would happen before the record is looked
    // for.
    drain();
    EXPECT_FALSE(QFile::exists(record));
}

// Row 2 is plain text, so neither the context menu nor the main menu may offer to open it. Then
// the file of row 0 is deleted to cover an item whose target is gone.
TEST_F(ItemOpening, ItemsWithoutAFileOrLinkOfferNeither)
{
    QMenu* menu = menuOf(2);
    ASSERT_TRUE(menu);
    for (const QString& title : titles(menu)) {
        // Open in Pinned Window shows the item itself.
        EXPECT_FALSE(title.startsWith(QStringLiteral("Open")) && title != QStringLiteral("Open in Pinned Window"))
            << title.toStdString();
        EXPECT_NE(title, QStringLiteral("Show in File Manager"));
    }
    menu->close();
    EXPECT_FALSE(browser->validateMainMenuItem(QStringLiteral("onOpenItemWithApp")).enabled);

    // A file that is gone: no entries, and opening it does nothing.
    QFile::remove(file);
    menu = menuOf(0);
    ASSERT_TRUE(menu);
    EXPECT_FALSE(titles(menu).contains(QStringLiteral("Show in File Manager")));
    menu->close();
    // The command still reports true although nothing is started.
    EXPECT_TRUE(browser->performCommand(QStringLiteral("onOpenItemWithApp")));
    drain();
    EXPECT_FALSE(QFile::exists(record));
}

#include "ItemOpeningTests.moc"

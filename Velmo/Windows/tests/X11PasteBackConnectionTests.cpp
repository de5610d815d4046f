// Paste-back as the app wires it, under Xvfb with openbox: requests name
// stored items by URI, the panel hides, the target is a window of another
// process, and the monitor treats the write as Velmo's own.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/ObjectID.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "TestSupport/X11SelectionOwner.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/Windows/tests/X11WindowsTestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Windows/PasteBackConnection.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>

#include <cstdio>

using platform::ObjectPtr;
using testsupport::waitUntil;
using windowstest::clipboardTargets;
using windowstest::readClipboardWithXclip;

namespace {

// Used for a test item's base type and as the key of its stored bytes, so the two agree.
const QString kText = QStringLiteral("public.utf8-plain-text");

// Another process with a focused line edit that prints its text.
class LineEditProcess {
public:
    // Starts this same test binary again, filtered to the one helper test. Its DISABLED_ prefix
    // keeps it out of ordinary runs, and the extra flag lets it run here.
    LineEditProcess()
    {
        // Only the error output is passed on, so a child's complaints appear in the test log. Its
        // standard output stays readable, since that is how it reports.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {"--gtest_also_run_disabled_tests", "--gtest_filter=PasteBackConnectionHelper.DISABLED_LineEdit"});
    }
    ~LineEditProcess()
    {
        // Nothing in the helper ends its event loop, so it has to be killed. Waiting afterwards
        // lets the process be collected before the QProcess object is destroyed.
        process.kill();
        process.waitForFinished(5000);
    }
    // Returns all output since the start and not only the new part, so a line that arrives in two
    // pieces is still found, and one seen before is not lost.
    QByteArray& read()
    {
        output += process.readAllStandardOutput();
        return output;
    }
    quint32 waitForWindow()
    {
        // A sanitised child on a busy machine can take well over ten seconds to show.
        if (!waitUntil([&] { return read().contains("ready "); }, 60000))
            return 0;
        // Skips the six characters of "ready " and reads up to the end of the line: "ready
        // 4194311" gives 4194311. The 0 returned above on a timeout is what callers test for.
        const int at = output.indexOf("ready ") + 6;
        return output.mid(at, output.indexOf('\n', at) - at).toUInt();
    }
    QProcess process;
    QByteArray output;
};

// The whole path from request to clipboard is wired here: the model publishes a copy or paste
// action, the subscription passes it to the connection, and the connection works with the store,
// the router and the monitor. The monitor watches the real clipboard throughout, which lets the
// tests tell a write of Velmo's own from a foreign copy. `statuses` records the texts meant for
// the user.
class X11PasteBackConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        static int n = 0;
        store = std::make_unique<PersistenceController>(QStringLiteral("PasteBackConnection%1").arg(++n),
                                                        QStringLiteral("/dev/null"));
        store->setupContainerAndWait();
        // The counter gives every test its own settings suite as well as its own store.
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.pastebackconnection.%1").arg(n));
        AppSettings::registerDefaults(*settings);
        settings->setInteger(rawValue(AppSettingsKey::appearPosition), 2);
        model = std::make_unique<WindowViewModel>(settings);
        router = std::make_unique<WindowRouter>(*model, settings);
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        monitor = std::make_unique<PasteboardMonitor>(*platform::Pasteboard::general(), *capture, settings);
        // The monitor runs as in the app. The helpers below also call its check directly instead
        // of waiting for the timer.
        monitor->setCheckPasteboardTimerRunning(true);
        connection = std::make_unique<PasteBackConnection>(PasteBackConnection::Services{
            .store = store.get(),
            .monitor = monitor.get(),
            .router = router.get(),
            .windowViewModel = model.get(),
            .settings = settings,
            .showStatus = [this](const QString& text) { statuses << text; },
        });
        // As the AppDelegate subscribes it.
        subscription = model->pasteOrCopyPasteItems.publisher().sink(
            [this](const CopyPasteAction& action) { connection->handleCopyPasteAction(action); });
    }
    void TearDown() override
    {
        // Dropped first, so that no request can reach the connection once it is gone.
        subscription = {};
        // The connection holds raw pointers to the monitor, the router, the model and the store,
        // so it goes before all of them.
        connection.reset();
        // Stopped while the capture and the store still exist, because a check may record into
        // them.
        monitor->setCheckPasteboardTimerRunning(false);
        monitor.reset();
        capture.reset();
        router.reset();
        model.reset();
        store.reset();
    }

    // Makes an item and a separate data object holding the UTF-8 bytes, joins them and saves. The
    // returned URI is the form in which requests name items.
    QByteArray addTextItem(const QString& text)
    {
        auto& context = *store->viewContext();
        ObjectPtr item = context.insertNewObject(PasteItem::entityName);
        item->setValue("text", text);
        item->setValue("baseUniformType", kText);
        ObjectPtr data = context.insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*data, {{kText, text.toUtf8()}});
        item->setToOne("itemData", data);
        context.save();
        return item->objectID().uriString().toUtf8();
    }
    // Items holding `text` (the other program's copy may be recorded meanwhile).
    int itemCount(const QString& text)
    {
        // Every item is fetched and compared here, so items with other texts do not disturb the
        // count.
        int count = 0;
        for (const ObjectPtr& item : store->viewContext()->fetch(platform::FetchRequest(PasteItem::entityName)))
            count += item->value("text").toString() == text;
        return count;
    }
    // Looks the item up again on each call. The URI has to name an existing item: for one that
    // does not resolve, `value(0)` gives a null pointer, which is dereferenced here.
    qint64 copyCount(const QByteArray& uri)
    {
        return PasteBackConnection::resolveItems(*store, {uri}).value(0)->value("copyCount").toLongLong();
    }
    // Another program owns the clipboard, and the monitor has settled that.
    bool otherProgramCopies()
    {
        // `printf` adds no newline, so the clipboard can be compared with exactly "other".
        if (!testsupport::runProgram(QStringLiteral("bash"), {"-c", "printf other | xclip -selection clipboard -i"}))
            return false;
        // xclip takes the selection from its background process, later.
        if (!waitUntil([&] { return readClipboardWithXclip() == QStringLiteral("other"); }, 10000))
            return false;
        // Settled needs both conditions: no read under way, and the last handled change equal to
        // the clipboard's current one. The check is repeated inside the wait, so a change noticed
        // late is picked up too.
        return waitUntil([&] {
            monitor->checkPasteboard(std::nullopt);
            return !monitor->isReading()
                && monitor->pasteboardMonitor().handledChangeCount == platform::Pasteboard::general()->changeCount();
        });
    }
    // Velmo's own write: the monitor has it settled, and a check reads nothing.
    bool writeIsSettled()
    {
        // Taken before the check and compared without waiting. Had the monitor taken the write for
        // a foreign one, it would be reading now or its handled count would lag behind.
        const qint64 count = platform::Pasteboard::general()->changeCount();
        monitor->checkPasteboard(std::nullopt);
        return monitor->pasteboardMonitor().handledChangeCount == count && !monitor->isReading();
    }

    std::unique_ptr<PersistenceController> store;
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<PasteboardCapture> capture;
    std::unique_ptr<PasteboardMonitor> monitor;
    std::unique_ptr<PasteBackConnection> connection;
    platform::Cancellable subscription;
    QStringList statuses;

    void expectFocusBackAfter(const std::function<void()>& hide);
};

} // namespace

// Run as another process by the tests below.
TEST(PasteBackConnectionHelper, DISABLED_LineEdit)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("Paste target"));
    auto* field = new QLineEdit(&window);
    window.resize(300, 60);
    // Prints the whole text after each change. Typing "back" gives text:b, text:ba, text:bac and
    // text:back, while a paste into the empty field gives one line.
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text:%s\n", text.toUtf8().constData());
        // Standard output to a pipe is buffered in blocks, so without the flush the parent would
        // wait for a line that is still held here.
        std::fflush(stdout);
    });
    window.show();
    window.activateWindow();
    field->setFocus();
    // Printed after the window is shown, since the parent takes this line as the sign that it can
    // activate the window. The number is the X11 window ID that it reads back.
    std::printf("ready %llu\n", (unsigned long long)window.winId());
    std::fflush(stdout);
    qApp->exec();
}

TEST_F(X11PasteBackConnection, APasteRequestFromThePanelPastesIntoTheWindowActiveBefore)
{
    // Another program owns the clipboard first.
    ASSERT_TRUE(otherProgramCopies());
    const QByteArray uri = addTextItem(QStringLiteral("pasted by Velmo"));
    // Checks compare with this value, so they do not depend on the count a new item starts with.
    const qint64 copiesBefore = copyCount(uri);

    LineEditProcess target;
    const quint32 window = target.waitForWindow();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(platform::activateWindow(platform::x11::Connection::shared(), window, 5000));
    // The tracker has to know the other process before the panel takes the focus, because from
    // then on the active window is Velmo's own.
    ASSERT_TRUE(waitUntil([&] {
        auto t = connection->targetTracker().target();
        return t && t->application.pid == target.process.processId();
    }));

    // The panel takes the focus, as after the shortcut.
    router->toggleFromShortcut();
    // Only once the panel is active does the test prove something: the paste then has to go to the
    // remembered window and not to the one in front.
    ASSERT_TRUE(waitUntil([&] { return router->floatPanel() && router->floatPanel()->isActiveWindow(); }));
    EXPECT_TRUE(connection->quickPasteKeys().isInstalled()) << "the chord listens while the panel is up";

    model->pasteOrCopyPasteItems.send({CopyPasteAction::Action::paste, CopyPasteAction::PreferTextType::userDefaults(), {uri}});

    // The newline in the expected text makes sure the whole line has arrived. The output is
    // printed on failure.
    EXPECT_TRUE(waitUntil([&] { return target.read().contains("text:pasted by Velmo\n"); }, 10000))
        << target.output.constData();
    EXPECT_FALSE(router->isFloatPanelVisible());
    EXPECT_FALSE(connection->quickPasteKeys().isInstalled());
    EXPECT_TRUE(writeIsSettled());
    // The one item is the one added above. Had the monitor captured the write, there would be two.
    EXPECT_EQ(itemCount(QStringLiteral("pasted by Velmo")), 1) << "no new item for Velmo's own write";
    EXPECT_EQ(copyCount(uri), copiesBefore + 1);
    EXPECT_FALSE(store->viewContext()->hasChanges()) << "the counters are saved";
    EXPECT_TRUE(statuses.isEmpty());
}

TEST_F(X11PasteBackConnection, ACopyRequestLeavesTheItemOnTheClipboard)
{
    ASSERT_TRUE(otherProgramCopies());
    const QByteArray uri = addTextItem(QStringLiteral("copied by Velmo ✓"));
    const qint64 copiesBefore = copyCount(uri);
    model->pasteOrCopyPasteItems.send({CopyPasteAction::Action::copy, CopyPasteAction::PreferTextType::userDefaults(), {uri}});

    // Checked directly after the send: the copy and its message are complete when `send` returns.
    EXPECT_EQ(statuses, QStringList{"1 Item Copied"});
    EXPECT_TRUE(writeIsSettled());
    // Read by another program, and the check mark shows that text beyond ASCII survives the way
    // out.
    EXPECT_EQ(readClipboardWithXclip(), QStringLiteral("copied by Velmo ✓"));
    EXPECT_EQ(itemCount(QStringLiteral("copied by Velmo ✓")), 1) << "no new item for Velmo's own write";
    EXPECT_EQ(copyCount(uri), copiesBefore + 1);
}

TEST_F(X11PasteBackConnection, RequestsNameOnlyItemsOfThisStore)
{
    const QByteArray first = addTextItem(QStringLiteral("one"));
    const QByteArray second = addTextItem(QStringLiteral("two"));
    // The URI is kept after the object is deleted, as a request made before the deletion would
    // have it.
    QByteArray deleted = addTextItem(QStringLiteral("gone"));
    auto& context = *store->viewContext();
    context.deleteObject(PasteBackConnection::resolveItems(*store, {deleted}).value(0));
    context.save();

    struct Row {
        const char* what;
        QList<QByteArray> uris;
        QStringList texts;
    };
    // A well-formed item URI whose store part is not this store's, so it has to be refused for its
    // origin and not for its form.
    const QByteArray foreign = "x-coredata://00000000-0000-0000-0000-000000000000/PasteItem/p1";
    // The first row asks for "two" before "one", which is neither the order of creation nor
    // alphabetical, so only the order of the request can produce it. The other rows show that a
    // bad entry is skipped without losing its neighbours.
    for (const Row& row : std::vector<Row>{
             {"in request order", {second, first}, {"two", "one"}},
             {"a deleted item is left out", {first, deleted}, {"one"}},
             {"another store's item is left out", {foreign, second}, {"two"}},
             {"garbage is left out", {"not a uri", ""}, {}},
         }) {
        SCOPED_TRACE(row.what);
        QStringList texts;
        for (const ObjectPtr& item : PasteBackConnection::resolveItems(*store, row.uris))
            texts << item->value("text").toString();
        EXPECT_EQ(texts, row.texts);
    }

    // A request whose items are all gone does nothing.
    model->pasteOrCopyPasteItems.send({CopyPasteAction::Action::copy, CopyPasteAction::PreferTextType::userDefaults(), {deleted}});
    // No status text either: a copy of nothing is not announced.
    EXPECT_TRUE(statuses.isEmpty());
}

// The panel shown over another process's window and hidden by `hide`: the
// window manager names that window active again and keys typed go there.
void X11PasteBackConnection::expectFocusBackAfter(const std::function<void()>& hide)
{
    LineEditProcess target;
    const quint32 window = target.waitForWindow();
    // A fatal check in a helper leaves only the helper. The tests calling it do nothing
    // afterwards, so that is enough.
    ASSERT_NE(window, 0u);
    platform::x11::Connection* x11 = platform::x11::Connection::shared();
    ASSERT_TRUE(platform::activateWindow(x11, window, 5000));
    ASSERT_TRUE(waitUntil([&] {
        auto t = connection->targetTracker().target();
        return t && t->application.pid == target.process.processId();
    }));
    // Ctrl+W asks for the panel's close, as the app routes it.
    const platform::Cancellable requests = model->showWindow.publisher().sink(
        [this](const WindowViewModel::WindowType& request) { router->handleWindowRequest(request); });

    router->toggleFromShortcut();
    // Asks the window manager and not Qt, because the claim under test is about what the desktop
    // regards as active.
    ASSERT_TRUE(waitUntil([&] {
        return router->floatPanel() && platform::activeWindow(x11) == router->floatPanel()->winId();
    }, 10000));
    hide();
    // The panel has to be gone first; only then does the question of who is active next have a
    // meaning.
    ASSERT_TRUE(waitUntil([&] { return !router->isFloatPanelVisible(); }));
    EXPECT_TRUE(waitUntil([&] { return platform::activeWindow(x11) == window; }, 10000));
    // The keys go to whichever window has the focus, so the target printing "back" shows that it
    // really has the keyboard and is not merely named active.
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {"type", "back"}));
    EXPECT_TRUE(waitUntil([&] { return target.read().contains("text:back\n"); }, 10000)) << target.output.constData();
}

TEST_F(X11PasteBackConnection, EscapeGivesTheFocusBackToTheTarget)
{
    // The key goes through the X server and not straight to the widget, so the panel receives it
    // only if it truly has the focus. Held modifiers are cleared for the keystroke.
    expectFocusBackAfter([] { testsupport::runProgram(QStringLiteral("xdotool"), {"key", "--clearmodifiers", "Escape"}); });
}

TEST_F(X11PasteBackConnection, CtrlWGivesTheFocusBackToTheTarget)
{
    // This way leads through the model: the panel's close becomes a window request, which reaches
    // the router by the subscription made in the helper.
    expectFocusBackAfter([] { testsupport::runProgram(QStringLiteral("xdotool"), {"key", "--clearmodifiers", "ctrl+w"}); });
}

TEST_F(X11PasteBackConnection, TheShortcutAgainGivesTheFocusBackToTheTarget)
{
    // The panel is visible at this point, so the same toggle that opened it now hides it.
    expectFocusBackAfter([this] { router->toggleFromShortcut(); });
}

TEST_F(X11PasteBackConnection, AHideBeforeACopyGivesTheFocusBackToTheTarget)
{
    expectFocusBackAfter([this] { router->orderOutFloatPanel(); });
}

TEST_F(X11PasteBackConnection, ThePlainTextFormOfRichCopiesIsTheirTextAlone)
{
    // Copies as other programs make them, captured by the monitor while
    // another program's window is active.
    testsupport::ForeignWindow editor("VelmoEditor", 4545);
    ASSERT_TRUE(editor.activate());
    const QByteArray html = "<p>Quarterly <b>figures</b> attached</p>";
    const QByteArray rtf = "{\\rtf1\\ansi Meeting {\\i moved} to Tuesday}";
    // With only HTML or RTF on offer the expected text has to be derived from the markup. In the
    // last row plain text is offered as well. Each row has a different text, since the text is
    // used to find its item.
    const struct {
        const char* name;
        QList<testsupport::TestSelectionOwner::Target> offered;
        QString text;
    } rows[] = {
        {"HTML alone", {{"text/html", html}}, QStringLiteral("Quarterly figures attached")},
        {"RTF alone", {{"text/rtf", rtf}}, QStringLiteral("Meeting moved to Tuesday")},
        {"text, HTML and RTF", {{"UTF8_STRING", "bold and plain"}, {"text/html", "<b>bold</b> and plain"},
                                {"text/rtf", "{\\rtf1\\ansi {\\b bold} and plain}"}},
         QStringLiteral("bold and plain")},
    };
    using TextType = CopyPasteAction::PreferTextType;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        {
            // The owner lives only in this block. The item has to be recorded before the block
            // ends, while the owner can still deliver its data, and the clipboard is free for
            // Velmo's write afterwards.
            testsupport::TestSelectionOwner owner(row.offered);
            ASSERT_TRUE(waitUntil([&] { return itemCount(row.text) == 1; }, 10000));
        }
        QByteArray uri;
        // The monitor made this item, so its URI is not known from a helper and has to be looked
        // up by the text.
        for (const ObjectPtr& item : store->viewContext()->fetch(platform::FetchRequest(PasteItem::entityName)))
            if (item->value("text").toString() == row.text)
                uri = item->objectID().uriString().toUtf8();
        // Copy As → Plain Text; Paste As → Plain Text and the most recent
        // item's shortcut write the same form.
        model->pasteOrCopyPasteItems.send({CopyPasteAction::Action::copy, TextType::plainText(TextType::PlainTextType::raw), {uri}});
        EXPECT_EQ(readClipboardWithXclip(), row.text);
        // Reading the text would succeed even if rich forms were offered beside it, so the list of
        // offered types is checked too.
        const QStringList targets = clipboardTargets();
        EXPECT_FALSE(targets.contains(QStringLiteral("text/html"))) << targets.join(u' ').toStdString();
        EXPECT_FALSE(targets.contains(QStringLiteral("text/rtf"))) << targets.join(u' ').toStdString();
        // As copied, the rich text is still there.
        model->pasteOrCopyPasteItems.send({CopyPasteAction::Action::copy, TextType::originText(), {uri}});
        // A row with one offered type looks for that type, so "RTF alone" expects text/rtf; the
        // row with three looks for text/html. This shows that the plain copy before it did not
        // strip the stored item.
        EXPECT_TRUE(clipboardTargets().contains(row.offered.size() == 1 ? QString::fromLatin1(row.offered[0].name)
                                                                        : QStringLiteral("text/html")));
    }
}

// "Paste the Most Recent Item as Plain Text" as the app wires it, under Xvfb
// with openbox: the global hot key, the shell's subscriber, the first item
// of the browser's list and paste-back into a window of another process.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "ShortcutKit/ShortcutManager.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Browser/BrowserBindings.h"
#include "Velmo/Monitor/PasteboardCapture.h"
#include "Velmo/Monitor/PasteboardMonitor.h"
#include "Velmo/Shell/AppDelegate.h"
#include "Velmo/Shell/tests/ShellTestSupport.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Windows/PasteBackConnection.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdio>

using platform::ObjectPtr;
using testsupport::waitUntil;

namespace {

// The shortcut built from these two flags is the one the test presses as ctrl+alt+p: `kCommand`
// goes with the Ctrl key and `kOption` with Alt.
constexpr ModifierFlags kCommand = 0x100000;
constexpr ModifierFlags kOption = 0x80000;

bool xdotool(const QStringList& args) { return testsupport::runProgram(QStringLiteral("xdotool"), args); }

// The clipboard owner's offered types.
QStringList clipboardTargets()
{
    // After a paste this very process owns the clipboard and has to answer xclip's question.
    // `waitUntil` polls the state and lets events run meanwhile, where a blocking
    // `waitForFinished` would hold up the thread.
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-o", "-selection", "clipboard", "-t", "TARGETS"});
    EXPECT_TRUE(xclip.waitForStarted(5000));
    waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000);
    // xclip prints one type per line; skipping empty parts drops the piece after the last newline.
    return QString::fromUtf8(xclip.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// Another process with a focused line edit that prints its text.
class LineEditProcess {
public:
    LineEditProcess()
    {
        // The child's errors go straight to the test's own error output, which leaves its standard
        // output for the "ready" and "text:" lines.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The child is this same test program. Without the first flag gtest would skip the helper
        // because of its DISABLED_ prefix, and the filter keeps every other test from running in
        // the child.
        process.start(QCoreApplication::applicationFilePath(),
                      {"--gtest_also_run_disabled_tests", "--gtest_filter=PasteFirstItemHelper.DISABLED_LineEdit"});
    }
    ~LineEditProcess()
    {
        // The helper sits in its event loop and does not quit by itself. Waiting afterwards lets
        // the process end before its QProcess is destroyed.
        process.kill();
        process.waitForFinished(5000);
    }
    QByteArray& read()
    {
        // QProcess hands out each byte once, so the output is collected here and the methods below
        // search all of it each time.
        output += process.readAllStandardOutput();
        return output;
    }
    quint32 waitForWindow()
    {
        // A sanitised child on a busy machine can take well over ten seconds to show.
        if (!waitUntil([&] { return read().contains("ready "); }, 60000))
            return 0;
        // Skips the 6 characters of "ready " and reads up to the line end: "ready 4194311" gives
        // 4194311. Zero is the failure value, for a timeout as for a number that cannot be parsed.
        const int at = output.indexOf("ready ") + 6;
        return output.mid(at, output.indexOf('\n', at) - at).toUInt();
    }
    // The texts the line edit reported, in order.
    QList<QByteArray> texts()
    {
        QList<QByteArray> result;
        // "text:abc" yields "abc". Other lines, such as those gtest prints in the child, are
        // passed over.
        for (const QByteArray& line : read().split('\n'))
            if (line.startsWith("text:"))
                result << line.mid(5);
        return result;
    }
    QProcess process;
    QByteArray output;
};

// Here the parts are joined by a real AppDelegate instead of by hand: a key press goes through the
// shared ShortcutManager to the model, the delegate's hooks pick the first item, and the resulting
// action goes to paste-back.
class X11PasteFirstItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        static int n = 0;
        suiteName = QStringLiteral("app.velmo.tests.pastefirstitem.%1").arg(++n);
        settings = platform::UserDefaults::suite(suiteName);
        AppSettings::registerDefaults(*settings);
        // Only constructed here. The delegate's launch brings the store up, and SetUp waits for
        // `storeReady` further down.
        store = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), folder.filePath("Velmo.sqlite"));
        model = std::make_unique<WindowViewModel>(settings);
        router = std::make_unique<WindowRouter>(*model, settings);
        capture = std::make_unique<PasteboardCapture>(*store, settings);
        monitor = std::make_unique<PasteboardMonitor>(*platform::Pasteboard::general(), *capture, settings);
        connection = std::make_unique<PasteBackConnection>(PasteBackConnection::Services{
            .store = store.get(),
            .monitor = monitor.get(),
            .router = router.get(),
            .windowViewModel = model.get(),
            .settings = settings,
            .showStatus = [this](const QString& text) { statuses << text; },
        });
        // Set before the launch, during which the hook below registers the hot keys. The manager
        // is shared by the whole process, so TearDown has to take the shortcut out again.
        manager().setShortcut(shortcut, shortcutslots::pasteAsPlainText());

        // The hooks main.cpp gives the shell for this path; the rest are skipped.
        AppDelegate::Services services;
        services.settings = settings;
        services.appGroupSuiteName = suiteName;
        services.store = store.get();
        services.windowViewModel = model.get();
        services.monitor = monitor.get();
        services.telemetry = &telemetry;
        services.temporaryFolder = folder.filePath("tmp");
        // An exit requested by the shell must not end the test process.
        services.exitApplication = [](int) {};
        AppDelegate::Hooks hooks;
        hooks.registerGlobalShortcuts = [this] {
            registerGlobalShortcuts(manager(), {.router = router.get(),
                                                .windowViewModel = model.get(),
                                                .settings = settings,
                                                .showStatus = [this](const QString& text) { statuses << text; },
                                                .confirmRemoveAllItems = {}});
        };
        hooks.handleCopyPasteAction = [this](const CopyPasteAction& action) { connection->handleCopyPasteAction(action); };
        // The context is fetched when the key is pressed, not when the hook is made, since the
        // store is not up yet here.
        hooks.pasteFirstItemAsPlainText = [this] {
            browserbindings::pasteFirstItemAsPlainText(*model, *store->viewContext());
        };
        delegate = std::make_unique<AppDelegate>(services, hooks);
        // Created before the launch, so a signal sent from within `launch` is counted as well.
        QSignalSpy ready(delegate.get(), &AppDelegate::storeReady);
        delegate->launch();
        ASSERT_TRUE(waitUntil([&] { return ready.count() > 0; }, 20000));
        ASSERT_TRUE(manager().hasRegisteredHotKey(shortcut));
    }
    void TearDown() override
    {
        // The handlers hold pointers to this fixture's router and model, while the shared manager
        // lives on. They go first, before any of those objects is destroyed.
        for (const ShortcutConfig& slot : shortcutslots::all())
            manager().removeHandlers(slot);
        manager().setShortcut(std::nullopt, shortcutslots::pasteAsPlainText());
        // The delegate and the connection use the objects below them, so they are destroyed ahead
        // of the monitor, router, model and store.
        delegate.reset();
        connection.reset();
        monitor->setCheckPasteboardTimerRunning(false);
        monitor.reset();
        capture.reset();
        router.reset();
        model.reset();
        store.reset();
    }

    static ShortcutManager& manager() { return ShortcutManager::shared(); }

    // A rich-text item: HTML and RTF beside its plain text.
    void addItem(const QString& text, const QString& html, const QDateTime& timestamp)
    {
        // Written straight into the view context, without the clipboard or the capture, so the
        // test controls the timestamp and can give HTML and plain text different wording.
        auto& context = *store->viewContext();
        ObjectPtr item = context.insertNewObject(PasteItem::entityName);
        item->setValue("text", text);
        item->setValue("baseUniformType", QStringLiteral("public.html"));
        item->setValue("rtfData", QByteArray("{\\rtf1\\ansi {\\b rich}}"));
        item->setValue("timestamp", timestamp);
        ObjectPtr data = context.insertNewObject(PasteItemData::entityName);
        // The item's data offers HTML as well as plain text, so a plain paste has to be a choice
        // and not the lack of anything else.
        pasteitemdata::savePasteboardData(*data, {{QStringLiteral("public.html"), html.toUtf8()},
                                                  {QStringLiteral("public.utf8-plain-text"), text.toUtf8()}});
        item->setToOne("itemData", data);
        context.save();
    }

    QTemporaryDir folder;
    QString suiteName;
    const Shortcut shortcut{KeyboardKey::p, kCommand | kOption};
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<PersistenceController> store;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<WindowRouter> router;
    std::unique_ptr<PasteboardCapture> capture;
    std::unique_ptr<PasteboardMonitor> monitor;
    std::unique_ptr<PasteBackConnection> connection;
    shelltest::FakeTelemetry telemetry;
    std::unique_ptr<AppDelegate> delegate;
    QStringList statuses;
};

} // namespace

// Run as another process by the test below.
TEST(PasteFirstItemHelper, DISABLED_LineEdit)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("Paste target"));
    auto* field = new QLineEdit(&window);
    window.resize(300, 60);
    // Standard output is a pipe here and is buffered in blocks; without the flush the parent would
    // not see the line until much later.
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    window.show();
    window.activateWindow();
    field->setFocus();
    // Printed after the window is shown and the field has asked for focus, as the parent starts
    // acting on the window once it reads this line.
    std::printf("ready %llu\n", (unsigned long long)window.winId());
    std::fflush(stdout);
    qApp->exec();
}

// The shortcut is pressed twice, first with an empty history and then with two items, and only the
// second press may paste.
TEST_F(X11PasteFirstItem, TheShortcutPastesTheNewestItemAsPlainTextIntoTheActiveWindow)
{
    LineEditProcess target;
    const quint32 window = target.waitForWindow();
    ASSERT_NE(window, 0u);
    ASSERT_TRUE(platform::activateWindow(platform::x11::Connection::shared(), window, 5000));
    // The paste goes to the application the tracker knows, which may lag behind the active window
    // the server reports.
    ASSERT_TRUE(waitUntil([&] {
        auto t = connection->targetTracker().target();
        return t && t->application.pid == target.process.processId();
    }));

    int presses = 0;
    // A second subscriber that just counts, so the test can tell a press that did nothing from one
    // that has not arrived.
    auto counting = model->pasteAsPlainText.publisher().sink([&](const platform::Unit&) { ++presses; });
    // An empty history: the key does nothing.
    ASSERT_TRUE(xdotool({"key", "ctrl+alt+p"}));
    // The first press must be through before any item exists. Handled late, it would find the new
    // items and paste as well.
    ASSERT_TRUE(waitUntil([&] { return presses == 1; }));
    // The timestamps lie a minute apart, so which item is newest does not hang on how fast the two
    // are saved.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    addItem(QStringLiteral("older"), QStringLiteral("<i>older</i>"), now.addSecs(-60));
    // The plain and the HTML wording differ, so the pasted text shows which of them was used. The
    // check mark also tests that text outside ASCII survives.
    addItem(QStringLiteral("Velmo plain ✓"), QStringLiteral("<b>Velmo rich</b>"), now);
    // Held as a person holds it: the paste arrives while the key is still down.
    ASSERT_TRUE(xdotool({"keydown", "ctrl+alt+p"}));
    ASSERT_TRUE(waitUntil([&] { return !target.texts().isEmpty(); }, 10000)) << target.output.constData();
    // `keydown` leaves the keys pressed in the X server until they are released, and held keys
    // would affect whatever is typed next.
    ASSERT_TRUE(xdotool({"keyup", "p"}));
    ASSERT_TRUE(xdotool({"keyup", "alt+ctrl"}));

    EXPECT_EQ(target.texts(), QList<QByteArray>{QByteArray("Velmo plain ✓")}) << "pasted once, by the second press";
    const QStringList targets = clipboardTargets();
    // Either name will do, as both stand for plain text on an X11 clipboard.
    EXPECT_TRUE(targets.contains(QStringLiteral("UTF8_STRING")) || targets.contains(QStringLiteral("text/plain")))
        << targets.join(u' ').toStdString();
    EXPECT_FALSE(targets.contains(QStringLiteral("text/html"))) << "plain text only";
    EXPECT_FALSE(router->floatPanel()) << "the panel was never needed";
    // A status message would mean that a step had something to report; if so, the failure prints
    // the messages.
    EXPECT_TRUE(statuses.isEmpty()) << statuses.join(u',').toStdString();
}

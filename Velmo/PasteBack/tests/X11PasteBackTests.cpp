// Copy and paste against programs of another process under Xvfb.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Desktop/Keys.h"
#include "Platform/Desktop/Workspace.h"
#include "Platform/Desktop/X11Keyboard.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/PasteBack/PasteBackDesktop.h"
#include "Velmo/PasteBack/QuickPasteKeys.h"
#include "Velmo/PasteBack/tests/PasteBackTestSupport.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTextStream>
#include <QWidget>
#include <QWindow>
#include <QKeyEvent>
#include <QClipboard>

#include <gtest/gtest.h>

#include <cstdio>

using platform::ObjectPtr;
using pastebacktest::kText;

namespace {

// Run as another process by the test below: a window with a line edit that
// reports its text on standard output.
TEST(PasteBackHelper, DISABLED_LineEditWindow)
{
    QWidget window;
    window.setWindowTitle(QStringLiteral("Paste target"));
    auto* field = new QLineEdit(&window);
    window.resize(300, 60);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString& text) {
        std::printf("text:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, [](QWindow* w) {
        std::printf("focus:%d\n", w != nullptr);
        std::fflush(stdout);
    });
    struct KeyLog : QObject {
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::KeyPress && o->isWidgetType()) {
                auto* k = static_cast<QKeyEvent*>(e);
                std::printf("key:%d mods:%x\n", k->key(), unsigned(k->modifiers()));
                if (k->key() == Qt::Key_V)
                    std::printf("clipboard:%s\n", QGuiApplication::clipboard()->text().toUtf8().constData());
                std::fflush(stdout);
            }
            return false;
        }
    } keyLog;
    qApp->installEventFilter(&keyLog);
    window.show();
    window.activateWindow();
    field->setFocus();
    std::printf("ready %llu\n", (unsigned long long)window.winId());
    std::fflush(stdout);
    QTextStream in(stdin);
    qApp->exec();
}

class X11PasteBackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller = std::make_unique<PersistenceController>(QStringLiteral("PasteBackX11"), QStringLiteral("/dev/null"));
        controller->setupContainerAndWait();
        static int n = 0;
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.pasteback.x11.%1").arg(++n));
        AppSettings::registerDefaults(*settings);
    }

    ObjectPtr textItem(const QString& text)
    {
        auto& context = *controller->viewContext();
        ObjectPtr item = context.insertNewObject(PasteItem::entityName);
        item->setValue("text", text);
        item->setValue("baseUniformType", kText);
        ObjectPtr data = context.insertNewObject(PasteItemData::entityName);
        pasteitemdata::savePasteboardData(*data, {{kText, text.toUtf8()}});
        item->setToOne("itemData", data);
        return item;
    }

    std::unique_ptr<PersistenceController> controller;
    std::shared_ptr<platform::UserDefaults> settings;
};

QString readClipboardWithXclip()
{
    QProcess xclip;
    xclip.start(QStringLiteral("xclip"), {"-o", "-selection", "clipboard"});
    EXPECT_TRUE(xclip.waitForStarted(5000));
    testsupport::waitUntil([&] { return xclip.state() == QProcess::NotRunning; }, 10000);
    return QString::fromUtf8(xclip.readAllStandardOutput());
}

} // namespace

TEST_F(X11PasteBackTest, CopyIsReadByAnotherProgramAndShowsTheHUD)
{
    PasteTargetTracker tracker(platform::x11::Connection::shared());
    PasteBackEnvironment env;
    useDesktop(env, tracker);
    QList<qint64> handled;
    QStringList hud;
    const ObjectPtr item = textItem(QStringLiteral("copied by Velmo ✓"));
    env.resolveItems = [&](const QList<QByteArray>&) { return QList<ObjectPtr>{item}; };
    env.markPasteboardHandled = [&](qint64 count) { handled << count; };
    env.showStatus = [&](const QString& text) { hud << text; };
    PasteBack back(env, *settings);
    back.handleCopyPasteAction({CopyPasteAction::Action::copy, CopyPasteAction::PreferTextType::userDefaults(), {"x"}});

    EXPECT_EQ(hud, QStringList{"1 Item Copied"});
    ASSERT_EQ(handled.size(), 1);
    EXPECT_EQ(handled[0], platform::Pasteboard::general()->changeCount());
    EXPECT_EQ(readClipboardWithXclip(), QStringLiteral("copied by Velmo ✓"));
}

TEST_F(X11PasteBackTest, PasteGoesToTheWindowActiveBeforeThePanel)
{
    // Another program owns the clipboard first. (A second write while this
    // process already owns it can lose to a late SelectionClear in the
    // pasteboard layer; that is being mended there.)
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("bash"),
                                        {"-c", "printf other | xclip -selection clipboard -i"}));

    QProcess target;
    target.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    target.start(QCoreApplication::applicationFilePath(),
                 {"--gtest_also_run_disabled_tests", "--gtest_filter=PasteBackHelper.DISABLED_LineEditWindow"});
    ASSERT_TRUE(target.waitForStarted(5000));
    QByteArray output;
    auto readOutput = [&] {
        output += target.readAllStandardOutput();
        return output;
    };
    // A sanitised child on a busy machine can take well over ten seconds to show.
    ASSERT_TRUE(testsupport::waitUntil([&] { return readOutput().contains("ready "); }, 60000));
    const int at = output.indexOf("ready ") + 6;
    const quint32 window = output.mid(at, output.indexOf('\n', at) - at).toUInt();
    ASSERT_NE(window, 0u);
    // Its own first activation must be over, else it can take the focus back
    // from the panel later.
    ASSERT_TRUE(testsupport::waitUntil([&] { return readOutput().contains("focus:1"); }, 60000));

    PasteTargetTracker tracker(platform::x11::Connection::shared());
    ASSERT_TRUE(platform::activateWindow(platform::x11::Connection::shared(), window, 5000));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        auto t = tracker.target();
        return t && t->application.pid == target.processId();
    }));

    // Velmo's panel takes the focus, announced first as the router does: the
    // window manager may clear the active window on the way.
    tracker.panelWillShow();
    QWidget panel;
    panel.resize(200, 200);
    panel.show();
    panel.activateWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel.isActiveWindow(); }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return readOutput().contains("focus:0"); }, 10000)) << output.constData();

    PasteBackEnvironment env;
    useDesktop(env, tracker);
    QList<qint64> handled;
    const ObjectPtr item = textItem(QStringLiteral("pasted text"));
    env.resolveItems = [&](const QList<QByteArray>&) { return QList<ObjectPtr>{item}; };
    env.markPasteboardHandled = [&](qint64 count) { handled << count; };
    env.hidePanelBeforePaste = [&] { panel.hide(); };
    PasteBack back(env, *settings);
    back.handleCopyPasteAction({CopyPasteAction::Action::paste, CopyPasteAction::PreferTextType::userDefaults(), {"x"}});

    EXPECT_TRUE(testsupport::waitUntil([&] { return readOutput().contains("text:pasted text\n"); }, 10000))
        << output.constData();
    EXPECT_FALSE(panel.isVisible());
    // The write is marked as ours, so the monitor stores no new item.
    ASSERT_EQ(handled.size(), 1);
    EXPECT_EQ(handled[0], platform::Pasteboard::general()->changeCount());
    target.kill();
    target.waitForFinished(5000);
}

namespace {

// Switches the X server's layout and waits until this process's keyboard
// has taken it in.
bool setLayout(const QString& layout)
{
    platform::x11::Keyboard* keyboard = platform::x11::Keyboard::shared();
    bool changed = false;
    const QMetaObject::Connection connection
        = QObject::connect(keyboard, &platform::x11::Keyboard::layoutChanged, [&] { changed = true; });
    const bool ran = testsupport::runProgram(QStringLiteral("setxkbmap"), {layout});
    const bool seen = ran && testsupport::waitUntil([&] { return changed; }, 10000);
    QObject::disconnect(connection);
    return seen;
}

} // namespace

TEST_F(X11PasteBackTest, QuickPasteKeysAreTheDigitKeysWhateverTheLayoutTypes)
{
    platform::keys::layoutCharacter(0); // starts following keymap changes
    settings->setInteger(rawValue(AppSettingsKey::quickPaste), 0x100000); // Ctrl
    WindowViewModel model(settings);
    model.availableKeyCodes = velmoKeyCode::availableKeyCodes();
    QList<VelmoKeyCode> inserted;
    const platform::Cancellable subscription
        = model.performQuickInsert.publisher().sink([&](const VelmoKeyCode& key) { inserted << key; });
    QuickPasteKeys keys(model, *settings, {.isPanelOrWindowActive = [] { return true; }, .isTrusted = [] { return true; }});
    keys.setMonitoring(true);

    // Velmo's panel, focused, gets the keys as a person types them.
    QWidget panel;
    panel.resize(200, 100);
    panel.show();
    ASSERT_TRUE(platform::activateWindow(platform::x11::Connection::shared(), quint32(panel.winId()), 5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel.isActiveWindow(); }));

    const struct {
        const char* layout;
        const char* keysym; // what the key types on that layout
        VelmoKeyCode key;
        const char* label;
    } rows[] = {
        {"fr", "ampersand", VelmoKeyCode::key1, "&"},
        {"fr", "eacute", VelmoKeyCode::key2, "É"},
        {"fr", "agrave", VelmoKeyCode::key0, "À"},
        {"de", "2", VelmoKeyCode::key2, "2"},
        {"de", "9", VelmoKeyCode::key9, "9"},
        {"us", "3", VelmoKeyCode::key3, "3"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.layout) + " " + row.keysym);
        ASSERT_TRUE(setLayout(QString::fromLatin1(row.layout)));
        EXPECT_EQ(quickSelectKeyLabel(row.key), QString::fromUtf8(row.label));
        const qsizetype before = inserted.size();
        ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"),
                                            {QStringLiteral("key"), QStringLiteral("ctrl+") + QLatin1String(row.keysym)}));
        ASSERT_TRUE(testsupport::waitUntil([&] { return inserted.size() > before; }, 10000));
        EXPECT_EQ(inserted.last(), row.key);
    }
    // Without the chord the key is typing, not a quick paste.
    const qsizetype before = inserted.size();
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("3")}));
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QStringLiteral("ctrl+4")}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return inserted.size() > before; }, 10000));
    EXPECT_EQ(inserted.mid(before), QList<VelmoKeyCode>{VelmoKeyCode::key4});
}

TEST_F(X11PasteBackTest, WithNoWindowActiveThereIsNoPasteTarget)
{
    platform::x11::Connection* x11 = platform::x11::Connection::shared();
    PasteTargetTracker tracker(x11);
    auto editor = std::make_unique<testsupport::ForeignWindow>("VelmoEditor", 4343);
    ASSERT_TRUE(editor->activate());
    ASSERT_TRUE(testsupport::waitUntil([&] {
        const auto target = tracker.target();
        return target && target->window == editor->window;
    }));
    QWidget panel;
    panel.resize(200, 100);
    auto clickTheDesktop = [&] {
        ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {"mousemove", "1500", "950", "click", "1"}));
        ASSERT_TRUE(testsupport::waitUntil([&] { return platform::activeWindow(x11) == 0; }));
    };
    auto showPanel = [&] {
        tracker.panelWillShow();
        panel.show();
        ASSERT_TRUE(platform::activateWindow(x11, quint32(panel.winId()), 5000));
        // The tracker has seen it.
        tracker.target();
    };

    // On the way to Velmo's panel no window may be active for a moment (the
    // window manager does that): the target stays the editor.
    tracker.panelWillShow();
    clickTheDesktop();
    showPanel();
    ASSERT_TRUE(tracker.target());
    EXPECT_EQ(tracker.target()->window, editor->window);
    panel.hide();
    tracker.panelHidden();

    // A click on the empty desktop before the panel is asked for: no window
    // is active, none is the target, also once the panel shows.
    ASSERT_TRUE(editor->activate());
    clickTheDesktop();
    EXPECT_FALSE(tracker.target());
    showPanel();
    EXPECT_FALSE(tracker.target());
    panel.hide();
    tracker.panelHidden();

    // Once the panel is up, a click on the desktop is the user's again.
    ASSERT_TRUE(editor->activate());
    showPanel();
    clickTheDesktop();
    EXPECT_FALSE(tracker.target());
}

TEST_F(X11PasteBackTest, APlainTextRequestRunningAfterAltWasLetGoStillWritesPlainText)
{
    PasteTargetTracker tracker(platform::x11::Connection::shared());
    PasteBackEnvironment env;
    useDesktop(env, tracker);
    platform::MemoryPasteboard pasteboard;
    env.pasteboard = &pasteboard;
    auto& context = *controller->viewContext();
    const ObjectPtr item = context.insertNewObject(PasteItem::entityName);
    item->setValue("text", QStringLiteral("bold"));
    item->setValue("baseUniformType", kText);
    const ObjectPtr data = context.insertNewObject(PasteItemData::entityName);
    pasteitemdata::savePasteboardData(*data, {{kText, "bold"}, {QStringLiteral("public.html"), "<b>bold</b>"}});
    item->setToOne("itemData", data);
    env.resolveItems = [&](const QList<QByteArray>&) { return QList<ObjectPtr>{item}; };
    PasteBack back(env, *settings);

    // Alt+Return typed into Velmo's window, both keys let go before the
    // request runs (it runs on a later turn of the event loop).
    QWidget panel;
    panel.resize(200, 100);
    panel.show();
    ASSERT_TRUE(platform::activateWindow(platform::x11::Connection::shared(), quint32(panel.winId()), 5000));
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel.isActiveWindow(); }));
    struct Releases : QObject {
        QList<int> keys;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            if (event->type() == QEvent::KeyRelease && watched->isWindowType())
                keys << static_cast<QKeyEvent*>(event)->key();
            return false;
        }
    } releases;
    qApp->installEventFilter(&releases);
    ASSERT_TRUE(testsupport::runProgram(QStringLiteral("xdotool"), {"key", "--delay", "0", "alt+Return"}));
    ASSERT_TRUE(testsupport::waitUntil([&] { return releases.keys.contains(Qt::Key_Alt); })) << releases.keys.size();
    qApp->removeEventFilter(&releases);

    back.handleCopyPasteAction({CopyPasteAction::Action::copy, CopyPasteAction::PreferTextType::userDefaults(), {"x"}});
    ASSERT_EQ(pasteboard.items().size(), 1);
    EXPECT_EQ(pasteboard.items()[0].types(), QStringList{kText});
}

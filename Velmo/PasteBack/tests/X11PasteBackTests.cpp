// Copy and paste against programs of another process under Xvfb.

#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/Pasteboard/X11Connection.h"
#include "TestSupport/X11TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/PasteBack/PasteBackDesktop.h"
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

    EXPECT_EQ(hud, QStringList{"1 Items Copied"});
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

    PasteTargetTracker tracker(platform::x11::Connection::shared());
    ASSERT_TRUE(platform::activateWindow(platform::x11::Connection::shared(), window, 5000));
    ASSERT_TRUE(testsupport::waitUntil([&] {
        auto t = tracker.target();
        return t && t->application.pid == target.processId();
    }));

    // Velmo's panel takes the focus.
    QWidget panel;
    panel.resize(200, 200);
    panel.show();
    panel.activateWindow();
    ASSERT_TRUE(testsupport::waitUntil([&] { return panel.isActiveWindow(); }));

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

/*
 * Drives the recorder widget in a real window with clicks and key presses and checks what it
 * shows, stores and refuses. A click starts a recording, which suspends the shared hot key
 * registry; the next accepted key, Tab, Escape or a click elsewhere ends it and must bring the
 * suspension count back to zero. The registry talks to a fake backend whose state the fixture
 * holds, so grabs can be inspected. The registry, the shortcut manager and the standard defaults
 * outlive a test, which is why the configs of the tests have names of their own.
 */
#include "ShortcutKit/ShortcutRecorderView.h"
#include "ShortcutKit/ShortcutManager.h"
#include "ShortcutKit/tests/FakeHotKeyBackend.h"
#include "ShortcutKit/tests/ShortcutTestSupport.h"

#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/TestSupport.h"
#include "TestSupport/X11TestSupport.h"

#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

using platform::NotificationCenter;

namespace {

// One registry serves the whole process, so a suspension left behind by one test would reach the
// next; SetUp asserts that there is none.
CarbonShortcutManager& registry() { return CarbonShortcutManager::shared(); }

// The QWidget comes first because the initialisers of the layout and the button take its address.
// It owns both of them, and also the recorders added later, so nothing here is deleted by hand.
struct Window {
    QWidget window;
    QVBoxLayout* layout = new QVBoxLayout(&window);
    QPushButton* button = new QPushButton(QStringLiteral("Elsewhere"), &window);
    Window() { layout->addWidget(button); }
    template<class... Args>
    ShortcutRecorderView* add(Args&&... args)
    {
        // The arguments pick the constructor: a config for a stored slot, or a plain value with
        // optional validator and change callbacks. Adding it to the layout makes the window its
        // parent.
        auto* r = new ShortcutRecorderView(std::forward<Args>(args)...);
        layout->addWidget(r);
        return r;
    }
    // Active as the window manager says, not as set in the application only:
    // focus the server moves later would take that back.
    bool show()
    {
        // Exposure is awaited before activation is requested, and the native window that click()
        // needs exists from here on. Tests must therefore call show() before they click.
        window.show();
        if (!QTest::qWaitForWindowExposed(&window))
            return false;
        window.activateWindow();
        return QTest::qWaitForWindowActive(&window, 10000);
    }
};

// A click as the platform delivers it: to the window, then to the widget.
void click(QWidget* widget, QPoint at = QPoint(20, 10))
{
    // The event goes to the top-level QWindow, so the point is mapped from the widget's
    // coordinates to the window's.
    QTest::mouseClick(widget->window()->windowHandle(), Qt::LeftButton, {}, widget->mapTo(widget->window(), at));
}

// Clicks the recorder; true when it records. A click of a person activates
// the window through the window manager; the synthetic one does not, and the
// focus it asks for arrives only once the window is active.
bool startRecording(ShortcutRecorderView* recorder)
{
    QWidget* window = recorder->window();
    if (!window->isActiveWindow()) {
        window->activateWindow();
        if (!QTest::qWaitForWindowActive(window, 10000))
            return false;
    }
    click(recorder);
    // The start is polled for up to 10 seconds, because focus and with it the recording may arrive
    // after click() has returned.
    return testsupport::waitUntil([&] { return recorder->isRecording(); }, 10000);
}

struct AlertText {
    QString text, informative;
};

// Answers the next modal alert and tells what it said.
std::shared_ptr<AlertText> answerNextAlert()
{
    // Shared by the timer's lambda and the caller, so the texts stay readable after the alert and
    // the timer are gone.
    auto seen = std::make_shared<AlertText>();
    auto* timer = new QTimer;
    // Call this before the key press that raises the alert: the alert's own event loop runs inside
    // that press, and the timer closes it from there. Called afterwards, it would come too late,
    // as the press would not return. Until a message box appears, the timer looks again every 10
    // ms.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, seen] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            seen->text = box->text();
            seen->informative = box->informativeText();
            box->accept();
            // Deleted later, not at once, because this lambda is running on a signal of the timer.
            timer->deleteLater();
        }
    });
    timer->start(10);
    return seen;
}

class ShortcutRecorder : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The new backend shares the state object with the fixture, so a test can look at grabs
        // although the registry owns the backend. A fresh fixture per test also means that no
        // grabs are carried over.
        registry().setBackend(std::make_unique<FakeHotKeyBackend>(system));
        ASSERT_EQ(registry().suspensionCount(), 0);
    }
    // The main menu is a class-wide setting and the conflict test points it at a local menu, so it
    // is cleared after each test.
    void TearDown() override { ShortcutRecorderView::setMainMenu(nullptr); }
    std::shared_ptr<FakeHotKeyBackend::State> system = std::make_shared<FakeHotKeyBackend::State>();
};

} // namespace

TEST_F(ShortcutRecorder, ConfigFormRecordsStoresAndEnds)
{
    const auto config = ShortcutConfig::value(QStringLiteral("Record"), QStringLiteral("record-a"), std::nullopt, true);
    Window w;
    auto* recorder = w.add(config);
    ASSERT_TRUE(w.show());
    EXPECT_EQ(recorder->viewModel()->displayText(), "Record Shortcut");
    EXPECT_FALSE(recorder->hasFocus()); // never initial focus
    QTest::keyClick(w.button, Qt::Key_Tab);
    EXPECT_FALSE(recorder->hasFocus()); // nor Tab

    ASSERT_TRUE(startRecording(recorder));
    EXPECT_EQ(registry().suspensionCount(), 1);
    EXPECT_TRUE(InterceptedShortcutCapture::interceptedShortcut() == Shortcut(53, 0x100));
    // The recorder needs this grab to see Ctrl+Escape at all if the desktop uses it. It must be
    // gone when recording ends, which is checked below.
    EXPECT_TRUE(isGrabbed(*system, Shortcut(53, 0x100))); // Ctrl+Escape is captured meanwhile
    EXPECT_EQ(recorder->viewModel()->displayText(), "Press Shortcut");

    int posts = 0;
    auto observation = NotificationCenter::defaultCenter().addObserver(
        ShortcutManager::shortcutConfigDidChange, nullptr, [&](const platform::Notification&) { ++posts; });
    // Sent to the button, not the recorder: while recording, keys are taken wherever in the window
    // they are delivered.
    QTest::keyClick(w.button, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    // The entry's name is the config's name with a prefix. Ctrl+Alt is 0x100 + 0x800 = 0x900, and
    // K is code 40.
    EXPECT_EQ(platform::UserDefaults::standard().dictionary(QStringLiteral("shortcutkit-record-a")),
              (QVariantMap{{"carbonKeyCode", qint64(40)}, {"carbonModifiers", qint64(0x900)}, {"keys", "Ctrl+Alt+K"}}));
    EXPECT_EQ(posts, 1);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(registry().suspensionCount(), 0);
    EXPECT_FALSE(isGrabbed(*system, Shortcut(53, 0x100)));
    EXPECT_EQ(recorder->viewModel()->displayText(), "Ctrl+Alt+K");
}

TEST_F(ShortcutRecorder, TabAndEscapeEndUnchangedDeleteClearsAndGoesOn)
{
    const auto config = ShortcutConfig::value(QStringLiteral("Clear"), QStringLiteral("record-clear"), kCtrlShiftV, true);
    Window w;
    auto* recorder = w.add(config);
    ASSERT_TRUE(w.show());
    // Nothing is stored for this slot yet, so the value shown is the config's default.
    EXPECT_EQ(recorder->shortcut(), kCtrlShiftV);

    for (Qt::Key key : {Qt::Key_Tab, Qt::Key_Escape}) {
        ASSERT_TRUE(startRecording(recorder));
        QTest::keyClick(recorder, key);
        EXPECT_FALSE(recorder->isRecording()) << key;
        EXPECT_EQ(recorder->shortcut(), kCtrlShiftV);
        EXPECT_EQ(registry().suspensionCount(), 0);
    }
    // Ending without a change must not write the default into the defaults.
    EXPECT_FALSE(platform::UserDefaults::standard().object(QStringLiteral("shortcutkit-record-clear")).isValid());

    ASSERT_TRUE(startRecording(recorder));
    QTest::keyClick(recorder, Qt::Key_Backspace);
    EXPECT_TRUE(recorder->isRecording());
    EXPECT_FALSE(recorder->shortcut());
    EXPECT_EQ(recorder->viewModel()->displayText(), "Press Shortcut");
    // Clearing stores false instead of removing the entry. A missing entry means the default, as
    // seen above, so removal would bring Ctrl+Shift+V back.
    EXPECT_EQ(platform::UserDefaults::standard().object(QStringLiteral("shortcutkit-record-clear")), QVariant(false));
    // Ends the recording, so that the next SetUp finds the suspension count at zero.
    QTest::keyClick(recorder, Qt::Key_Escape);
}

TEST_F(ShortcutRecorder, KeyRules)
{
    // Both are declared before the window, so they outlive the recorder whose callbacks refer to
    // them.
    QList<Shortcut> validated;
    std::optional<Shortcut> stored;
    Window w;
    auto* recorder = w.add(std::optional<Shortcut>(),
                           [&](const Shortcut& s) -> std::optional<ShortcutRejection> {
                               // Returning nothing accepts the shortcut; the list shows that keys
                               // refused by the built-in rules do not get this far.
                               validated << s;
                               return std::nullopt;
                           },
                           [&](const std::optional<Shortcut>& s) { stored = s; });
    ASSERT_TRUE(w.show());
    QSignalSpy beeps(recorder, &ShortcutRecorderView::beeped);
    // A letter needs a modifier other than Shift, while a function key may stand alone. Tab and
    // Escape end a recording only when bare: with Shift they beep and it goes on. Meta and Shift
    // give 0x1000 + 0x200 = 0x1200.
    const struct {
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        std::optional<Shortcut> accepted; // nothing: a beep
    } rows[] = {
        {Qt::Key_A, Qt::NoModifier, std::nullopt},
        {Qt::Key_A, Qt::ShiftModifier, std::nullopt},
        {Qt::Key_A, Qt::KeypadModifier, std::nullopt}, // NumLock-like flags are no modifier
        {Qt::Key_Backtab, Qt::ShiftModifier, std::nullopt},
        {Qt::Key_Escape, Qt::ShiftModifier, std::nullopt},
        {Qt::Key_A, Qt::AltModifier, Shortcut(0, 0x800)},
        {Qt::Key_A, Qt::MetaModifier | Qt::ShiftModifier, Shortcut(0, 0x1200)},
        {Qt::Key_F5, Qt::NoModifier, Shortcut(96, 0)},
        {Qt::Key_F5, Qt::ShiftModifier, Shortcut(96, 0x200)},
    };
    for (const auto& row : rows) {
        validated.clear();
        stored.reset();
        beeps.clear();
        // A beep leaves the recording open and an accepted key closes it. The first six rows
        // therefore share one recording, and the last three start their own.
        if (!recorder->isRecording())
            ASSERT_TRUE(startRecording(recorder));
        QTest::keyClick(recorder, row.key, row.modifiers);
        if (row.accepted) {
            // Comparing with a list of one also proves that the validator ran once for the key.
            EXPECT_EQ(validated, QList<Shortcut>{*row.accepted}) << row.key;
            EXPECT_EQ(stored, row.accepted) << row.key;
            EXPECT_TRUE(beeps.isEmpty());
            EXPECT_FALSE(recorder->isRecording());
        } else {
            EXPECT_EQ(beeps.size(), 1) << row.key;
            EXPECT_TRUE(validated.isEmpty());
            EXPECT_FALSE(stored);
            EXPECT_TRUE(recorder->isRecording());
        }
    }
    // An owner's value is ignored while recording.
    if (!recorder->isRecording())
        ASSERT_TRUE(startRecording(recorder));
    recorder->setShortcut(kCtrlShiftV);
    EXPECT_NE(recorder->shortcut(), kCtrlShiftV);
    QTest::keyClick(recorder, Qt::Key_Escape);
    recorder->setShortcut(kCtrlShiftV);
    EXPECT_EQ(recorder->shortcut(), kCtrlShiftV);
}

TEST_F(ShortcutRecorder, ModifierFeedbackAndButtons)
{
    Window w;
    auto* recorder = w.add(std::optional<Shortcut>(kCtrlShiftV));
    ASSERT_TRUE(w.show());
    auto* clear = recorder->findChild<QToolButton*>(QStringLiteral("clear"));
    auto* stop = recorder->findChild<QToolButton*>(QStringLiteral("stopRecording"));
    ASSERT_TRUE(clear && stop);
    EXPECT_FALSE(clear->isVisible());
    EXPECT_FALSE(stop->isVisible());
    // Taken before recording starts, for the comparison of the two faces below.
    const QImage idle = recorder->grab().toImage();

    ASSERT_TRUE(startRecording(recorder));
    EXPECT_TRUE(clear->isVisible());
    EXPECT_TRUE(stop->isVisible());
    EXPECT_EQ(recorder->viewModel()->displayText(), "Ctrl+Shift+V"); // nothing held: the shortcut
    // As X11 reports them: a press without its own modifier, a release with it.
    auto send = [&](QEvent::Type type, Qt::Key key, Qt::KeyboardModifiers modifiers) {
        // Built by hand, because the modifiers of the event must be exactly those that X11 would
        // send.
        QKeyEvent event(type, key, modifiers);
        QApplication::sendEvent(recorder, &event);
    };
    // The held set has to be worked out from key and modifiers together. Pressing Shift with Ctrl
    // reported adds Shift, giving Ctrl+Shift; releasing it with both reported takes Shift away,
    // leaving Ctrl.
    send(QEvent::KeyPress, Qt::Key_Control, Qt::NoModifier);
    send(QEvent::KeyPress, Qt::Key_Shift, Qt::ControlModifier);
    EXPECT_EQ(recorder->viewModel()->displayText(), "Ctrl+Shift");
    send(QEvent::KeyRelease, Qt::Key_Shift, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(recorder->viewModel()->displayText(), "Ctrl");
    send(QEvent::KeyRelease, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(recorder->viewModel()->displayText(), "Ctrl+Shift+V");

    // The recording face differs from the idle one (its background).
    const QImage recording = recorder->grab().toImage();
    // With equal sizes, the same point lies on the same part of both images.
    ASSERT_EQ(recording.size(), idle.size());
    const QPoint inside(6, recording.height() / 2);
    EXPECT_NE(recording.pixelColor(inside), idle.pixelColor(inside));
    // Pictures are written just when the variable is set. It must name an existing directory, as
    // QImage::save does not create one.
    if (qEnvironmentVariableIsSet("VELMO_SCREENSHOTS")) {
        idle.save(qEnvironmentVariable("VELMO_SCREENSHOTS") + "/recorder-idle.png");
        recording.save(qEnvironmentVariable("VELMO_SCREENSHOTS") + "/recorder-recording.png");
    }

    click(clear, QPoint(9, 9));
    EXPECT_FALSE(recorder->shortcut());
    EXPECT_TRUE(recorder->isRecording());
    // With no shortcut left there is nothing to clear, so the button hides although recording goes
    // on.
    EXPECT_FALSE(clear->isVisible());
    click(stop, QPoint(9, 9));
    EXPECT_FALSE(recorder->isRecording());
}

TEST_F(ShortcutRecorder, ConflictsAreRefusedWithAnAlert)
{
    const auto activate = ShortcutConfig::value(QStringLiteral("Activate Velmo:"), QStringLiteral("conflict-activate"),
                                                std::nullopt, true);
    ShortcutManager::shared().setShortcut(kCtrlShiftV, activate);
    // The handler puts the slot to use, as in the application; the shortcut itself is set on the
    // line above.
    ShortcutManager::shared().onKeyDown(activate, [] {});
    const auto other = ShortcutConfig::value(QStringLiteral("Other"), QStringLiteral("conflict-other"), std::nullopt, true);
    const Shortcut ctrlK(40, 0x100);
    const auto local = ShortcutConfig::value(QStringLiteral("Copy Link"), QStringLiteral("conflict-local"), ctrlK, false);
    // Declared before the window, so the menu lives as long as the recorders that consult it.
    // Ctrl+K is also the local slot's default, while Ctrl+Alt+P belongs to no slot.
    QMenu menu;
    QMenu* edit = menu.addMenu(QStringLiteral("Edit"));
    edit->addAction(QStringLiteral("&Copy Link"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    edit->addAction(QStringLiteral("Paste Plain"))->setShortcut(QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_P));
    ShortcutRecorderView::setMainMenu(&menu);

    Window w;
    auto* recorder = w.add(other);
    auto* localRecorder = w.add(local);
    auto* activateRecorder = w.add(activate);
    ASSERT_TRUE(w.show());

    ASSERT_TRUE(startRecording(recorder));
    auto alert = answerNextAlert();
    QTest::keyClick(recorder, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(alert->text, "The \"Ctrl+Shift+V\" shortcut can't be used!");
    EXPECT_EQ(alert->informative, "It's already used by the \"Activate Velmo:\" shortcut.");
    EXPECT_FALSE(recorder->isRecording());
    // A refused key ends the recording and leaves the old value, here none.
    EXPECT_FALSE(recorder->shortcut());
    // Asked for focus again, without recording.
    EXPECT_TRUE(testsupport::waitUntil([&] { return w.window.isActiveWindow() && recorder->hasFocus(); }, 10000));
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(registry().suspensionCount(), 0);

    // A non-global slot is refused by a menu item; its own shortcut is not.
    ASSERT_TRUE(startRecording(localRecorder));
    alert = answerNextAlert();
    QTest::keyClick(localRecorder, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(alert->informative, "It's already used by the \"Paste Plain\" menu item.");
    // The alert took the activation, so the window has to be active again before the next click.
    ASSERT_TRUE(testsupport::waitUntil([&] { return w.window.isActiveWindow(); }, 10000));
    ASSERT_TRUE(startRecording(localRecorder));
    // No answer is prepared for this key, nor for the re-recording below: both must pass without
    // an alert.
    QTest::keyClick(localRecorder, Qt::Key_K, Qt::ControlModifier);
    EXPECT_FALSE(localRecorder->isRecording());
    EXPECT_EQ(localRecorder->shortcut(), ctrlK);

    // A global slot re-records its own shortcut.
    ASSERT_TRUE(startRecording(activateRecorder));
    QTest::keyClick(activateRecorder, Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_FALSE(activateRecorder->isRecording());
    EXPECT_EQ(ShortcutManager::shared().shortcut(activate), kCtrlShiftV);
    // The shared manager would otherwise keep the handler after this test.
    ShortcutManager::shared().removeHandlers(activate);
}

TEST_F(ShortcutRecorder, ClicksAndChangesMadeElsewhere)
{
    const auto config = ShortcutConfig::value(QStringLiteral("Clicks"), QStringLiteral("record-clicks"), std::nullopt, true);
    Window w;
    auto* first = w.add(config);
    auto* second = w.add(config);
    ASSERT_TRUE(w.show());
    QSignalSpy pressed(w.button, &QPushButton::clicked);

    ASSERT_TRUE(startRecording(first));
    click(w.button, QPoint(5, 5));
    EXPECT_FALSE(first->isRecording());
    // The click that ends a recording is swallowed, so stopping by clicking on a button does not
    // press it.
    EXPECT_TRUE(pressed.isEmpty());

    ASSERT_TRUE(startRecording(first));
    click(second);
    EXPECT_FALSE(first->isRecording());
    EXPECT_TRUE(second->isRecording());
    // The first recorder must give up its suspension as the second takes one; a count of 2 would
    // mean that it leaked.
    EXPECT_EQ(registry().suspensionCount(), 1);

    // A change made elsewhere shows in the idle recorder only.
    ShortcutManager::shared().setShortcut(kCtrlShiftV, config);
    EXPECT_EQ(first->shortcut(), kCtrlShiftV);
    // The recording slot keeps its empty value, so a change from outside cannot replace it midway.
    EXPECT_FALSE(second->shortcut());
    QTest::keyClick(second, Qt::Key_Escape);
    EXPECT_EQ(registry().suspensionCount(), 0);

    // Disabled: a click does nothing.
    first->setRecorderEnabled(false);
    click(first);
    EXPECT_FALSE(first->isRecording());
}

TEST_F(ShortcutRecorder, LockStatesNeverMakeABareLetterAShortcut)
{
    std::optional<Shortcut> stored;
    Window w;
    // An empty validator adds no check; accepted keys still reach the change callback.
    auto* recorder = w.add(std::optional<Shortcut>(), ShortcutRecorderView::Validator(),
                           [&](const std::optional<Shortcut>& s) { stored = s; });
    ASSERT_TRUE(w.show());
    QSignalSpy beeps(recorder, &ShortcutRecorderView::beeped);
    ASSERT_TRUE(startRecording(recorder));
    // The keys go through the X server and carry real lock states and key codes, unlike QTest
    // events. They reach whichever window has the focus, hence the recording is started first.
    auto xdotool = [](const char* key) {
        return testsupport::runProgram(QStringLiteral("xdotool"), {QStringLiteral("key"), QString::fromLatin1(key)});
    };
    for (const char* lock : {"Num_Lock", "Caps_Lock"}) {
        beeps.clear();
        ASSERT_TRUE(xdotool(lock));
        ASSERT_TRUE(xdotool("a"));
        // The key arrives through the event loop some time after xdotool has finished, so the beep
        // is awaited.
        EXPECT_TRUE(testsupport::waitUntil([&] { return !beeps.isEmpty(); }, 10000)) << lock;
        ASSERT_TRUE(xdotool(lock)); // off again
        EXPECT_FALSE(stored) << lock;
        EXPECT_TRUE(recorder->isRecording());
    }
    // A real combination is taken from the physical key.
    ASSERT_TRUE(xdotool("ctrl+alt+k"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return stored.has_value(); }, 10000));
    EXPECT_EQ(stored, Shortcut(40, 0x900));
}

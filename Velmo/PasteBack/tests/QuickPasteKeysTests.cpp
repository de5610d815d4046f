/*
 * Checks how key events sent to a window become quick-paste inserts. The fixture stores a modifier
 * mask in its own settings suite, joins a WindowViewModel to QuickPasteKeys and records what comes
 * out: keys from the model's publisher, and permission calls from the hooks. Tests send presses
 * and releases to the fixture's window and read those records straight afterwards. The first test
 * needs no fixture, as it calls the mask comparison and the key lookup directly.
 */
#include "Platform/Defaults/UserDefaults.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/PasteBack/QuickPasteKeys.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

constexpr qint64 Command = 0x100000;
constexpr qint64 Option = 0x80000;

// Members are destroyed in reverse order, so the subscription ends before the list it writes to,
// and keys goes before the model and settings it was given by reference. The callbacks capture
// this, so a fixture must stay where it was built.
struct QuickPasteFixture {
    std::shared_ptr<platform::UserDefaults> settings;
    std::unique_ptr<WindowViewModel> model;
    std::unique_ptr<QuickPasteKeys> keys;
    bool active = true;
    bool trusted = true;
    QStringList calls;
    QList<VelmoKeyCode> inserted;
    QWindow window;
    platform::Cancellable subscription;

    explicit QuickPasteFixture(qint64 mask)
    {
        // The counter gives each fixture a suite of its own, so one test's mask does not reach the
        // next.
        static int n = 0;
        settings = platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.quickpaste.%1").arg(++n));
        settings->setInteger(rawValue(AppSettingsKey::quickPaste), mask);
        model = std::make_unique<WindowViewModel>(settings);
        model->availableKeyCodes = {VelmoKeyCode::key1, VelmoKeyCode::key2};
        subscription = model->performQuickInsert.publisher().sink([this](const VelmoKeyCode& key) { inserted << key; });
        keys = std::make_unique<QuickPasteKeys>(
            *model, *settings,
            QuickPasteKeys::Hooks{.isPanelOrWindowActive = [this] { return active; },
                                  .isTrusted = [this] { return trusted; },
                                  .presentPermissionAlert = [this] { calls << "alert"; },
                                  .recordDenied = [this] { calls << "accessibility.denied"; }});
        keys->setMonitoring(true);
    }

    bool press(int key, Qt::KeyboardModifiers modifiers)
    {
        // sendEvent delivers before it returns, so a test can check the records without running an
        // event loop.
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        return !QCoreApplication::sendEvent(&window, &event) && event.isAccepted() && consumed(event);
    }
    void release(int key, Qt::KeyboardModifiers modifiers)
    {
        QKeyEvent event(QEvent::KeyRelease, key, modifiers);
        QCoreApplication::sendEvent(&window, &event);
    }
    static bool consumed(const QKeyEvent&) { return false; }
};

} // namespace

TEST(QuickPasteKeys, ChordHeldTable)
{
    struct Case {
        qint64 mask;
        qint64 flags;
        bool held;
    };
    // Every bit of the mask must be down, and extra modifiers do no harm. Masks 0 and -1 are
    // refused even against equal flags, where a bare (flags & mask) == mask would say yes.
    const Case cases[] = {
        {Command, Command, true},         {Command, Command | Option, true}, {Command | Option, Command, false},
        {0, Command, false},              {0, 0, false},                      {-1, -1, false},
        {Option, 0, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(quickPasteChordHeld(c.mask, c.flags), c.held) << c.mask << " " << c.flags;
    // Without a native key (no X11 here) the Qt key stands for the key.
    EXPECT_EQ(quickSelectKey(QKeyEvent(QEvent::KeyPress, Qt::Key_1, Qt::ControlModifier)), VelmoKeyCode::key1);
    EXPECT_EQ(quickSelectKey(QKeyEvent(QEvent::KeyPress, Qt::Key_W, Qt::ControlModifier)), VelmoKeyCode::keyW);
    EXPECT_EQ(quickSelectKey(QKeyEvent(QEvent::KeyPress, Qt::Key_F1, Qt::ControlModifier)), std::nullopt);
    EXPECT_EQ(quickSelectKey(QKeyEvent(QEvent::KeyPress, Qt::Key_Control, Qt::ControlModifier)), std::nullopt);
    // Without an X11 layout a label is the key's US character.
    EXPECT_EQ(quickSelectKeyLabel(VelmoKeyCode::key2), QStringLiteral("2"));
}

TEST(QuickPasteKeys, CtrlAndLabelledDigitInsertsAndReleaseTurnsOff)
{
    QuickPasteFixture f(Command);
    // As X11 reports them: the state before the event (Qt gives the state after).
    f.press(Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(f.model->quickInsertMode.value(), QuickInsertMode::insertOnly);
    f.press(Qt::Key_1, Qt::ControlModifier);
    f.press(Qt::Key_5, Qt::ControlModifier); // no item carries it
    f.press(Qt::Key_2, Qt::NoModifier);      // chord not held
    EXPECT_EQ(f.inserted, QList<VelmoKeyCode>{VelmoKeyCode::key1});
    // The state before the event still contains Ctrl on Ctrl's own release, so the released key
    // has to be taken off; the reported modifiers alone would leave the mode at insertOnly.
    f.release(Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(f.model->quickInsertMode.value(), QuickInsertMode::turnOff);

    // Panel not active, or monitoring stopped: nothing.
    f.active = false;
    // Key 2 is available and the chord is held, so only the inactive panel can stop this insert.
    f.press(Qt::Key_2, Qt::ControlModifier);
    f.active = true;
    f.keys->setMonitoring(false);
    f.press(Qt::Key_2, Qt::ControlModifier);
    EXPECT_EQ(f.inserted.size(), 1);
}

TEST(QuickPasteKeys, EmptyMaskIsNeverHeld)
{
    QuickPasteFixture f(0);
    f.press(Qt::Key_1, Qt::ControlModifier);
    // With mask 0 a plain digit must stay typing.
    f.press(Qt::Key_1, Qt::NoModifier);
    EXPECT_TRUE(f.inserted.isEmpty());
}

TEST(QuickPasteKeys, StartStartStopLeavesNoFilter)
{
    QuickPasteFixture f(Command);
    f.keys->setMonitoring(true);
    f.keys->setMonitoring(true);
    // The fixture has already started monitoring once, so this one stop follows three starts:
    // starts are not counted.
    f.keys->setMonitoring(false);
    EXPECT_FALSE(f.keys->isInstalled());
    f.press(Qt::Key_1, Qt::ControlModifier);
    EXPECT_TRUE(f.inserted.isEmpty());
}

TEST(QuickPasteKeys, WithoutXTestAlertAndJournal)
{
    QuickPasteFixture f(Command);
    f.trusted = false;
    f.press(Qt::Key_1, Qt::ControlModifier);
    EXPECT_TRUE(f.inserted.isEmpty());
    // The list compares in order: the denial is recorded before the alert is shown.
    EXPECT_EQ(f.calls, (QStringList{"accessibility.denied", "alert"}));
}

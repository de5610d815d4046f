// The General pane, clicked offscreen: the sound switch over its stored
// name, Start at Login against the real autostart folder, keep running,
// the update check with its Alt question, and the operations the pane calls.

#include "AutoStartKit/AutoStart.h"
#include "Platform/Core/Paths.h"
#include "TestSupport/ImmutableFile.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppInfo.h"
#include "Velmo/Settings/GeneralViewController.h"
#include "Velmo/Settings/tests/SettingsTestSupport.h"
#include "Velmo/Shell/UpdateChecker.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QUrlQuery>

#include <unistd.h>

using settingstest::freshSuite;
using settingstest::key;
using settingstest::whileAlertShows;

namespace {

// Counts each call of the pane's operations.
struct Calls {
    int checkForUpdates = 0;
    int showReleaseNotes = 0;
    int sendFeedback = 0;
    int quit = 0;
    // Holds the argument of each call in order, so one comparison checks both how often the switch
    // was reported and with which values.
    QList<bool> keepRunning;
    QList<QUrl> opened;

    // The lambdas keep a pointer to this object, so a Calls must stay in place and outlive any
    // pane that can still call them. Start at Login and the helper lookup are left unset here; the
    // tests that need them fill them in.
    GeneralPaneServices services(std::shared_ptr<platform::UserDefaults> standard)
    {
        GeneralPaneServices s;
        s.setKeepBackgroundRunning = [this](bool on) { keepRunning << on; };
        s.checkForUpdates = [this] { ++checkForUpdates; };
        s.showReleaseNotes = [this] { ++showReleaseNotes; };
        s.sendFeedback = [this] { ++sendFeedback; };
        s.quit = [this] { ++quit; };
        // The line break, spaces, '&', '#', '=' and '?' would each upset a carelessly built mail
        // link. The email test compares the decoded body with this same text, so change both
        // together.
        s.systemInformationText = [] { return QStringLiteral("Velmo 1.0.0 (42)\nQt & X11 #1 = ok?"); };
        // Only the shared pointer is moved. A caller that kept its own copy, as the Alt test does,
        // reads the same store the pane writes to.
        s.standardDefaults = std::move(standard);
        s.appVersion = [] { return std::pair{QStringLiteral("1.0.0"), QStringLiteral("42")}; };
        // Records the address instead of opening it, so no mail program starts during a test.
        s.openURL = [this](const QUrl& url) { opened << url; };
        return s;
    }
};

// A click on the box's indicator, where a person clicks it.
void clickBox(QCheckBox* box)
{
    // Without a position, mouseClick aims at the widget's centre. On a box stretched wider than
    // its text, that point can lie outside the part that toggles it. Eight pixels from the left
    // edge at half height stays on the indicator: for a box 20 high, that is (8, 10).
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

} // namespace

TEST(GeneralPane, SoundSwitchFollowsTheStoredNameNotItsOwnState)
{
    auto settings = freshSuite();
    // The persistent domain holds what was written, not registered defaults. With the key absent
    // here, the checked box below can only come from the registered name.
    ASSERT_FALSE(settings->persistentDomain().contains(key(AppSettingsKey::soundEffectName)));
    GeneralViewController pane(settings, {});
    pane.show();
    QCheckBox* sound = pane.enableSoundEffectButton();
    EXPECT_TRUE(sound->isChecked()) << "\"Frog\" is registered";
    clickBox(sound);
    // Off is stored as an empty name and the key stays in place. Were the key removed, the
    // registered "Frog" would apply again and the sound would be back on.
    EXPECT_EQ(settings->persistentDomain().value(key(AppSettingsKey::soundEffectName)), QVariant(QString()));
    EXPECT_FALSE(sound->isChecked());
    clickBox(sound);
    EXPECT_EQ(settings->string(key(AppSettingsKey::soundEffectName)), QStringLiteral("Frog"));
    EXPECT_TRUE(sound->isChecked());

    // Any other stored name counts as on, and a click turns the sound off.
    settings->setString(key(AppSettingsKey::soundEffectName), QStringLiteral("Glass"));
    // A second pane is made because the name was written directly to the store; the test does not
    // ask whether the open pane notices that.
    GeneralViewController again(settings, {});
    again.show();
    EXPECT_TRUE(again.enableSoundEffectButton()->isChecked());
    clickBox(again.enableSoundEffectButton());
    EXPECT_EQ(settings->string(key(AppSettingsKey::soundEffectName)), QString());

    // The Do Not Disturb switch is stored as it is clicked.
    EXPECT_FALSE(again.stopPlayingSoundInFocusModeButton()->isChecked());
    clickBox(again.stopPlayingSoundInFocusModeButton());
    EXPECT_TRUE(settings->boolValue(key(AppSettingsKey::stopPlayingSoundInFocusMode)));
    // This pane is never shown: the box already has its stored state once the pane is constructed.
    EXPECT_TRUE(GeneralViewController(settings, {}).stopPlayingSoundInFocusModeButton()->isChecked());
}

TEST(GeneralPane, StartAtLoginWritesTheAutostartEntryAndShowsAFailure)
{
    // Root ignores a folder's permission bits, so a read-only mode would not make the write fail.
    // The immutable flag does, and setting it takes privileges. Without root the test fails here,
    // before it touches the folder.
    ASSERT_EQ(::geteuid(), 0u) << "an immutable autostart folder needs root (as in CI)";
    // The identifier belongs to this test and also names the .desktop file, so the real folder can
    // be used without touching the application's own entry.
    const AutoStart real = AutoStart::forApplication(QStringLiteral("app.velmo.tests.general"), QStringLiteral("Velmo"));
    const QString folder = platform::paths::configHome() + QStringLiteral("/autostart");
    const QString entry = folder + QStringLiteral("/app.velmo.tests.general.desktop");
    // Clears an entry left by an interrupted run, which would make the box start checked. The
    // result is ignored, since normally there is nothing to remove.
    QFile::remove(entry);
    GeneralPaneServices services;
    services.autoStart = std::make_shared<const AutoStart>(real);
    GeneralViewController pane(freshSuite(), services);
    pane.show();
    QCheckBox* box = pane.autoStartButton();
    EXPECT_FALSE(box->isChecked());
    clickBox(box);
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(box->isChecked());
    // The new pane gets another empty suite, so its checked box cannot come from a stored setting.
    // Only the autostart entry is common to both panes.
    EXPECT_TRUE(GeneralViewController(freshSuite(), services).autoStartButton()->isChecked()) << "asked of the system";
    clickBox(box);
    EXPECT_FALSE(QFile::exists(entry));

    // A folder nothing can be written to: the box returns and the alert tells why.
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(testsupport::setImmutable(folder, true));
    // The first function checks the alert and answers it with a button, the second makes the click
    // that raises it. Keep the checks EXPECT until the flag is lifted: a failed ASSERT in the test
    // body would return early and leave the folder immutable for later runs.
    whileAlertShows(
        [](QMessageBox& alert) {
            EXPECT_EQ(alert.text(), QStringLiteral("Start at Login Could Not Be Turned On"));
            EXPECT_TRUE(alert.informativeText().contains(QStringLiteral("app.velmo.tests.general.desktop")))
                << qPrintable(alert.informativeText());
            alert.buttons().first()->click();
        },
        [&] { clickBox(box); });
    ASSERT_TRUE(testsupport::setImmutable(folder, false));
    // The click had asked for on, so the box must have been set back after the failed write.
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(QFile::exists(entry));
}

TEST(GeneralPane, EachControlCallsItsOperationOnce)
{
    auto settings = freshSuite();
    Calls calls;
    // The pane's settings and the standard defaults are two separate suites, so a value written to
    // one cannot pass for a value in the other.
    GeneralViewController pane(settings, calls.services(freshSuite()));
    pane.show();
    EXPECT_EQ(pane.versionLabel()->text(), QStringLiteral("Current Version: 1.0.0 (42)"));
    // isVisible() is false for every child of a window not yet shown, so this check means
    // something only after show().
    EXPECT_FALSE(pane.updatesNoteLabel()->isVisible());
    EXPECT_FALSE(pane.keepBackgroundRunningButton()->isChecked());

    clickBox(pane.keepBackgroundRunningButton());
    clickBox(pane.keepBackgroundRunningButton());
    // The box starts off, so two clicks report true and then false. Comparing the whole list also
    // catches a doubled or swapped call.
    EXPECT_EQ(calls.keepRunning, QList<bool>({true, false}));
    QTest::mouseClick(pane.viewReleaseNotesButton(), Qt::LeftButton);
    QTest::mouseClick(pane.sendFeedbackButton(), Qt::LeftButton);
    QTest::mouseClick(pane.quitInTranslatorButton(), Qt::LeftButton);
    EXPECT_EQ(calls.showReleaseNotes, 1);
    EXPECT_EQ(calls.sendFeedback, 1);
    EXPECT_EQ(calls.quit, 1);
    EXPECT_EQ(pane.quitInTranslatorButton()->text(), QStringLiteral("Quit Velmo"));

    settings->setBool(key(AppSettingsKey::keepBackgroundRunning), true);
    // A pane takes the switch from the settings when it is made, so a new one is needed to see the
    // value written above.
    EXPECT_TRUE(GeneralViewController(settings, calls.services(freshSuite())).keepBackgroundRunningButton()->isChecked());
}

// Keep Running in Background without its helper: the pane says what is
// missing and leaves only turning the setting off.
TEST(GeneralPane, KeepRunningSaysWhenTheHelperIsMissing)
{
    // An empty path in "missing" means the helper is there. The switch is enabled when the helper
    // is present or the setting is stored as on; only a missing helper with the setting off locks
    // it.
    const struct {
        const char* name;
        QString missing;
        bool stored;
        bool enabled;
    } rows[] = {
        {"helper present", QString(), false, true},
        {"helper missing, off", QStringLiteral("/opt/velmo/VelmoHelper"), false, false},
        {"helper missing, on: can be turned off", QStringLiteral("/opt/velmo/VelmoHelper"), true, true},
    };
    for (const auto& row : rows) {
        auto settings = freshSuite();
        settings->setBool(key(AppSettingsKey::keepBackgroundRunning), row.stored);
        Calls calls;
        GeneralPaneServices services = calls.services(freshSuite());
        // The reference to the row is good for the whole pass, as the pane goes at the end of the
        // same pass.
        services.missingKeepRunningHelper = [&row] { return row.missing; };
        GeneralViewController pane(settings, services);
        pane.show();
        EXPECT_EQ(pane.keepBackgroundRunningButton()->isEnabled(), row.enabled) << row.name;
        EXPECT_EQ(pane.keepRunningHelperNoteLabel()->isVisible(), !row.missing.isEmpty()) << row.name;
        if (!row.missing.isEmpty())
            EXPECT_TRUE(pane.keepRunningHelperNoteLabel()->text().contains(row.missing)) << row.name;
        // Only the third row has both. Its box starts checked, so the single click must report
        // false and nothing else.
        if (row.enabled && row.stored) {
            clickBox(pane.keepBackgroundRunningButton());
            EXPECT_EQ(calls.keepRunning, QList<bool>({false})) << row.name;
        }
    }
}

TEST(GeneralPane, AltClickAsksAboutBetaUpdatesAndTheCheckRunsEitherWay)
{
    // Kept by the test because the answer about beta updates goes to the standard defaults, not to
    // the pane's settings.
    auto standard = freshSuite();
    Calls calls;
    GeneralViewController pane(freshSuite(), calls.services(standard));
    pane.show();
    QPushButton* check = pane.checkForUpdatesButton();
    // Alt-clicks the update button, checks the question's wording and answers with the named
    // button. The wording depends on the stored beta flag, so the order of the calls below
    // matters.
    const auto altClickAnswering = [&](const char* button, const char* question) {
        whileAlertShows(
            [&](QMessageBox& alert) {
                EXPECT_EQ(alert.text(), QString::fromLatin1(question));
                settingstest::buttonNamed(alert, button)->click();
            },
            [&] { QTest::mouseClick(check, Qt::LeftButton, Qt::AltModifier); });
    };
    altClickAnswering("cancel", "Would you like to check for beta updates?");
    EXPECT_EQ(calls.checkForUpdates, 1);
    // Cancel declines the beta question only: the check has run, and the key is still without a
    // value.
    EXPECT_FALSE(standard->object(UpdateChecker::betaKey).isValid());
    altClickAnswering("ok", "Would you like to check for beta updates?");
    EXPECT_EQ(calls.checkForUpdates, 2);
    EXPECT_EQ(standard->object(UpdateChecker::betaKey), QVariant(true));
    // The previous answer stored true, so the question is now the opposite one, and the same "ok"
    // stores false.
    altClickAnswering("ok", "Would you like to turn off beta updates?");
    EXPECT_EQ(standard->object(UpdateChecker::betaKey), QVariant(false));
    // Without Alt: no question.
    QTest::mouseClick(check, Qt::LeftButton);
    // One check each for cancel, ok, ok and the plain click makes 4. An alert on the plain click
    // would have no handler here to answer it.
    EXPECT_EQ(calls.checkForUpdates, 4);
}

TEST(GeneralPane, WhatThisBuildLacksIsShownDisabled)
{
    GeneralPaneServices none;
    // The map has a build number but no short version. The label then shows "? (?)", not "? (42)".
    none.appVersion = [] { return AppInfo::appVersion(QVariantMap{{"CFBundleVersion", "42"}}); };
    GeneralViewController pane(freshSuite(), none);
    pane.show();
    EXPECT_EQ(pane.versionLabel()->text(), QStringLiteral("Current Version: ? (?)"));
    // The list type is spelled out because check boxes and push buttons have different pointer
    // types, from which no common element type is deduced.
    for (QWidget* control : std::initializer_list<QWidget*>{
             pane.autoStartButton(), pane.keepBackgroundRunningButton(), pane.checkForUpdatesButton(),
             pane.viewReleaseNotesButton(), pane.sendFeedbackButton(), pane.quitInTranslatorButton()}) {
        // Six controls share one check, so the trace tells which of them failed.
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_FALSE(control->isEnabled());
    }
    // Updates come from the package manager, and the pane says so.
    EXPECT_TRUE(pane.updatesNoteLabel()->isVisible());
    // The sound switch works on the settings alone, so it stays usable without any operation
    // supplied.
    EXPECT_TRUE(pane.enableSoundEffectButton()->isEnabled());
}

TEST(GeneralPane, TheEmailLinkCarriesTheSystemInformationEncoded)
{
    Calls calls;
    GeneralViewController pane(freshSuite(), calls.services(freshSuite()));
    EXPECT_TRUE(pane.emailLabel()->text().contains(GeneralViewController::supportEmailAddress()));
    // The label's link, as a click on it reports it.
    QMetaObject::invokeMethod(pane.emailLabel(), "linkActivated", Q_ARG(QString, QStringLiteral("mailto:x")));
    ASSERT_EQ(calls.opened.size(), 1);
    const QUrl url = calls.opened[0];
    EXPECT_EQ(url.scheme(), QStringLiteral("mailto"));
    EXPECT_EQ(url.path(), QStringLiteral("support@velmo.app"));
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItems(QUrl::FullyDecoded).size(), 2) << "'&', '=' and '#' in the body stay in it";
    EXPECT_EQ(query.queryItemValue(QStringLiteral("subject"), QUrl::FullyDecoded), QStringLiteral("Velmo Feedback"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded),
              QStringLiteral("Velmo 1.0.0 (42)\nQt & X11 #1 = ok?"));
    // An unencoded '#' would end the query: the body would stop after "X11 " and "1 = ok?" would
    // become the fragment.
    EXPECT_FALSE(url.hasFragment());
    // The encoded form a mail program is handed.
    EXPECT_FALSE(url.toEncoded().contains(' '));
    EXPECT_FALSE(url.toEncoded().contains('\n'));

    // Without system information: the subject alone.
    EXPECT_EQ(GeneralViewController::feedbackMailURL({}).toEncoded(),
              QByteArray("mailto:support@velmo.app?subject=Velmo%20Feedback"));
}

TEST(GeneralPane, TheSoundBoxIsPaintedAsItsState)
{
    GeneralViewController pane(freshSuite(), {});
    pane.show();
    const QRect box = pane.enableSoundEffectButton()->geometry();
    const QImage on = pane.grab(box).toImage();
    clickBox(pane.enableSoundEffectButton());
    const QImage off = pane.grab(box).toImage();
    // Both images cover the same rectangle, so this fails if the state changes but nothing on
    // screen does.
    EXPECT_NE(on, off);
    EXPECT_EQ(pane.size(), QSize(600, pane.sizeHint().height()));
}

// The privacy and diagnostics sheet offscreen: its size per back end, Reveal
// against a file manager on a private session bus, the clear confirmation
// and a clear the journal refuses, over the real coordinator and journal.

#include "Velmo/Settings/VelmoTelemetrySettingsView.h"

#include "DiagnosticsKit/DiagnosticClient.h"
#include "DiagnosticsKitUI/TelemetryPrivacyViews.h"
#include "DiagnosticsKitUI/tests/TelemetryUITestSupport.h"
#include "Platform/Concurrency/tests/TestAwait.h"
#include "TestSupport/FakeFileManager.h"
#include "TestSupport/ImmutableFile.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

using concurrencytest::await;
using telemetryuitest::FakeCoordinator;
using telemetryuitest::makeConsentStore;
using testsupport::waitUntil;

namespace {

// A missing box gives an empty string, so comparing it with a non-empty message fails as a
// mismatch instead of dereferencing null.
QString informativeText(QMessageBox* box) { return box ? box->informativeText() : QString(); }

// Gives each test its own temporary folder and consent store. The coordinator stays null until
// realSheet() builds one; tests on a FakeCoordinator leave it so. Members are destroyed in reverse
// order, so the coordinator's reference goes first and the folder under its journal is removed
// last.
class PrivacySheetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Names the journal folder without making it; the Reveal test relies on its events folder
        // being absent at the start.
        root = dir.path() + QStringLiteral("/Diagnostics");
    }
    void TearDown() override
    {
        // Queued journal work writes below `root`, so it is drained while the temporary folder
        // still exists. Tests without a real coordinator have nothing to drain.
        if (coordinator)
            await(coordinator->waitForQueuedWork());
        // A released model's tasks end on the event loop's next turns.
        concurrencytest::settle();
    }

    // A sheet over the real coordinator and a journal holding one event.
    std::unique_ptr<VelmoTelemetrySettingsView> realSheet()
    {
        DiagnosticConfiguration configuration(root, DiagnosticSource(QStringLiteral("Velmo"), DiagnosticProcess("app")));
        // The client runs on the real clock, and its error callback drops what it is given; the
        // failure test looks for the error in the sheet's alert instead.
        auto client = std::make_shared<DiagnosticClient>(
            configuration, QUuid::createUuid(), [] { return QDateTime::currentDateTimeUtc(); },
            [](const platform::Error&) {});
        coordinator = TelemetryCoordinator::create(client, store, nullptr, nullptr);
        await(coordinator->start());
        // The event is recorded to its end before the sheet is built, so the sheet finds a journal
        // with one event file, the count the Cancel test starts from.
        await(coordinator->performRecord(DiagnosticLevel::info, DiagnosticEventName(QStringLiteral("app.launch"))));
        auto sheet = std::make_unique<VelmoTelemetrySettingsView>(TelemetrySettingsSheetServices::of(coordinator));
        sheet->show();
        // Waits for the sheet's model to load the journal summary, as the tests go on to press
        // Clear, which needs it enabled. EXPECT is used because gtest's ASSERT macros cannot stand
        // in a function that returns a value.
        EXPECT_TRUE(waitUntil([&] { return sheet->viewModel()->hasLocalDiagnostics(); }));
        return sheet;
    }
    // Asks the coordinator instead of listing the folder, so it needs realSheet() to have run
    // first.
    int eventFiles() { return int(await(coordinator->localStorageSummary()).eventFileCount); }
    // Clear, then the confirmation's button named `answer`.
    void clearAnswering(VelmoTelemetrySettingsView& sheet, const char* answer)
    {
        ASSERT_TRUE(sheet.section()->clearButton()->isEnabled());
        QTest::mouseClick(sheet.section()->clearButton(), Qt::LeftButton);
        // Checked straight after the click without waiting: the confirmation opens within the
        // click and does not block in a loop of its own, which is what lets the test reach its
        // buttons.
        ASSERT_TRUE(sheet.isConfirmingClear());
        QMessageBox* box = sheet.clearConfirmation();
        EXPECT_EQ(box->text(), QStringLiteral("Clear Local Diagnostic Logs?"));
        // Looked up by object name, not by caption, so a change of wording does not break the
        // lookup.
        auto* button = box->findChild<QPushButton*>(QString::fromLatin1(answer));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        // This waits for the confirmation to go, not for a clear to end. A test that confirms the
        // clear must wait for its outcome itself.
        EXPECT_TRUE(waitUntil([&] { return !sheet.isConfirmingClear(); }));
    }

    QTemporaryDir dir;
    QString root;
    std::shared_ptr<TelemetryConsentStore> store = makeConsentStore();
    std::shared_ptr<TelemetryCoordinator> coordinator;
};

TEST_F(PrivacySheetTest, TheSheetIsShorterWithoutRemoteBackEndsAndExportNeedsATarget)
{
    struct Row {
        bool crash, analytics;
        int height;
    };
    // One remote back end is enough for the tall sheet: with neither the height is 300, with crash
    // or analytics alone it is 440. The remote group exists under the same condition.
    for (const Row row : {Row{false, false, 300}, Row{true, false, 440}, Row{false, true, 440}}) {
        int exports = 0;
        TelemetrySettingsSheetServices services;
        services.consentStore = store;
        services.coordinator = std::make_shared<FakeCoordinator>(row.crash, row.analytics);
        services.journalRoot = root;
        services.exportDiagnostics = [&] { ++exports; };
        VelmoTelemetrySettingsView sheet(services);
        EXPECT_EQ(sheet.size(), QSize(520, row.height));
        EXPECT_EQ(sheet.section()->remoteGroup() != nullptr, row.crash || row.analytics);
        ASSERT_NE(sheet.section()->exportButton(), nullptr);
        QTest::mouseClick(sheet.section()->exportButton(), Qt::LeftButton);
        EXPECT_EQ(exports, 1);
        // Velmo's wording of two texts.
        if (row.analytics)
            EXPECT_EQ(sheet.section()->findChild<QLabel*>(QStringLiteral("analyticsToggleSubtitle"))->text(),
                      QStringLiteral("This version of Velmo records no usage events, so nothing is sent. Any a later version records will carry no clipboard content or files."));
        if (row.crash)
            EXPECT_EQ(sheet.section()->relaunchHintLabel()->text(),
                      QStringLiteral("Relaunch Velmo so native crash capture can re-register cleanly."));
    }
    // With no exportDiagnostics set, the export button is not created at all, whereas Reveal is
    // there even without a journal root or bus.
    TelemetrySettingsSheetServices services;
    services.consentStore = store;
    services.coordinator = std::make_shared<FakeCoordinator>(false, false);
    VelmoTelemetrySettingsView noExport(services);
    EXPECT_EQ(noExport.section()->exportButton(), nullptr);
    EXPECT_NE(noExport.section()->revealButton(), nullptr);
}

TEST_F(PrivacySheetTest, RevealMakesThePrivateEventsFolderAndShowsItSelected)
{
    testsupport::FileManagerBus bus;
    ASSERT_TRUE(bus.start());
    // A reference to the fake's own list, so the waits below see calls as they arrive. Each
    // element holds the URIs of one request.
    const QList<QStringList>& shown = bus.fileManager.shown;
    TelemetrySettingsSheetServices services;
    services.consentStore = store;
    services.coordinator = std::make_shared<FakeCoordinator>(true, true);
    services.journalRoot = root;
    services.bus = bus.client();
    VelmoTelemetrySettingsView sheet(services);
    const QString events = root + QStringLiteral("/events");
    // Establishes that the folder found later was made by the click.
    ASSERT_FALSE(QFileInfo::exists(events));
    QTest::mouseClick(sheet.section()->revealButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !shown.isEmpty(); }, 10000));
    EXPECT_EQ(shown.first(), QStringList{QUrl::fromLocalFile(events).toString(QUrl::FullyEncoded)});
    struct stat st {};
    // lstat does not follow links, so a symbolic link in the folder's place would fail the
    // directory check. The mask 0777 strips the file type bits and leaves 0700: access for the
    // owner alone.
    ASSERT_EQ(::lstat(QFile::encodeName(events).constData(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A folder that cannot be made is logged; the file manager is still asked.
    const QString blocker = dir.path() + QStringLiteral("/plain-file");
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // A plain file cannot have children, so making "events" under it fails for every user, root
    // included.
    services.journalRoot = blocker;
    VelmoTelemetrySettingsView blocked(services);
    QTest::mouseClick(blocked.section()->revealButton(), Qt::LeftButton);
    // One request came from the first sheet and one from this one; the fake's list runs on across
    // both.
    ASSERT_TRUE(waitUntil([&] { return shown.size() == 2; }, 10000));
    EXPECT_EQ(shown.last(),
              QStringList{QUrl::fromLocalFile(blocker + QStringLiteral("/events")).toString(QUrl::FullyEncoded)});
}

TEST_F(PrivacySheetTest, CancelInTheConfirmationLeavesTheJournal)
{
    auto sheet = realSheet();
    ASSERT_EQ(eventFiles(), 1);
    clearAnswering(*sheet, "cancelButton");
    // The condition is never true, so this waits out its full limit and gives a clear wrongly
    // started by Cancel time to show in the count.
    testsupport::waitUntil([] { return false; }, 50);
    EXPECT_EQ(eventFiles(), 1);
    EXPECT_EQ(sheet->errorAlert(), nullptr);
    EXPECT_TRUE(sheet->isVisible());
}

TEST_F(PrivacySheetTest, AFailedClearIsReportedAndCanBeTriedAgain)
{
    auto sheet = realSheet();
    const QString events = root + QStringLiteral("/events");
    const bool asRoot = ::geteuid() == 0;
    // Root ignores permissions: the folder is made immutable instead.
    const auto lock = [&](bool locked) {
        return asRoot ? testsupport::setImmutable(events, locked)
                      : QFile::setPermissions(events, locked ? QFileDevice::ReadOwner | QFileDevice::ExeOwner
                                                             : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                                   QFileDevice::ExeOwner);
    };
    ASSERT_TRUE(lock(true));
    // Made before the first attempt so that it counts both clears.
    QSignalSpy finished(sheet.get(), &VelmoTelemetrySettingsView::clearFinished);
    clearAnswering(*sheet, "clearButton");
    // The result is kept and the folder unlocked before anything is asserted. A failed ASSERT
    // returns at once, and a folder left locked could not be removed with the temporary directory.
    const bool reported = waitUntil([&] { return sheet->errorAlert() != nullptr; });
    ASSERT_TRUE(lock(false));
    ASSERT_TRUE(reported);
    QMessageBox* alert = sheet->errorAlert();
    EXPECT_EQ(alert->text(), QStringLiteral("Diagnostics Operation Failed"));
    ASSERT_TRUE(sheet->errorMessage().has_value());
    EXPECT_FALSE(sheet->errorMessage()->isEmpty());
    EXPECT_EQ(informativeText(alert), *sheet->errorMessage());
    // The summary keeps what it showed before the clear.
    EXPECT_TRUE(sheet->viewModel()->hasLocalDiagnostics());
    EXPECT_TRUE(sheet->section()->clearButton()->isEnabled());

    // Dismissing the alert must also drop the stored message, so that the second attempt starts
    // without an old error.
    QTest::mouseClick(alert->findChild<QPushButton*>(QStringLiteral("okButton")), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return sheet->errorAlert() == nullptr; }));
    EXPECT_FALSE(sheet->errorMessage().has_value());

    clearAnswering(*sheet, "clearButton");
    // The failed clear emitted the signal once and this one emits it again, so two means that the
    // retry has ended.
    ASSERT_TRUE(waitUntil([&] { return finished.count() == 2; }));
    EXPECT_EQ(sheet->errorAlert(), nullptr);
    EXPECT_EQ(eventFiles(), 0);
    EXPECT_FALSE(sheet->viewModel()->hasLocalDiagnostics());
    EXPECT_FALSE(sheet->section()->clearButton()->isEnabled());
}

TEST_F(PrivacySheetTest, ReturnClosesTheSheetOnlyWhileNoAlertIsShown)
{
    auto sheet = realSheet();
    QTest::mouseClick(sheet->section()->clearButton(), Qt::LeftButton);
    ASSERT_TRUE(sheet->isConfirmingClear());
    // Return answers the alert (Cancel is its default), not the sheet.
    QTest::keyClick(sheet->clearConfirmation(), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return !sheet->isConfirmingClear(); }));
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(eventFiles(), 1);

    // QDialog passes Return to its default button, so the key sent to the sheet acts as Done and
    // gives the Accepted result.
    EXPECT_TRUE(sheet->doneButton()->isDefault());
    QTest::keyClick(sheet.get(), Qt::Key_Return);
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_EQ(sheet->result(), QDialog::Accepted);
}

TEST_F(PrivacySheetTest, PresentedOverAWindowTheSheetIsWindowModalAndGoesWhenDone)
{
    QWidget window;
    auto* inner = new QWidget(&window);
    window.show();
    TelemetrySettingsSheetServices services;
    services.consentStore = store;
    services.coordinator = std::make_shared<FakeCoordinator>(true, true);
    // The sheet is asked for from a nested widget but must attach to the top-level window, as
    // window modality blocks that window. QPointer is used because the sheet deletes itself.
    const QPointer<VelmoTelemetrySettingsView> sheet = VelmoTelemetrySettingsView::present(inner, services);
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->parentWidget(), &window);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_TRUE(sheet->isVisible());
    QTest::mouseClick(sheet->doneButton(), Qt::LeftButton);
    // The deletion comes after the click has returned, so the test waits for the pointer to turn
    // null.
    EXPECT_TRUE(waitUntil([&] { return sheet.isNull(); }));
}

} // namespace


// The settings view model over a consent store on a suite of its own, with a
// fake coordinator whose calls a test holds and answers, and once over the
// real coordinator and journal.

#include "DiagnosticsKitUI/TelemetrySettingsViewModel.h"

#include "TelemetryUITestSupport.h"

#include "Platform/Concurrency/tests/TestAwait.h"

#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using concurrencytest::await;
using concurrencytest::settle;
using telemetryuitest::FakeCoordinator;
using telemetryuitest::makeConsentStore;

namespace {

// Runs the task to its end and returns the description of a platform::Error, or a marker when
// nothing was thrown. The marker keeps success apart from an error with an empty description.
// Other exception types are not caught here and fail the test.
QString errorOf(QCoro::Task<void> task)
{
    try {
        await(std::move(task));
    } catch (const platform::Error& e) {
        return e.localizedDescription();
    }
    return QStringLiteral("<no error>");
}

class TelemetrySettingsViewModelTest : public ::testing::Test {
protected:
    // A released model's tasks end on the event loop's next turns.
    void TearDown() override { settle(); }

    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<TelemetryConsentStore> store = makeConsentStore(&defaults);

    // Reads the raw key past the store and the model. An invalid QVariant means that the key was
    // never written, which differs from a stored false.
    QVariant stored(const QString& key) const { return defaults->object(key); }
};

TEST_F(TelemetrySettingsViewModelTest, BackEndsComeFromTheFlagsThenTheCoordinatorThenDefaultToPresent)
{
    struct Row {
        const char* name;
        std::optional<std::pair<bool, bool>> coordinator;
        std::optional<bool> crashFlag, analyticsFlag;
        bool crash, analytics;
    };
    // An explicit flag beats the coordinator, the coordinator beats the default, and the default
    // is present. In the third row the crash flag turns off a back end the coordinator has, while
    // analytics, with no flag, still follows the coordinator's true. In the last row a true flag
    // adds a back end the coordinator lacks.
    const Row rows[] = {
        {"crash-only coordinator", std::pair{true, false}, {}, {}, true, false},
        {"no coordinator, no flags", std::nullopt, {}, {}, true, true},
        {"explicit false wins", std::pair{true, true}, false, {}, false, true},
        {"explicit true without coordinator back end", std::pair{false, false}, {}, true, false, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::shared_ptr<FakeCoordinator> coordinator;
        // Rows without a value pass a null coordinator to the model, which is how the default case
        // is reached.
        if (row.coordinator)
            coordinator = std::make_shared<FakeCoordinator>(row.coordinator->first, row.coordinator->second);
        TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator),
                                         row.crashFlag, row.analyticsFlag);
        EXPECT_EQ(model.hasCrashBackend(), row.crash);
        EXPECT_EQ(model.hasAnalyticsBackend(), row.analytics);
        TelemetryConsent expected;
        expected.setCrashReportingEnabled(row.crash);
        expected.setAnalyticsEnabled(row.analytics);
        EXPECT_EQ(model.availableConsent(), expected);
    }
}

TEST_F(TelemetrySettingsViewModelTest, ATogglesForAMissingBackEndIsIgnoredAndStartsNoSync)
{
    auto coordinator = std::make_shared<FakeCoordinator>(true, true);
    // The coordinator has both back ends, so only the false flags can be the reason that the
    // toggles are ignored.
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator), false, false);
    QSignalSpy crashSignals(&model, &TelemetrySettingsViewModel::isCrashReportingEnabledChanged);
    model.setCrashReportingEnabled(true);
    model.setAnalyticsEnabled(true);
    // Gives a sync started by mistake the chance to run, so that the zero calls below mean
    // something.
    settle();
    EXPECT_FALSE(model.isCrashReportingEnabled());
    EXPECT_FALSE(model.isAnalyticsEnabled());
    EXPECT_FALSE(stored(store->crashReportingKey()).isValid());
    EXPECT_FALSE(stored(store->analyticsKey()).isValid());
    EXPECT_FALSE(model.syncTask().isValid());
    EXPECT_EQ(coordinator->refreshCalls, 0);
    EXPECT_EQ(crashSignals.count(), 0);
}

TEST_F(TelemetrySettingsViewModelTest, ATogglesStoresTheChoiceThenSyncsAndTakesTheRelaunchFlag)
{
    auto coordinator = std::make_shared<FakeCoordinator>(true, true);
    coordinator->relaunch = true;
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    QSignalSpy crashSignals(&model, &TelemetrySettingsViewModel::isCrashReportingEnabledChanged);
    model.setCrashReportingEnabled(true);
    // Field and defaults hold the choice before the sync is awaited; only the relaunch flag
    // depends on the coordinator's answer.
    EXPECT_TRUE(model.isCrashReportingEnabled());
    EXPECT_EQ(stored(store->crashReportingKey()), QVariant(true));
    await(model.syncTask().value());
    EXPECT_EQ(coordinator->refreshesDone, 1);
    EXPECT_TRUE(model.relaunchRecommendedForCrashReporting());
    // The field is written once by the setter and once by the store's update.
    EXPECT_TRUE(testsupport::waitUntil([&] { return crashSignals.count() >= 2; }));
    // Signals carry the new value, and the first one comes from the setter.
    EXPECT_EQ(crashSignals.first().first(), QVariant(true));
}

TEST_F(TelemetrySettingsViewModelTest, WithoutCoordinatorOnlyConsentIsEdited)
{
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>());
    EXPECT_TRUE(model.hasCrashBackend());
    EXPECT_TRUE(model.hasAnalyticsBackend());
    EXPECT_TRUE(model.shouldPresentOnboardingPrompt());

    // Written straight into the defaults, past the store. The refresh has to read the value again
    // for the model to see it.
    defaults->setBool(store->analyticsKey(), true);
    await(model.refresh());
    EXPECT_TRUE(model.isAnalyticsEnabled());
    EXPECT_FALSE(model.isCrashReportingEnabled());
    EXPECT_FALSE(model.relaunchRecommendedForCrashReporting());
    EXPECT_FALSE(model.localStorageSummary().has_value());
    // With no coordinator there is nothing to clear, and the call ends without an error instead of
    // failing.
    EXPECT_EQ(errorOf(model.clearLocalDiagnostics()), QStringLiteral("<no error>"));
    EXPECT_FALSE(model.localStorageSummary().has_value());
    model.setCrashReportingEnabled(true);
    // The choice is stored all the same, but without a coordinator no sync task is created and the
    // handle stays invalid.
    EXPECT_FALSE(model.syncTask().isValid());
    EXPECT_EQ(stored(store->crashReportingKey()), QVariant(true));
}

TEST_F(TelemetrySettingsViewModelTest, OnboardingWritesOnlyTheBackEndsThatExist)
{
    defaults->setBool(store->analyticsKey(), false);
    // The line above went past the store, which must reload to know the value before the model is
    // built.
    store->reload();
    auto coordinator = std::make_shared<FakeCoordinator>(true, false);
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    ASSERT_TRUE(model.shouldPresentOnboardingPrompt());
    // Asks for everything although only the crash back end exists. The false stored earlier for
    // analytics must survive, which shows that the answer for a missing back end is dropped and
    // not written as true.
    model.applyOnboardingChoices(TelemetryConsent::all);
    EXPECT_EQ(stored(store->crashReportingKey()), QVariant(true));
    EXPECT_EQ(stored(store->analyticsKey()), QVariant(false));
    EXPECT_EQ(stored(store->promptedVersionKey()).toLongLong(), 1);
    EXPECT_TRUE(model.isCrashReportingEnabled());
    EXPECT_FALSE(model.isAnalyticsEnabled());
    EXPECT_FALSE(model.shouldPresentOnboardingPrompt());
    await(model.syncTask().value());
    EXPECT_EQ(coordinator->refreshesDone, 1);
}

TEST_F(TelemetrySettingsViewModelTest, OnboardingWithoutBackEndsWritesNothing)
{
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(), false, false);
    EXPECT_FALSE(model.shouldPresentOnboardingPrompt());
    model.applyOnboardingChoices(TelemetryConsent::all);
    EXPECT_FALSE(model.shouldPresentOnboardingPrompt());
    // An empty domain rules out the prompted version as well as the two consent keys.
    EXPECT_TRUE(defaults->persistentDomain().isEmpty());
    // The store on its own would still prompt. It is the model that holds the prompt back when
    // there is no back end to ask about.
    EXPECT_TRUE(store->shouldPresentPrompt());
}

TEST_F(TelemetrySettingsViewModelTest, MarkingThePromptShownEndsItWithoutTouchingConsent)
{
    auto coordinator = std::make_shared<FakeCoordinator>(true, true);
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    ASSERT_TRUE(model.shouldPresentOnboardingPrompt());
    model.markOnboardingPromptShown();
    EXPECT_FALSE(model.shouldPresentOnboardingPrompt());
    EXPECT_FALSE(stored(store->crashReportingKey()).isValid());
    // Marking the prompt changes no consent, so there is nothing to sync.
    EXPECT_FALSE(model.syncTask().isValid());
}

TEST_F(TelemetrySettingsViewModelTest, OfTwoQuickTogglesOnlyTheLatestSyncWritesTheRelaunchFlag)
{
    auto coordinator = std::make_shared<FakeCoordinator>(true, true);
    // Both refreshes are held at gates so that the test can finish them in reverse order, the
    // newer one first.
    coordinator->refreshGates[1] = platform::AsyncEvent();
    coordinator->refreshGates[2] = platform::AsyncEvent();
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    QSignalSpy relaunchSignals(&model, &TelemetrySettingsViewModel::relaunchRecommendedForCrashReportingChanged);
    model.setCrashReportingEnabled(true);
    const platform::TaskHandle<void> first = model.syncTask();
    // The first call must have reached its gate before the second toggle, or the call numbers
    // would no longer match the toggles.
    ASSERT_TRUE(testsupport::waitUntil([&] { return coordinator->refreshCalls == 1; }));
    model.setCrashReportingEnabled(false);
    // A new toggle cancels the sync before it, but the fake's first refresh stays at its gate
    // until the test opens it.
    EXPECT_TRUE(first.isCancelled());
    ASSERT_TRUE(testsupport::waitUntil([&] { return coordinator->refreshCalls == 2; }));
    // Observation reads the status too; count only what the syncs write.
    ASSERT_TRUE(testsupport::waitUntil([&] { return coordinator->statusCalls == 2; }));
    relaunchSignals.clear();
    // Two status reads have come from observation so far. Each sync adds one after its refresh, so
    // the count goes from 2 to 3 with the second sync and to 4 with the first.
    const int statusBefore = coordinator->statusCalls;

    coordinator->relaunch = false;
    coordinator->refreshGates[2].set();
    await(model.syncTask().value());
    // The flag was false already, so the signal marks each write and not only a change of value.
    // That makes the count usable as a count of writes.
    ASSERT_EQ(relaunchSignals.count(), 1);
    EXPECT_FALSE(model.relaunchRecommendedForCrashReporting());

    // The cancelled sync now reads true. It must discard that answer, so the flag stays false and
    // the signal count stays at 1.
    coordinator->relaunch = true;
    coordinator->refreshGates[1].set();
    await(first.value());
    EXPECT_EQ(coordinator->statusCalls, statusBefore + 2);
    EXPECT_EQ(relaunchSignals.count(), 1);
    EXPECT_FALSE(model.relaunchRecommendedForCrashReporting());
    EXPECT_EQ(stored(store->crashReportingKey()), QVariant(false));
}

TEST_F(TelemetrySettingsViewModelTest, ConsentChangedElsewhereReachesTheFieldsButNotTheSummary)
{
    auto coordinator = std::make_shared<FakeCoordinator>(true, true);
    coordinator->summary = DiagnosticStorageSummary{100, 1, 1};
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    await(model.refresh());
    // The extra parentheses keep the macro from splitting the braced values at their commas.
    ASSERT_EQ(model.localStorageSummary(), (DiagnosticStorageSummary{100, 1, 1}));
    QSignalSpy summarySignals(&model, &TelemetrySettingsViewModel::localStorageSummaryChanged);
    // The fake now reports other numbers, so a model that read the summary again would give itself
    // away by showing 999.
    coordinator->summary = DiagnosticStorageSummary{999, 9, 9};
    coordinator->relaunch = true;

    // A second model on the same store plays the part of another window. The two share nothing but
    // the store and the coordinator.
    TelemetrySettingsViewModel other(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    other.applyOnboardingChoices(TelemetryConsent::all);
    // The store's updates arrive over the event loop, so the fields are waited for and not checked
    // at once.
    EXPECT_TRUE(testsupport::waitUntil([&] {
        return model.isCrashReportingEnabled() && model.isAnalyticsEnabled() &&
            model.relaunchRecommendedForCrashReporting();
    }));
    EXPECT_FALSE(model.shouldPresentOnboardingPrompt());
    EXPECT_EQ(model.localStorageSummary(), (DiagnosticStorageSummary{100, 1, 1}));
    EXPECT_EQ(summarySignals.count(), 0);
    await(other.syncTask().value());
}

TEST_F(TelemetrySettingsViewModelTest, LocalDiagnosticsAreThereWhenFilesOrBytesAre)
{
    struct Row {
        std::optional<DiagnosticStorageSummary> summary;
        bool expected;
    };
    // Days alone do not count as local data: 3 days with 0 files and 0 bytes gives false. Files
    // without bytes, or bytes without files, are each enough.
    const Row rows[] = {
        {std::nullopt, false},
        {DiagnosticStorageSummary{0, 0, 0}, false},
        {DiagnosticStorageSummary{0, 3, 0}, false},
        {DiagnosticStorageSummary{0, 1, 2}, true},
        {DiagnosticStorageSummary{10, 0, 0}, true},
    };
    for (const Row& row : rows) {
        auto coordinator = std::make_shared<FakeCoordinator>(true, true);
        coordinator->summary = row.summary;
        // The fake turns a missing summary into zeros, so only an error can leave the model
        // without one. The refresh is awaited without a catch, so it must absorb that error
        // itself.
        if (!row.summary)
            coordinator->summaryError = QStringLiteral("unreadable");
        TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
        await(model.refresh());
        EXPECT_EQ(model.localStorageSummary(), row.summary);
        EXPECT_EQ(model.hasLocalDiagnostics(), row.expected);
    }
}

TEST_F(TelemetrySettingsViewModelTest, AFailingClearReachesTheCallerAndKeepsTheSummary)
{
    auto coordinator = std::make_shared<FakeCoordinator>(true, true);
    coordinator->summary = DiagnosticStorageSummary{500, 2, 3};
    TelemetrySettingsViewModel model(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    await(model.refresh());
    coordinator->clearError = QStringLiteral("Permission denied");
    // The fake would already answer with zeros. If the model read the summary after the failed
    // clear, the 500 bytes expected below would be gone.
    coordinator->summary = DiagnosticStorageSummary{};
    EXPECT_EQ(errorOf(model.clearLocalDiagnostics()), QStringLiteral("Permission denied"));
    EXPECT_EQ(model.localStorageSummary(), (DiagnosticStorageSummary{500, 2, 3}));

    coordinator->clearError.reset();
    EXPECT_EQ(errorOf(model.clearLocalDiagnostics()), QStringLiteral("<no error>"));
    // After a successful clear the model's summary is present and all zero, not absent.
    EXPECT_EQ(model.localStorageSummary(), DiagnosticStorageSummary{});
    EXPECT_FALSE(model.hasLocalDiagnostics());
    EXPECT_EQ(coordinator->clearCalls, 2);
}

TEST_F(TelemetrySettingsViewModelTest, AModelReleasedDuringASyncLetsTheCoordinatorFinish)
{
    auto coordinator = std::make_shared<FakeCoordinator>(true, true);
    coordinator->refreshGates[1] = platform::AsyncEvent();
    coordinator->relaunch = true;
    auto model = std::make_unique<TelemetrySettingsViewModel>(store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    model->setAnalyticsEnabled(true);
    // The handle is taken while the model still exists, since the test needs to await the task
    // after releasing it.
    const platform::TaskHandle<void> sync = model->syncTask();
    // The refresh must be waiting at its gate when the model goes, or the release would not fall
    // inside a sync.
    ASSERT_TRUE(testsupport::waitUntil([&] { return coordinator->refreshCalls == 1; }));
    model.reset();
    coordinator->refreshGates[1].set();
    await(sync.value());
    // The count rises only past the gate, so 1 shows that the call ran to its end and was not cut
    // off.
    EXPECT_EQ(coordinator->refreshesDone, 1);
    // The observation ended with the model and the store forgot its stream.
    EXPECT_TRUE(testsupport::waitUntil([&] { return store->openStreamCount() == 0; }));
    EXPECT_EQ(stored(store->analyticsKey()), QVariant(true));
}

TEST_F(TelemetrySettingsViewModelTest, OverTheRealCoordinatorTheJournalIsSummarisedAndCleared)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    DiagnosticConfiguration configuration(dir.path() + QStringLiteral("/journal"),
                                          DiagnosticSource(QStringLiteral("Velmo"), DiagnosticProcess("app")));
    auto client = std::make_shared<DiagnosticClient>(
        configuration, QUuid::createUuid(), [] { return QDateTime::currentDateTimeUtc(); },
        [](const platform::Error&) {});
    // Neither remote back end is passed, so the model, which gets no flags here, reports both as
    // missing.
    auto coordinator = TelemetryCoordinator::create(client, store, nullptr, nullptr);
    TelemetrySettingsViewModel model(store, coordinator);
    EXPECT_FALSE(model.hasCrashBackend());
    EXPECT_FALSE(model.hasAnalyticsBackend());
    await(coordinator->start());
    // Awaited so that the event is recorded before the summary is read; this one event accounts
    // for the single file expected below.
    await(coordinator->performRecord(DiagnosticLevel::info, DiagnosticEventName(QStringLiteral("app.launch"))));

    await(model.refresh());
    ASSERT_TRUE(model.localStorageSummary().has_value());
    EXPECT_EQ(model.localStorageSummary()->eventFileCount, 1);
    EXPECT_TRUE(model.hasLocalDiagnostics());

    await(model.clearLocalDiagnostics());
    EXPECT_FALSE(model.hasLocalDiagnostics());
    // Queued work must end before the locals go out of scope, because the temporary directory
    // removes the journal folder with it.
    await(coordinator->waitForQueuedWork());
}

} // namespace

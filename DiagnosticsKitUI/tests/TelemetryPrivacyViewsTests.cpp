// The privacy texts, the privacy section and the onboarding card offscreen:
// which rows each back end and callback brings, what the buttons store, and
// the card's two framings in grabbed pixels.

#include "DiagnosticsKitUI/TelemetryPrivacyCopy.h"
#include "DiagnosticsKitUI/TelemetryPrivacyViews.h"

#include "TelemetryUITestSupport.h"

#include "Platform/Concurrency/tests/TestAwait.h"
#include "Platform/Core/Localization.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using concurrencytest::await;
using telemetryuitest::FakeCoordinator;
using telemetryuitest::makeConsentStore;

namespace {

// Counts pixels with red above 150 and both green and blue below 90. Black, white and grey have
// equal channels, so they cannot pass both tests, and an ordinary button face or label adds
// nothing to the count.
int redPixels(const QImage& image)
{
    int red = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // The comparison yields a bool, which adds 0 or 1.
            red += c.red() > 150 && c.green() < 90 && c.blue() < 90;
        }
    return red;
}

class PrivacyViewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Expected texts such as "1.2 MB" are literals, so locale and language are pinned to keep
        // the machine's own settings out of the comparison.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        platform::localization::setPreferredLanguages(QStringList{QStringLiteral("en")});
    }
    void TearDown() override
    {
        platform::localization::setPreferredLanguages(std::nullopt);
        // A released model's tasks end on the event loop's next turns.
        concurrencytest::settle();
    }

    // Builds a model over the fixture's store and keeps the fake in `coordinator`, so that a test
    // can change its answers after the model exists. A second call replaces that pointer, and from
    // then on the test steers only the newer fake.
    std::unique_ptr<TelemetrySettingsViewModel> model(bool crash, bool analytics)
    {
        coordinator = std::make_shared<FakeCoordinator>(crash, analytics);
        return std::make_unique<TelemetrySettingsViewModel>(
            store, std::shared_ptr<TelemetrySettingsCoordinator>(coordinator));
    }

    // Must stay declared before `store`, whose initializer writes into it. In the other order this
    // member would be constructed afterwards and lose the suite it was given.
    std::shared_ptr<platform::UserDefaults> defaults;
    std::shared_ptr<TelemetryConsentStore> store = makeConsentStore(&defaults);
    std::shared_ptr<FakeCoordinator> coordinator;
};

TEST_F(PrivacyViewsTest, TheSummaryLineNamesDaysFilesAndSizeOnlyWhenSomethingIsStored)
{
    struct Row {
        std::optional<DiagnosticStorageSummary> summary;
        QString expected;
    };
    const QString empty = QStringLiteral("No local diagnostic files stored yet.");
    // The summary's values are bytes, days, files. One nonzero value is enough for the full line,
    // as with 10 bytes in 0 days and 0 files, while all zeros and no summary at all share the
    // empty text. A count of 1 takes the singular, and units are decimal: 999 stays in bytes,
    // 1,100 becomes 1.1 kB and 1,234,567 becomes 1.2 MB.
    const Row rows[] = {
        {DiagnosticStorageSummary{1'234'567, 3, 5}, QStringLiteral("3 days · 5 files · 1.2 MB")},
        {DiagnosticStorageSummary{10, 0, 0}, QStringLiteral("0 days · 0 files · 10 bytes")},
        {DiagnosticStorageSummary{0, 1, 2}, QStringLiteral("1 day · 2 files · 0 bytes")},
        {DiagnosticStorageSummary{1'100, 2, 1}, QStringLiteral("2 days · 1 file · 1.1 kB")},
        {DiagnosticStorageSummary{999, 1, 1}, QStringLiteral("1 day · 1 file · 999 bytes")},
        {DiagnosticStorageSummary{0, 0, 0}, empty},
        {std::nullopt, empty},
    };
    TelemetryPrivacyCopy formatted;
    // A host formatter takes over only the line for stored data. The two empty rows must still
    // give the standard empty text, so the formatter is not consulted for them.
    formatted.formatStorageSummary = [](const DiagnosticStorageSummary& s) {
        return QStringLiteral("host: %1").arg(s.totalBytes);
    };
    for (const Row& row : rows) {
        EXPECT_EQ(TelemetryPrivacyCopy::standard().storageSummaryText(row.summary), row.expected);
        // The summary is dereferenced only when the expected text is not the empty one, which
        // keeps the nullopt row away from the access.
        EXPECT_EQ(formatted.storageSummaryText(row.summary),
                  row.expected == empty ? empty : QStringLiteral("host: %1").arg(row.summary->totalBytes));
    }
}

TEST_F(PrivacyViewsTest, TheTextsAreCompiledInAndAHostReplacesOnlyWhatItSets)
{
    TelemetryPrivacyCopy copy;
    copy.analyticsSubtitle = QStringLiteral("No clipboard content.");
    EXPECT_EQ(copy.revealButtonTitle, QStringLiteral("Show in File Manager"));
    EXPECT_EQ(copy.analyticsSubtitle, QStringLiteral("No clipboard content."));
    EXPECT_EQ(copy.relaunchHint, QStringLiteral("Relaunch the app so native crash capture can re-register cleanly."));
    EXPECT_EQ(copy.remoteSectionTitle, QStringLiteral("Analytics & Improvements"));

    auto m = model(false, true);
    TelemetryPrivacySection section(m.get(), copy, [] {}, [] {});
    EXPECT_EQ(section.revealButton()->text(), QStringLiteral("Show in File Manager"));
    // A group box reads a single ampersand as a shortcut marker, so the section doubles it for
    // display while the copy itself keeps one.
    EXPECT_EQ(section.remoteGroup()->title(), QStringLiteral("Analytics && Improvements"));
    EXPECT_EQ(section.findChild<QLabel*>(QStringLiteral("analyticsToggleSubtitle"))->text(),
              QStringLiteral("No clipboard content."));
}

TEST_F(PrivacyViewsTest, TheRemoteSectionHasOneToggleForEachBackEnd)
{
    struct Row {
        bool crash, analytics;
    };
    // The remote group exists when at least one back end does, and the relaunch hint goes with the
    // crash back end alone. Counting the check boxes also catches a stray toggle that no accessor
    // returns: both back ends must give exactly 2, none must give 0.
    for (const Row row : {Row{false, false}, Row{true, false}, Row{false, true}, Row{true, true}}) {
        SCOPED_TRACE(testing::Message() << row.crash << row.analytics);
        auto m = model(row.crash, row.analytics);
        TelemetryPrivacySection section(m.get());
        EXPECT_EQ(section.remoteGroup() != nullptr, row.crash || row.analytics);
        EXPECT_EQ(section.crashReportingToggle() != nullptr, row.crash);
        EXPECT_EQ(section.relaunchHintLabel() != nullptr, row.crash);
        EXPECT_EQ(section.analyticsToggle() != nullptr, row.analytics);
        EXPECT_EQ(section.findChildren<QCheckBox*>().size(), int(row.crash) + int(row.analytics));
        // Local diagnostics do not depend on a back end, so this group is there even in the row
        // with neither.
        EXPECT_NE(section.localGroup(), nullptr);
    }
}

TEST_F(PrivacyViewsTest, TheRelaunchHintShowsOnlyWhileCrashReportingIsOnAndWantsARelaunch)
{
    auto m = model(true, true);
    coordinator->relaunch = true;
    TelemetryPrivacySection section(m.get());
    section.resize(520, 400);
    section.show();
    // Waiting for the model's flag first gives the next check its meaning: the hint is hidden
    // because crash reporting is off, not because the flag has yet to arrive.
    ASSERT_TRUE(testsupport::waitUntil([&] { return m->relaunchRecommendedForCrashReporting(); }));
    EXPECT_FALSE(section.relaunchHintLabel()->isVisible());

    // The click lands 4 pixels from the left edge, on the indicator. A check box reacts only over
    // its indicator and label, so the centre of a widget stretched by the layout could miss.
    QTest::mouseClick(section.crashReportingToggle(), Qt::LeftButton, {}, QPoint(4, section.crashReportingToggle()->height() / 2));
    // The choice is in the defaults before the sync is awaited, so storing it does not wait for
    // the coordinator.
    EXPECT_EQ(defaults->object(store->crashReportingKey()), QVariant(true));
    EXPECT_TRUE(m->isCrashReportingEnabled());
    await(m->syncTask().value());
    EXPECT_TRUE(section.relaunchHintLabel()->isVisible());

    coordinator->relaunch = false;
    m->setCrashReportingEnabled(false);
    // The change came from the model, not from a click, so this shows that the toggle follows the
    // model. The hint has to go at once, before the sync is awaited.
    EXPECT_FALSE(section.crashReportingToggle()->isChecked());
    EXPECT_FALSE(section.relaunchHintLabel()->isVisible());
    await(m->syncTask().value());
}

TEST_F(PrivacyViewsTest, AnAnalyticsOnlySectionNeverShowsTheHint)
{
    auto m = model(false, true);
    coordinator->relaunch = true;
    // Consent is set on the store because the model ignores a toggle whose back end is missing.
    // Consent and relaunch flag are then both on, and only the missing crash back end keeps the
    // hint away.
    store->setCrashReportingEnabled(true);
    TelemetryPrivacySection section(m.get());
    section.show();
    await(m->refresh());
    EXPECT_TRUE(m->relaunchRecommendedForCrashReporting());
    EXPECT_EQ(section.relaunchHintLabel(), nullptr);
    EXPECT_EQ(section.findChild<QLabel*>(QStringLiteral("relaunchHint")), nullptr);
}

TEST_F(PrivacyViewsTest, MissingCallbacksLeaveTheirButtonsOutAndClearWaitsForLocalData)
{
    auto m = model(true, true);
    {
        TelemetryPrivacySection bare(m.get());
        EXPECT_EQ(bare.revealButton(), nullptr);
        EXPECT_EQ(bare.exportButton(), nullptr);
        EXPECT_EQ(bare.clearRow(), nullptr);
        EXPECT_EQ(bare.findChildren<QPushButton*>().size(), 0);
        EXPECT_EQ(bare.summaryLabel()->text(), QStringLiteral("No local diagnostic files stored yet."));
    }
    int reveals = 0, exports = 0, clears = 0;
    // The callbacks are positional: export, then reveal, then clear. Swapping two of them would
    // still compile.
    TelemetryPrivacySection section(m.get(), {}, [&] { ++exports; }, [&] { ++reveals; }, [&] { ++clears; });
    section.resize(520, 400);
    section.show();
    await(m->refresh());
    // The fake starts with an all-zero summary, so there is nothing to clear yet. Reveal and
    // Export need only their callbacks.
    EXPECT_FALSE(section.clearButton()->isEnabled());
    EXPECT_EQ(redPixels(section.clearButton()->grab().toImage()), 0);
    EXPECT_TRUE(section.revealButton()->isEnabled());
    EXPECT_TRUE(section.exportButton()->isEnabled());
    // Reveal comes before Export.
    EXPECT_LT(section.revealButton()->x(), section.exportButton()->x());

    coordinator->summary = DiagnosticStorageSummary{1'234'567, 3, 5};
    // The section shows the model's summary, so a new answer from the fake becomes visible only
    // after a refresh.
    await(m->refresh());
    EXPECT_EQ(section.summaryLabel()->text(), QStringLiteral("3 days · 5 files · 1.2 MB"));
    // An assertion that stops the test, since a click on a disabled button would do nothing and
    // only blur the counts below.
    ASSERT_TRUE(section.clearButton()->isEnabled());
    for (QPushButton* b : {section.revealButton(), section.exportButton(), section.clearButton()})
        QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_EQ(reveals, 1);
    EXPECT_EQ(exports, 1);
    // This callback only counts and removes nothing, so the summary stays and the button is still
    // enabled for the colour check that follows.
    EXPECT_EQ(clears, 1);

    // The destructive button's title is drawn in red while it can be pressed.
    EXPECT_GT(redPixels(section.clearButton()->grab().toImage()), 5);
}

TEST_F(PrivacyViewsTest, TheCardStoresAnAnswerForEveryBackEndThatExists)
{
    struct Row {
        const char* name;
        bool crashBackend, analyticsBackend;
        bool crashDraft, analyticsDraft;
        QString mainTitle;
        QVariant crashKey, analyticsKey;
    };
    // With every offered toggle off, the main button turns on all that exist and is named "Enable
    // Both" for two or "Enable" for one. With at least one toggle on, it becomes "Save Choices"
    // and stores the toggles as they stand, so crash on and analytics off gives true and false. An
    // invalid QVariant means that the key must never have been written.
    const Row rows[] = {
        {"crash on, analytics off", true, true, true, false, QStringLiteral("Save Choices"), true, false},
        {"both off", true, true, false, false, QStringLiteral("Enable Both"), true, true},
        {"analytics only, off", false, true, false, false, QStringLiteral("Enable"), QVariant(), true},
        {"crash only, on", true, false, true, false, QStringLiteral("Save Choices"), true, QVariant()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a store without answers, or the stored choices of the row before would
        // set the toggles and leave keys behind.
        store = makeConsentStore(&defaults);
        auto m = model(row.crashBackend, row.analyticsBackend);
        int completed = 0;
        TelemetryOnboardingCard card(m.get(), {}, TelemetryOnboardingCardStyle::standalone, [&] { ++completed; });
        EXPECT_EQ(card.crashReportingToggle() != nullptr, row.crashBackend);
        EXPECT_EQ(card.analyticsToggle() != nullptr, row.analyticsBackend);
        if (card.crashReportingToggle())
            card.crashReportingToggle()->setChecked(row.crashDraft);
        if (card.analyticsToggle())
            card.analyticsToggle()->setChecked(row.analyticsDraft);
        EXPECT_EQ(card.mainButton()->text(), row.mainTitle);
        QTest::mouseClick(card.mainButton(), Qt::LeftButton);
        EXPECT_EQ(completed, 1);
        EXPECT_EQ(defaults->object(store->crashReportingKey()), row.crashKey);
        EXPECT_EQ(defaults->object(store->analyticsKey()), row.analyticsKey);
        // One answer ends the prompt even when only one back end was offered.
        EXPECT_FALSE(m->shouldPresentOnboardingPrompt());
        await(m->syncTask().value());
    }
}

TEST_F(PrivacyViewsTest, KeepOffStoresBothOffAndACardWithoutBackEndsIsEmpty)
{
    // Set before the card is built, because the card takes its starting toggles from the consent
    // it finds.
    store->setCrashReportingEnabled(true);
    auto m = model(true, true);
    TelemetryOnboardingCard card(m.get());
    EXPECT_TRUE(card.crashReportingToggle()->isChecked());
    EXPECT_EQ(card.mainButton()->text(), QStringLiteral("Save Choices"));
    // Later changes of the model's consent do not reach the card's toggles.
    m->setAnalyticsEnabled(true);
    EXPECT_FALSE(card.analyticsToggle()->isChecked());
    QTest::mouseClick(card.keepOffButton(), Qt::LeftButton);
    // Crash reporting and analytics were both on by now, so the button overrides stored consent.
    // It writes an explicit false and does not merely drop the keys.
    EXPECT_EQ(defaults->object(store->crashReportingKey()), QVariant(false));
    EXPECT_EQ(defaults->object(store->analyticsKey()), QVariant(false));
    EXPECT_EQ(defaults->object(store->promptedVersionKey()).toLongLong(), 1);
    await(m->syncTask().value());

    auto none = model(false, false);
    TelemetryOnboardingCard empty(none.get());
    EXPECT_EQ(empty.titleLabel(), nullptr);
    EXPECT_TRUE(empty.findChildren<QWidget*>().isEmpty());
}

TEST_F(PrivacyViewsTest, StandaloneInsetsAndPaintsARoundedPanelPlainDoesNeither)
{
    auto m = model(true, true);
    for (const auto style : {TelemetryOnboardingCardStyle::standalone, TelemetryOnboardingCardStyle::plain}) {
        const bool standalone = style == TelemetryOnboardingCardStyle::standalone;
        SCOPED_TRACE(standalone ? "standalone" : "plain");
        QWidget host;
        QPalette hostPalette = host.palette();
        // Host and card get different window colours, so a sampled pixel tells which of the two
        // painted it.
        hostPalette.setColor(QPalette::Window, Qt::magenta);
        host.setPalette(hostPalette);
        host.setAutoFillBackground(true);
        auto* layout = new QVBoxLayout(&host);
        // Without margins the card sits flush in the host, and the title's offset is the card's
        // own inset.
        layout->setContentsMargins(0, 0, 0, 0);
        auto* card = new TelemetryOnboardingCard(m.get(), {}, style);
        QPalette cardPalette = card->palette();
        cardPalette.setColor(QPalette::Window, Qt::white);
        card->setPalette(cardPalette);
        // Adding the card to the layout makes it a child of the host, which deletes it at the end
        // of each pass.
        layout->addWidget(card);
        host.resize(480, 320);
        host.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

        EXPECT_EQ(card->titleLabel()->geometry().topLeft(), standalone ? QPoint(16, 16) : QPoint(0, 0));
        const QImage image = host.grab().toImage();
        // The card's geometry is in host coordinates, like the grabbed image. The title's geometry
        // is relative to the card, so the frame's origin is added to it.
        const QRect frame = card->geometry();
        // Between the title and the message, left of the column's content.
        const QColor inside = image.pixelColor(frame.left() + 6, frame.top() + card->titleLabel()->geometry().bottom() + 6);
        // The corner, outside the rounded edge.
        const QColor corner = image.pixelColor(frame.left() + 1, frame.top() + 1);
        // The plain card leaves its background unpainted although its palette says white, so the
        // host's magenta shows through.
        EXPECT_EQ(inside, standalone ? QColor(Qt::white) : QColor(Qt::magenta));
        EXPECT_EQ(corner, QColor(Qt::magenta));
        // Straight edges away from the corners belong to the panel.
        EXPECT_EQ(image.pixelColor(frame.left() + frame.width() / 2, frame.top()),
                  standalone ? QColor(Qt::white) : QColor(Qt::magenta));
    }
}

} // namespace

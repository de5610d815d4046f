// The welcome screen offscreen: the privacy block per back end and what
// Continue stores, the tinted feature images, the rows' texts, and the
// window whose closing ends the first launch.

#include "DiagnosticsKit/TelemetryConsent.h"
#include "Platform/Defaults/UserDefaults.h"
#include "TestSupport/Clipping.h"
#include "TestSupport/TestSupport.h"
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "ShortcutKit/ShortcutManager.h"
#include "Velmo/InfoScreens/WelcomeView.h"
#include "Velmo/Windows/GlobalShortcuts.h"
#include "Velmo/Windows/WindowRouter.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDir>
#include <QImage>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

using testsupport::waitUntil;

namespace {

// Every consent key in this file hangs off this prefix: consentStore hands it to the store, and
// the table below appends ".crashReporting", ".analytics" and ".promptedVersion" to it.
const QString kPrefix = QStringLiteral("app.velmo.telemetry");

// The counter grows with each call, so the first suite is "app.velmo.tests.welcome.1", the next
// ends in 2. No two calls in one run share stored values, which the comparisons of a whole domain
// below depend on.
std::shared_ptr<platform::UserDefaults> freshSuite()
{
    static int n = 0;
    return platform::UserDefaults::suite(QStringLiteral("app.velmo.tests.welcome.%1").arg(++n));
}

// Starts from no consent with prompt version 1. That 1 is the number the table expects under
// promptKey once Continue has been pressed.
std::shared_ptr<TelemetryConsentStore> consentStore(const std::shared_ptr<platform::UserDefaults>& defaults)
{
    return std::make_shared<TelemetryConsentStore>(defaults, TelemetryConsentConfiguration(TelemetryConsent::none, kPrefix, 1));
}

// Clicks near the left edge, where the indicator is. QCheckBox reacts only to clicks on its
// indicator and text, so QTest's default, the centre, can miss when a layout makes the box wider
// than its contents.
void clickBox(QCheckBox* box)
{
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
}

} // namespace

TEST(WelcomeView, ContinueStoresTheAnswerForTheBackEndsThereAre)
{
    struct Row {
        const char* what;
        bool crash, analytics;
        QVariantMap stored;                  // before the view is made
        bool crashTicked, analyticsTicked;   // as shown
        std::function<void(WelcomeView&)> clicks;
        QVariantMap after;                   // the consent keys after Continue
    };
    const QString crashKey = kPrefix + QStringLiteral(".crashReporting");
    const QString analyticsKey = kPrefix + QStringLiteral(".analytics");
    const QString promptKey = kPrefix + QStringLiteral(".promptedVersion");
    // Second row traced: the stored true shows the crash box ticked, the one click unticks it, and
    // Continue writes false for crash reporting, false for the analytics box nobody touched, and 1
    // for the prompt. In the first row the crash key must be absent from the result, not false.
    const std::vector<Row> rows{
        {"analytics only: one box, only its key and the prompt", false, true, {}, false, false,
         [](WelcomeView& v) { clickBox(v.analyticsBox()); }, {{analyticsKey, true}, {promptKey, 1}}},
        {"stored crash consent shows ticked; unticked it turns off", true, true, {{crashKey, true}}, true, false,
         [](WelcomeView& v) { clickBox(v.crashReportingBox()); },
         {{crashKey, false}, {analyticsKey, false}, {promptKey, 1}}},
        {"both unticked: both off, the prompt answered", true, true, {}, false, false, [](WelcomeView&) {},
         {{crashKey, false}, {analyticsKey, false}, {promptKey, 1}}},
        {"no back end: no block, nothing written", false, false, {{crashKey, true}}, false, false, [](WelcomeView&) {},
         {{crashKey, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A new suite per row: keys left from the row before would turn up in both comparisons of
        // the whole domain.
        auto defaults = freshSuite();
        for (auto it = row.stored.begin(); it != row.stored.end(); ++it)
            defaults->set(it.key(), it.value());
        WelcomeView view({row.crash, row.analytics, consentStore(defaults)});
        view.show();
        EXPECT_EQ(view.privacyBlock() != nullptr, row.crash || row.analytics);
        EXPECT_EQ(view.crashReportingBox() != nullptr, row.crash);
        EXPECT_EQ(view.analyticsBox() != nullptr, row.analytics);
        // Without its back end a box is null, so its state is read only where it exists. The rows'
        // clicks follow the same rule and touch only boxes their back ends provide.
        if (view.crashReportingBox())
            EXPECT_EQ(view.crashReportingBox()->isChecked(), row.crashTicked);
        if (view.analyticsBox())
            EXPECT_EQ(view.analyticsBox()->isChecked(), row.analyticsTicked);
        row.clicks(view);
        EXPECT_EQ(defaults->persistentDomain(), row.stored) << "nothing written while only ticking";
        // The spy has to be attached before the click, as it counts only what is emitted from then
        // on.
        QSignalSpy finished(&view, &WelcomeView::finished);
        QTest::mouseClick(view.continueButton(), Qt::LeftButton);
        EXPECT_EQ(finished.count(), 1);
        // Values may come back as text or typed, so both sides are brought to one form: "true" and
        // "false" become bools, anything else a number. A prompt version read as "1" becomes 1 and
        // equals the int in the table. Keys are left alone, so one too many or too few still
        // fails.
        QVariantMap after = defaults->persistentDomain();
        for (auto it = after.begin(); it != after.end(); ++it)
            it.value() = it.value().toString() == QLatin1String("true") ? QVariant(true)
                : it.value().toString() == QLatin1String("false")       ? QVariant(false)
                                                                         : QVariant(it.value().toLongLong());
        EXPECT_EQ(after, row.after);
    }
}

TEST(WelcomeView, TheRowsHaveTheirTextsAndTheFooterSaysComputer)
{
    // Both back ends are on because crashReportingBox() is used below without a null check.
    WelcomeView view({true, true, consentStore(freshSuite())});
    EXPECT_EQ(view.titleLabel()->text(), QStringLiteral("Welcome to Velmo"));
    QStringList titles;
    for (QLabel* title : view.featureTitles())
        titles << title->text();
    EXPECT_EQ(titles, QStringList({"Every Copy, Kept and Found", "Smart Lists", "Multi-style View", "Keyboard Shortcuts"}));
    EXPECT_TRUE(view.privacyFooter()->text().contains(QStringLiteral("stay on your computer")));
    EXPECT_EQ(view.continueButton()->objectName(), QStringLiteral("ContinueButton"));
    // '&' shown as itself, not taken for a mnemonic.
    EXPECT_EQ(view.crashReportingBox()->text(), QStringLiteral("Crash && Error Reports"));
    EXPECT_TRUE(QKeySequence::mnemonic(view.crashReportingBox()->text()).isEmpty());
    EXPECT_EQ(view.width(), 900);
    // Only a lower bound, since the privacy block may push the view past 600; the next test pins
    // exactly 600 for the view without it.
    EXPECT_GE(view.height(), 600);
}

// With both back ends the privacy block joins the four rows: the view grows, clipping none of them.
TEST(WelcomeView, NoLabelIsClippedWithOrWithoutThePrivacyBlock)
{
    for (const bool backEnds : {false, true}) {
        SCOPED_TRACE(backEnds);
        WelcomeView view({backEnds, backEnds, consentStore(freshSuite())});
        view.show();
        // Lets pending layout and resize events run first, so the labels are measured at their
        // final sizes.
        QCoreApplication::processEvents();
        testsupport::expectNoLabelClipped(&view);
        if (!backEnds)
            EXPECT_EQ(view.height(), 600);
        // Leaves a picture of each state to look at, in the folder the variable names or else the
        // temporary one. Whether it could be saved does not affect the result.
        view.grab().save(qEnvironmentVariable("VELMO_GRAB_FOLDER", QDir::tempPath())
                         + QStringLiteral("/welcome-%1.png").arg(backEnds ? "privacy" : "plain"));
    }
}

// The welcome never said how to open Velmo.
TEST(WelcomeView, ItNamesTheShortcutThatOpensVelmoAndFollowsItsChanges)
{
    // The manager is shared by the whole process, so the slot's shortcut is noted first and put
    // back on the last line. The checks between are EXPECTs for that reason: a failing ASSERT
    // would return before the shortcut is restored.
    ShortcutManager& manager = ShortcutManager::shared();
    const ShortcutConfig& slot = shortcutslots::showInterface();
    const std::optional<Shortcut> original = manager.shortcut(slot);
    // Offscreen the layout names no letters: the key's text is the shortcut's own.
    const Shortcut ctrlShiftV(KeyboardKey::v, 0x100000 | 0x20000);
    const Shortcut ctrlAltH(KeyboardKey::h, 0x100000 | 0x80000);
    // Set before the view exists, so the first check covers the text the view starts with; the
    // later changes cover its updates.
    manager.setShortcut(ctrlShiftV, slot);
    WelcomeView view({false, false, consentStore(freshSuite())});
    EXPECT_EQ(view.shortcutLabel()->text(), "Press " + ctrlShiftV.description() + " to open Velmo");
    // From here the view has to follow a change made after it was built. waitUntil allows the
    // label to change a little later than the call.
    manager.setShortcut(ctrlAltH, slot);
    EXPECT_TRUE(waitUntil([&] { return view.shortcutLabel()->text() == "Press " + ctrlAltH.description() + " to open Velmo"; }))
        << view.shortcutLabel()->text().toStdString();
    // With no shortcut there are no keys to name, so the label changes to the other sentence
    // instead of leaving a gap.
    manager.setShortcut(std::nullopt, slot);
    EXPECT_TRUE(waitUntil([&] {
        return view.shortcutLabel()->text() == QStringLiteral("Velmo is running: start it again to open it");
    }));
    manager.setShortcut(original, slot);
}

TEST(WelcomeView, FeatureImagesAreWhiteOnDarkAndBlackOnLight)
{
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        WelcomeView view({});
        QPalette palette = view.palette();
        // Background and tint are set far apart so that a pixel's lightness tells them from each
        // other: 30 against 255 in the dark pass, 240 against 0 in the light one.
        palette.setColor(QPalette::Window, dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
        palette.setColor(QPalette::WindowText, dark ? Qt::white : Qt::black);
        view.setPalette(palette);
        view.setAutoFillBackground(true);
        view.show();
        // The whole view is rendered, background included, and the label areas are read from this
        // one image. Widget coordinates serve as pixel positions, which holds at a device pixel
        // ratio of 1.
        const QImage image = view.grab().toImage().convertToFormat(QImage::Format_RGB32);
        ASSERT_EQ(view.featureImages().size(), 4);
        for (QLabel* label : view.featureImages()) {
            SCOPED_TRACE(label->objectName().toStdString());
            // A label's own position is relative to its parent, so it is mapped to the view, whose
            // top left corner is the image's.
            const QRect area(label->mapTo(&view, QPoint()), label->size());
            int ink = 0, wrong = 0;
            const int background = palette.color(QPalette::Window).lightness();
            for (int y = area.top(); y <= area.bottom(); ++y) {
                for (int x = area.left(); x <= area.right(); ++x) {
                    // In the dark pass a pixel of 255 is ink, one of 140 is a blended edge and
                    // counts as neither, and one of 20 is wrong, being darker than the background
                    // of 30. The light pass mirrors this around 240.
                    const int lightness = image.pixelColor(x, y).lightness();
                    // Edges blend the tint into the background; nothing lies beyond either.
                    ink += lightness == (dark ? 255 : 0);
                    wrong += dark ? lightness < background : lightness > background;
                }
            }
            EXPECT_GT(ink, 100) << "the image is drawn in the tint";
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(WelcomeWindow, ContinueClosesTheWindowAndEndsTheFirstLaunch)
{
    // The router and the welcome requests share this suite, so the first-launch flag is read here.
    // The model gets a suite of its own.
    auto settings = freshSuite();
    WindowViewModel model(freshSuite());
    WindowRouter router(model, settings);
    // The test joins model and router itself: a request sent on showWindow reaches
    // handleWindowRequest through this sink.
    auto routed = model.showWindow.publisher().sink(
        [&router](const WindowViewModel::WindowType& request) { router.handleWindowRequest(request); });
    WelcomeWindowRequests welcome(model, settings, {});
    welcome.install(router);
    QList<QWidget*> closes;
    // A second sink on the same publisher records only the close requests, with the window each
    // one names.
    auto closed = model.showWindow.publisher().sink([&](const WindowViewModel::WindowType& request) {
        if (request.kind == WindowViewModel::WindowType::Kind::close)
            closes << request.window;
    });
    model.showWindow.send(WindowViewModel::WindowType::welcome());
    // The QPointer turns null when the window is destroyed, which is what the waits below look
    // for.
    QPointer<QWidget> window = welcome.window();
    ASSERT_TRUE(window);
    // Kept for its address alone: once the window is gone it is compared with the recorded close
    // request, never dereferenced.
    QWidget* first = window;
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), welcome.view()->size());
    EXPECT_EQ(window->width(), 900);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Welcome to Velmo"));
    // Showing the window must not set the flag; it is expected only after the closing.
    EXPECT_FALSE(settings->boolValue(rawValue(AppSettingsKey::firstLaunched)));

    QTest::mouseClick(welcome.view()->continueButton(), Qt::LeftButton);
    EXPECT_TRUE(waitUntil([&] { return !window; }));
    // An ASSERT, because closes[0] on the next line needs an entry.
    ASSERT_EQ(closes.size(), 1);
    EXPECT_EQ(closes[0], first);
    EXPECT_TRUE(settings->boolValue(rawValue(AppSettingsKey::firstLaunched)));

    // Asked for again, a new window; closed by the window manager it ends the same way.
    settings->remove(rawValue(AppSettingsKey::firstLaunched));
    model.showWindow.send(WindowViewModel::WindowType::welcome());
    window = welcome.window();
    ASSERT_TRUE(window);
    window->close();
    EXPECT_TRUE(waitUntil([&] { return !window; }));
    // The list runs on from the first half: one request from Continue and one from this closing.
    EXPECT_EQ(closes.size(), 2);
    EXPECT_TRUE(settings->boolValue(rawValue(AppSettingsKey::firstLaunched)));
}

// The content rules against the real X11 clipboard: a rule added in the
// settings stops the capture of a matching copy made by another X client,
// and "Test Clipboard" says what the capture does.

#include "Velmo/Monitor/tests/X11MonitorTestSupport.h"

#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/ExclusionRules/ContentExcludeRuleEditorSheet.h"
#include "Velmo/ExclusionRules/ContentExclusionRulesView.h"
#include "Velmo/ExclusionRules/ExclusionRulesViewController.h"
#include "Velmo/ExclusionRules/AddExclusionRuleWindow.h"
#include "Velmo/Windows/WindowRouter.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "Velmo/Capture/tests/CaptureTestSupport.h"
#include <QCheckBox>
#include "Velmo/Settings/PreferencesWindowController.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace monitortest;

namespace {

using K = ContentExcludeRuleKind;

class X11ContentRules : public X11Monitor {
protected:
    void TearDown() override
    {
        view.reset();
        X11Monitor::TearDown();
    }
    // The list over `store`, reading the X11 clipboard.
    void show(ContentExcludeRuleStore* store)
    {
        view = std::make_unique<ContentExclusionRulesView>(store, Pasteboard::general());
        view->resize(620, 440);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Clicks "Test Clipboard" and waits for its answer.
    void testClipboard(ContentExclusionRulesView& rules)
    {
        rules.viewModel().setLastTestReport(std::nullopt);
        rules.testClipboardButton()->click();
        ASSERT_TRUE(testsupport::waitUntil([&] { return rules.viewModel().lastTestReport().has_value(); }, 10000));
        EXPECT_TRUE(rules.testClipboardButton()->isEnabled());
        EXPECT_TRUE(rules.banner()->isVisible());
    }
    std::unique_ptr<ContentExclusionRulesView> view;
};

} // namespace

// The settings window's pane, the shared rule store the capture reads, and a
// copy by xclip.
TEST_F(X11ContentRules, ARuleTypedInTheSettingsStopsTheCaptureOfAMatchingCopy)
{
    ContentExcludeRuleStore& shared = ContentExcludeRuleStore::shared();
    monitor.reset();  // one monitor per capture at a time
    monitor = std::make_unique<PasteboardMonitor>(*Pasteboard::general(), *capture, settings,
                                                  std::make_shared<CaptureFilters>(settings, &shared));
    monitor->observeFrontmostApplication(observer);
    monitor->setCheckPasteboardTimerRunning(true);

    WindowViewModel windowModel{settings};
    PreferencesWindowController preferences(windowModel, PreferencesEnvironment{settings, {}});
    preferences.show(WindowViewModel::PreferenceTab::exclusionRules(true));
    preferences.showWindow();
    auto* pane = qobject_cast<ExclusionRulesViewController*>(
        preferences.paneView(PreferencesWindowController::Pane::exclusionRules));
    ASSERT_TRUE(pane);
    auto* rules = qobject_cast<ContentExclusionRulesView*>(pane->byContentTab());
    ASSERT_TRUE(rules);
    EXPECT_EQ(pane->tabView()->currentWidget(), rules);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preferences.window()));

    emit rules->addMenu()->aboutToShow();
    rules->addMenu()->actions()[0]->trigger();  // New Custom Rule…
    ContentExcludeRuleEditorSheet* sheet = rules->editorSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(sheet));
    sheet->kindPicker()->setCurrentIndex(int(ContentExcludeRuleKinds::allCases().indexOf(K::textContains)));
    QTest::keyClicks(sheet->patternField(), QStringLiteral("tok-"));
    QTest::keyClick(sheet->patternField(), Qt::Key_Return);
    ASSERT_EQ(shared.rules().size(), 1);
    const QUuid ruleID = shared.rules()[0].id;
    // Back to the other program, where the person copies.
    preferences.window()->hide();
    ASSERT_TRUE(foreign->activate());

    copy("deploy with tok-7f3a");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(items().isEmpty());
    ASSERT_TRUE(testsupport::waitUntil([&] { return rules->viewModel().stats(ruleID).hitCount == 1; }));

    copy("nothing to hide");
    ASSERT_TRUE(settled());
    ASSERT_EQ(items().size(), 1);

    // Switched off in the list: the same copy is kept.
    rules->viewModel().setRuleEnabled(ruleID, false);
    copy("another tok-1");
    ASSERT_TRUE(settled());
    EXPECT_EQ(items().size(), 2);
    shared.removeRules({ruleID});
}

TEST_F(X11ContentRules, TestingTheClipboardSaysWhatTheCaptureDoes)
{
    show(rules.get());
    Pasteboard::general()->clearContents();
    testClipboard(*view);
    EXPECT_EQ(view->banner()->title(), QStringLiteral("Current clipboard is empty"));
    EXPECT_EQ(view->banner()->detail(), QStringLiteral("Copy an item first, then test again."));

    const QDateTime now = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(rules->addRule(ContentExcludeRule(QUuid::createUuid(), K::textPrefix, QStringLiteral("-----BEGIN "),
                                                  std::nullopt, true, false, std::nullopt, now, now,
                                                  testsupport::homePath())));
    const QUuid ruleID = rules->rules()[0].id;
    copy("-----BEGIN PRIVATE KEY-----\nabc\n");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(items().isEmpty());
    const qint64 hits = rules->stats(ruleID).hitCount;
    EXPECT_EQ(hits, 1);

    testClipboard(*view);
    testClipboard(*view);
    EXPECT_EQ(view->banner()->title(), QStringLiteral("Current clipboard would be excluded by “Text Prefix”"));
    EXPECT_EQ(view->banner()->detail(), QStringLiteral("Text Prefix: -----BEGIN "));
    EXPECT_EQ(rules->stats(ruleID).hitCount, hits);

    // The result stays after its rule goes, until closed.
    rules->removeRules({ruleID});
    ASSERT_TRUE(testsupport::waitUntil([&] { return view->viewModel().rules().isEmpty(); }));
    EXPECT_TRUE(view->banner()->isVisible());
    EXPECT_EQ(view->banner()->title(), QStringLiteral("Current clipboard would be excluded by “Text Prefix”"));
    view->banner()->closeButton()->click();
    EXPECT_FALSE(view->banner()->isVisible());
}

TEST_F(X11ContentRules, ACopyMatchingNoRuleListsItsTypes)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ASSERT_TRUE(rules->addRule(ContentExcludeRule(QUuid::createUuid(), K::pasteboardType,
                                                  QStringLiteral("org.example.none"), std::nullopt, true, false,
                                                  std::nullopt, now, now, testsupport::homePath())));
    show(rules.get());
    // The owner answers slowly: the window keeps running and the button
    // waits for the answer.
    ClipboardOwnerProcess owner;
    ASSERT_TRUE(owner.start({QStringLiteral("--image"), QStringLiteral("8x8"), QStringLiteral("--delay-ms"),
                             QStringLiteral("300")}));
    view->testClipboardButton()->click();
    EXPECT_FALSE(view->testClipboardButton()->isEnabled());
    view->testClipboardButton()->click();  // no second read meanwhile
    ASSERT_TRUE(owner.waitForLine("asked"));
    EXPECT_FALSE(view->viewModel().lastTestReport());
    ASSERT_TRUE(testsupport::waitUntil([&] { return view->viewModel().lastTestReport().has_value(); }, 10000));
    EXPECT_TRUE(view->testClipboardButton()->isEnabled());
    const auto& report = *view->viewModel().lastTestReport();
    // The clipboard layer offers an image under its one identifier.
    EXPECT_EQ(report.pasteboardTypes, QStringList{QStringLiteral("public.png")});
    EXPECT_FALSE(report.matchedRule);
    EXPECT_EQ(view->banner()->title(), QStringLiteral("Current clipboard does not match any enabled content rule"));
    EXPECT_EQ(view->banner()->detail(), QStringLiteral("Detected 1 type: image/png"));
}

// An item copied in another program's window: its application ticked in the
// window the items' command opens, Add, and the next copy from there is skipped.
TEST_F(X11ContentRules, AnApplicationAddedFromAnItemIsSkippedOnTheNextCopy)
{
    copy("from the copier");
    ASSERT_TRUE(settled());
    ASSERT_EQ(items().size(), 1);
    const ObjectPtr item = items()[0];

    WindowViewModel windowModel{settings};
    WindowRouter router(windowModel, settings);
    windowModel.canShowWindow = [&router](WindowViewModel::WindowType::Kind kind) { return router.canShow(kind); };
    EXPECT_FALSE(windowModel.canShow(WindowViewModel::WindowType::Kind::addExclusionRule));
    AddExclusionRuleWindowRequests requests(windowModel, store->viewContext(), rules.get());
    requests.install(router);
    ASSERT_TRUE(windowModel.canShow(WindowViewModel::WindowType::Kind::addExclusionRule));
    router.handleWindowRequest(WindowViewModel::WindowType::addExclusionRule(uriData(item->objectID())));
    AddExclusionRuleWindowController* controller = requests.controller();
    ASSERT_TRUE(controller);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
    AddExclusionRuleView* view = controller->view();
    const auto& candidates = controller->viewModel()->candidates();
    ASSERT_EQ(candidates.size(), 2);
    EXPECT_EQ(candidates[0].pattern, QStringLiteral("from the copier"));
    ASSERT_TRUE(candidates[1].target.isApp());
    EXPECT_EQ(view->titleLabel(1)->text(), QStringLiteral("Exclude Source App (Copier)"));
    const QImage shot = controller->window()->grab().toImage();
    if (const QByteArray out = qgetenv("VELMO_SCREENSHOT_DIR"); !out.isEmpty())
        shot.save(QString::fromLocal8Bit(out) + QStringLiteral("/add-exclusion-rule.png"));

    QTest::mouseClick(view->checkBox(0), Qt::LeftButton, {}, QPoint(5, view->checkBox(0)->height() / 2));
    QTest::mouseClick(view->checkBox(1), Qt::LeftButton, {}, QPoint(5, view->checkBox(1)->height() / 2));
    EXPECT_EQ(view->addButton()->text(), QStringLiteral("Add Rule"));
    QTest::mouseClick(view->addButton(), Qt::LeftButton);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !requests.controller(); }));
    EXPECT_TRUE(rules->rules().isEmpty());

    ASSERT_TRUE(foreign->activate());
    EventLog events;
    copy("a second copy");
    ASSERT_TRUE(settled());
    const auto skips = events.named(QStringLiteral("pasteboard.skip"));
    ASSERT_EQ(skips.size(), 1);
    EXPECT_EQ(skips[0].string(QStringLiteral("reason")), QStringLiteral("appExclusion"));
    EXPECT_EQ(items().size(), 1);
}

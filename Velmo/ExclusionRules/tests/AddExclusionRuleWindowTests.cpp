/*
 * Drives the add-rule window from the request that opens it to the rules it leaves behind, using a
 * real object store and a separate rule store. A test usually makes an item with item(), shows it
 * with open(), works the view's check boxes, pattern fields and buttons, and then reads both
 * stores. Application rules go into the object store's context and content rules into the rule
 * store, so saveCount and rules are checked separately. The fixture also records the window
 * requests and the alert messages, which lets tests check the order of requests and the report of
 * a failed save.
 */
#include "ExclusionRulesTestSupport.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/Defaults/UserDefaults.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/ExclusionRules/AddExclusionRuleWindow.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using K = ContentExcludeRuleKind;

// A store on disk with an application and its items, a rule store of its
// own, and the window's requests as the program wires them.
class AddExclusionRuleWindowTest : public exclusiontest::StoreRulesFixture {
protected:
    void SetUp() override
    {
        StoreRulesFixture::SetUp();
        windowViewModel = std::make_unique<WindowViewModel>(settings);
        requestsSeen = windowViewModel->showWindow.publisher().sink(
            [this](const WindowViewModel::WindowType& request) { sent << request; });
        // Takes the view model by reference, so it has to be destroyed before the view model;
        // TearDown resets it first.
        requests = std::make_unique<AddExclusionRuleWindowRequests>(*windowViewModel, store->viewContext(), rules.get());
        auto& context = *store->viewContext();
        editor = context.insertNewObject(Application::entityName);
        editor->setValue(QStringLiteral("bundleID"), QStringLiteral("org.example.Editor"));
        editor->setValue(QStringLiteral("name"), QStringLiteral("Editor"));
        context.save();
        // Registered after the save above, so inserting the editor is not counted. Passing the
        // context as the observed object limits the count to saves of this one context.
        saves = platform::NotificationCenter::defaultCenter().addObserver(
            platform::ObjectStoreNotification::DidSave, store->viewContext().get(),
            [this](const platform::Notification&) { ++saveCount; });
    }
    void TearDown() override
    {
        // The window goes while the store it works on still exists.
        requests.reset();
        // Objects released with deleteLater() are destroyed only when their DeferredDelete event
        // is delivered. A null receiver delivers it for all of them now, before the base fixture
        // takes the stores down.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        StoreRulesFixture::TearDown();
    }

    // Absent text, an empty type or fromEditor = false leave that property unset, which is how
    // tests build items that offer few or no candidates.
    platform::ObjectPtr item(const std::optional<QString>& text, const QString& baseType, bool fromEditor = true)
    {
        auto& context = *store->viewContext();
        auto object = context.insertNewObject(PasteItem::entityName);
        if (text)
            object->setValue(QStringLiteral("text"), *text);
        if (!baseType.isEmpty())
            object->setValue(QStringLiteral("baseUniformType"), baseType);
        if (fromEditor)
            object->setToOne(QStringLiteral("app"), editor);
        context.save();
        // Zeroed after the item's own save, so a later count covers only what the window saved.
        saveCount = 0;
        return object;
    }

    // Goes through the same request the program sends, then configures the controller a second
    // time with fixed values. The exposure check is an EXPECT because a gtest ASSERT cannot be
    // used in a function that returns a value.
    AddExclusionRuleWindowController& open(const platform::ObjectPtr& object)
    {
        requests->showAddExclusionRule(uriData(object->objectID()));
        auto* controller = requests->controller();
        // Again with the home folder and the running program the fixture has.
        controller->homeDirectory = home;
        // Differs from the editor's identifier, so the editor is still offered as a source
        // application.
        controller->ownBundleID = QStringLiteral("app.velmo.Velmo");
        controller->alert = [this](QWidget*, const QString& message) { alerts << message; };
        controller->configure(object);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->window()));
        return *controller;
    }

    // Dereferences the controller unchecked, so open() must have run first; isOpen() also copes
    // with there being no controller.
    AddExclusionRuleView& view() { return *requests->controller()->view(); }
    bool isOpen() { return requests->controller() && requests->controller()->window()->isVisible(); }

    std::unique_ptr<WindowViewModel> windowViewModel;
    std::unique_ptr<AddExclusionRuleWindowRequests> requests;
    platform::Cancellable requestsSeen;
    platform::NotificationCenter::Observation saves;
    QList<WindowViewModel::WindowType> sent;
    platform::ObjectPtr editor;
    int saveCount = 0;
    QStringList alerts;
};

} // namespace

TEST_F(AddExclusionRuleWindowTest, AddCountFollowsTicksAndPatterns)
{
    // A copied path: folder (ticked), file name, path, the text keyword is the path, the editor.
    open(item(QStringLiteral("/home/u/Downloads/report.pdf"), QStringLiteral("public.utf8-plain-text")));
    ASSERT_EQ(view().viewModel().candidates().size(), 4);
    EXPECT_EQ(view().addButton()->text(), QStringLiteral("Add Rule"));
    EXPECT_TRUE(view().addButton()->isEnabled());
    EXPECT_EQ(view().titleLabel(3)->text(), QStringLiteral("Exclude Source App (Editor)"));
    EXPECT_EQ(view().patternField(3), nullptr);

    // Rows 1 and 3 are the file name and the editor. With the folder in row 0 already ticked, that
    // makes three.
    view().checkBox(1)->click();
    view().checkBox(3)->click();
    EXPECT_EQ(view().addButton()->text(), QStringLiteral("Add 3 Rules"));

    // A cleared pattern drops out of the count; typing ticks again.
    QLineEdit* folder = view().patternField(0);
    // Real key events are used so that the field reports an edit by the person. Row 0 then has no
    // pattern, and 3 - 1 leaves two rules.
    folder->selectAll();
    QTest::keyClick(folder, Qt::Key_Delete);
    EXPECT_EQ(view().addButton()->text(), QStringLiteral("Add 2 Rules"));
    EXPECT_EQ(view().viewModel().selectedCandidates().size(), 2);
    // Unticks the last two rows that counted, so Return in the empty field has nothing to add and
    // must leave the window open.
    view().checkBox(1)->click();
    view().checkBox(3)->click();
    EXPECT_FALSE(view().addButton()->isEnabled());
    QTest::keyClick(folder, Qt::Key_Return);
    EXPECT_TRUE(isOpen());
    EXPECT_TRUE(rules->rules().isEmpty());
    QTest::keyClicks(folder, QStringLiteral("~/Tmp"));
    EXPECT_TRUE(view().checkBox(0)->isChecked());
    EXPECT_EQ(view().addButton()->text(), QStringLiteral("Add Rule"));

    // Return adds when enabled; content alone leaves the item store unsaved.
    QTest::keyClick(folder, Qt::Key_Return);
    EXPECT_FALSE(isOpen());
    ASSERT_EQ(rules->rules().size(), 1);
    EXPECT_EQ(rules->rules()[0].kind, K::filePathPrefix);
    EXPECT_EQ(rules->rules()[0].pattern, QStringLiteral("~/Tmp"));
    EXPECT_EQ(saveCount, 0);
}

TEST_F(AddExclusionRuleWindowTest, SavingReEnablesRulesWithoutDoubling)
{
    auto& context = *store->viewContext();
    // Not saved here: the save inside item() below commits this rule together with the item and
    // then zeroes saveCount.
    auto disabled = context.insertNewObject(ExcludeRule::entityName);
    disabled->setToOne(QStringLiteral("app"), editor);
    disabled->setValue(QStringLiteral("enabled"), false);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Same kind and pattern as the candidate drawn from the item's first line, but switched off,
    // so adding that candidate has to enable this rule instead of storing a second one.
    ASSERT_TRUE(rules->addRule(ContentExcludeRule(QUuid::createUuid(), K::textContains, QStringLiteral("secret"),
                                                  std::nullopt, false, false, std::nullopt, now, now, home)));
    const auto object = item(QStringLiteral("secret\nmore"), QStringLiteral("public.utf8-plain-text"));

    open(object);
    // The keyword "secret" and the editor. A disabled application rule does not count as already
    // excluded, so the editor is still offered.
    ASSERT_EQ(view().viewModel().candidates().size(), 2);
    view().checkBox(1)->click();  // the editor too
    EXPECT_EQ(view().addButton()->text(), QStringLiteral("Add 2 Rules"));
    view().addButton()->click();
    EXPECT_FALSE(isOpen());
    // One save for the application rule; the content rule does not pass through this context.
    EXPECT_EQ(saveCount, 1);
    const auto stored = context.fetch(ExcludeRule::fetchRequest());
    ASSERT_EQ(stored.size(), 1);
    EXPECT_TRUE(stored[0]->value(QStringLiteral("enabled")).toBool());
    ASSERT_EQ(rules->rules().size(), 1);
    EXPECT_TRUE(rules->rules()[0].isEnabled);

    // The editor is now excluded: no application candidate any more.
    open(object);
    ASSERT_EQ(view().viewModel().candidates().size(), 1);
}

TEST_F(AddExclusionRuleWindowTest, NoCandidatesAndManageRules)
{
    // No text, no type and no application leave nothing to draw a rule from.
    open(item(std::nullopt, QString(), false));
    ASSERT_TRUE(view().noCandidatesLabel());
    EXPECT_TRUE(view().noCandidatesLabel()->isVisible());
    EXPECT_FALSE(view().addButton()->isEnabled());
    EXPECT_EQ(view().typeLabel()->text(), QStringLiteral("Clipboard Item"));
    // Opening the window may itself have sent requests; from here only those of the button are
    // recorded.
    sent.clear();
    view().manageRulesButton()->click();
    EXPECT_FALSE(isOpen());
    // Order matters here: the window's close request comes before the one for the preferences.
    ASSERT_EQ(sent.size(), 2);
    EXPECT_EQ(sent[0].kind, WindowViewModel::WindowType::Kind::close);
    EXPECT_EQ(sent[1].kind, WindowViewModel::WindowType::Kind::preferences);
    EXPECT_EQ(sent[1].preferenceTab, WindowViewModel::PreferenceTab::exclusionRules(true));

    // Escape cancels.
    open(item(QStringLiteral("x"), QString()));
    QTest::keyClick(requests->controller()->window(), Qt::Key_Escape);
    EXPECT_FALSE(isOpen());
    EXPECT_TRUE(rules->rules().isEmpty());
}

TEST_F(AddExclusionRuleWindowTest, BannerTexts)
{
    PasteItemExclusionSource source;
    source.plainText = QStringLiteral("first line\nsecond ") + QString(200, u'x');
    // The text is 18 + 200 = 218 characters and is cut to 140, with the line break turned into a
    // space so the summary stays on one line.
    const QString summary = addexclusionrule::makeItemSummary(source, std::nullopt, std::nullopt, home);
    EXPECT_EQ(summary.size(), 140);
    EXPECT_TRUE(summary.startsWith(QStringLiteral("first line second x")));
    source = {};
    source.filePath = QStringLiteral("/home/u/a.txt");
    // The file path wins over the title "T" and has its home folder shortened to "~". The next
    // checks step down the order: title without a path, then the type identifier without either.
    EXPECT_EQ(addexclusionrule::makeItemSummary(source, QStringLiteral("T"), std::nullopt, home),
              QStringLiteral("~/a.txt"));
    EXPECT_EQ(addexclusionrule::makeItemSummary({}, QStringLiteral("T"), std::nullopt, home), QStringLiteral("T"));
    EXPECT_EQ(addexclusionrule::makeItemSummary({}, std::nullopt, QStringLiteral("public.png"), home),
              QStringLiteral("public.png"));
    // A known type reads as a description, an unknown one comes back unchanged, and no type at all
    // gives the general name.
    EXPECT_EQ(addexclusionrule::makeItemTypeDescription(QStringLiteral("public.png")), QStringLiteral("PNG image"));
    EXPECT_EQ(addexclusionrule::makeItemTypeDescription(QStringLiteral("com.example.nothing")),
              QStringLiteral("com.example.nothing"));
    EXPECT_EQ(addexclusionrule::makeItemTypeDescription(std::nullopt), QStringLiteral("Clipboard Item"));

    auto& controller = open(item(std::nullopt, QStringLiteral("public.png")));
    EXPECT_EQ(view().typeLabel()->text(), QStringLiteral("PNG image"));
    // The banner's symbol is drawn in orange, left of the texts.
    const QImage banner = view().findChild<QWidget*>(QStringLiteral("itemBanner"))->grab().toImage();
    // Only the left sixth of the banner is scanned, so colour elsewhere cannot satisfy the check.
    int orange = 0;
    for (int y = 0; y < banner.height(); ++y) {
        for (int x = 0; x < banner.width() / 6; ++x) {
            const QColor c = banner.pixelColor(x, y);
            // The comparison adds 1 for a matching pixel and 0 otherwise: (255, 149, 0) counts,
            // while white fails on its blue of 255.
            orange += c.red() > 200 && c.green() > 100 && c.green() < 190 && c.blue() < 90;
        }
    }
    EXPECT_GT(orange, 20);
    EXPECT_EQ(controller.window()->size(), QSize(560, 420));
    // Qt holds a resize to the window's minimum size, so asking for 300 x 200 shows that minimum.
    controller.window()->resize(300, 200);
    EXPECT_GE(controller.window()->width(), 480);
    EXPECT_GE(controller.window()->height(), 340);
    // An image: all images offered, unticked; the editor is the ticked one.
    ASSERT_EQ(view().viewModel().candidates().size(), 2);
    EXPECT_FALSE(view().checkBox(0)->isChecked());
    EXPECT_TRUE(view().checkBox(1)->isChecked());
}

TEST_F(AddExclusionRuleWindowTest, FailedApplicationSaveIsToldAndContentRulesStay)
{
    const auto object = item(QStringLiteral("token"), QStringLiteral("public.utf8-plain-text"));
    // Makes only the application rule's write fail; the content rule is kept in the other store
    // and can still succeed.
    refuseWrites({"ZEXCLUDERULE"});
    open(object);
    ASSERT_EQ(view().viewModel().candidates().size(), 2);
    // Adds the editor to the keyword "token", which is ticked from the start, so one press of Add
    // tries both kinds of rule.
    view().checkBox(1)->click();
    view().addButton()->click();
    EXPECT_FALSE(isOpen());
    EXPECT_EQ(alerts.size(), 1);
    EXPECT_EQ(rules->rules().size(), 1);
    EXPECT_TRUE(store->viewContext()->fetch(ExcludeRule::fetchRequest()).isEmpty());
    // The failed insertion must be rolled back, not left pending, or the next save of this context
    // would try it again.
    EXPECT_FALSE(store->viewContext()->hasChanges());
}

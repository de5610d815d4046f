/*
 * Drives the real rules widget with clicks, keys and menu actions, and checks the result in the
 * store, in the view model or in grabbed pixels. Tests usually fill the store, call show, and then
 * act on the list's viewport, whose coordinates rowRect and contextMenu share. Changes made
 * through the widget are expected in the store at once, while repaints, closing sheets and news
 * from the store are waited for. The view owns its view model, so tests reach it through vm.
 */
#include "ExclusionRulesTestSupport.h"

#include "Velmo/ExclusionRules/ContentExcludeRuleEditorSheet.h"
#include "Velmo/ExclusionRules/ContentExclusionRulesView.h"
#include "Velmo/ExclusionRules/ContentRuleTexts.h"

#include <QAction>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

using namespace exclusiontest;
using contentrules::RuleListModel;
using contentrules::RuleRowDelegate;

namespace {

// The view is made by show and not by SetUp, so a test can fill the store first and see how
// existing rules appear. Until then view is null, and vm, rowRect, darkest and the other helpers
// that use it must not be called.
class RulesView : public RulesFixture {
protected:
    void SetUp() override
    {
        RulesFixture::SetUp();
        model.reset();  // the view makes its own
    }
    void TearDown() override
    {
        // The view was given raw pointers to the store and the pasteboard, so it has to go before
        // the base fixture is torn down.
        view.reset();
        RulesFixture::TearDown();
    }
    ContentExclusionRulesViewModel& vm() { return view->viewModel(); }
    void show()
    {
        view = std::make_unique<ContentExclusionRulesView>(store.get(), pasteboard.get());
        view->resize(600, 440);
        view->show();
        // Row rectangles and grabbed pictures are only meaningful once the window is laid out and
        // on screen.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }
    // Writes to the store directly, bypassing the editor, and works before or after show. The
    // returned rule is the store's own last entry, so its id and pattern are what the store holds;
    // this relies on new rules being appended.
    ContentExcludeRule addRule(K kind, const QString& pattern, bool caseSensitive = false, bool enabled = true,
                               const std::optional<QString>& name = std::nullopt)
    {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        // EXPECT is used because a fatal ASSERT does not compile in a function that returns a
        // value.
        EXPECT_TRUE(store->addRule(ContentExcludeRule(QUuid::createUuid(), kind, pattern, name, enabled, caseSensitive,
                                                      std::nullopt, now, now, home)));
        // With a view on screen the reload makes the new row available straight away, so callers
        // need not wait for the store's notice.
        if (view)
            vm().reload();
        return store->rules().constLast();
    }
    QRect rowRect(int row) const { return view->listView()->visualRect(view->listView()->model()->index(row, 0)); }
    QStringList texts(QMenu* menu) const
    {
        // Separators are kept as "--", so a position in this list is the same as the index into
        // the menu's actions.
        QStringList out;
        for (QAction* a : menu->actions())
            out << (a->isSeparator() ? QStringLiteral("--") : a->text());
        return out;
    }
    // The darkest grey level in the row's picture.
    int darkest(int row)
    {
        const QImage image = view->listView()->viewport()->grab(rowRect(row)).toImage();
        // Starting from white means that a row with nothing painted, or an empty picture, reads as
        // light and not as dark.
        int level = 255;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                level = qMin(level, qGray(image.pixel(x, y)));
        return level;
    }
    // The widget's picture holds the colour (its symbol, its border).
    static bool hasTint(QWidget* widget, const QColor& tint)
    {
        // One pixel close enough is a match. Each channel may differ by up to 23 to allow for
        // blended edges: for a tint with red 0x34, which is 52, red values from 29 to 75 pass, and
        // green and blue must fit in the same pixel.
        const QImage image = widget->grab().toImage();
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (qAbs(c.red() - tint.red()) < 24 && qAbs(c.green() - tint.green()) < 24
                    && qAbs(c.blue() - tint.blue()) < 24)
                    return true;
            }
        return false;
    }
    std::unique_ptr<ContentExclusionRulesView> view;
};

} // namespace

TEST_F(RulesView, EmptyStateShowsItsTextsAndOffersNothing)
{
    show();
    EXPECT_TRUE(view->emptyState()->isVisible());
    EXPECT_EQ(view->emptyTitle()->text(), QStringLiteral("No Content Exclusion Rules"));
    EXPECT_TRUE(view->emptySubtitle()->text().startsWith(QLatin1String("Add a folder path, file extension")));
    EXPECT_TRUE(view->emptyState()->testAttribute(Qt::WA_TransparentForMouseEvents));
    const QPoint centre = view->listView()->viewport()->rect().center();
    EXPECT_EQ(view->listView()->viewport()->childAt(centre), nullptr);  // clicks reach the list
    // No row lies under the point, so there is no menu at all rather than one with disabled
    // entries.
    EXPECT_EQ(view->contextMenu(centre), nullptr);
    EXPECT_FALSE(view->removeButton()->isEnabled());
    EXPECT_FALSE(view->banner()->isVisible());

    addRule(K::textContains, QStringLiteral("x"));
    EXPECT_FALSE(view->emptyState()->isVisible());
}

TEST_F(RulesView, RowsNameTheirKindAndCaseAndHits)
{
    // Three ways to label a row: a name of its own, the name of its preset, and neither, where the
    // kind alone is the title. The last rule is also case sensitive, which adds "Aa".
    const auto named = addRule(K::filePathPrefix, QStringLiteral("~/Work"), false, true, QStringLiteral("Name"));
    const auto tmp = ContentExcludeRulePresets::preset(QStringLiteral("builtin.tmp-files"))->makeRule(std::nullopt, home);
    ASSERT_TRUE(store->addRule(tmp));
    const auto plain = addRule(K::textContains, QStringLiteral("secret"), true);
    show();
    ASSERT_EQ(view->listView()->model()->rowCount(), 3);
    // Reads the title from the accessibility role, so the wording can be checked without
    // interpreting painted text.
    const auto title = [&](int row) {
        return view->listView()->model()->index(row, 0).data(Qt::AccessibleTextRole).toString();
    };
    EXPECT_EQ(title(0), QStringLiteral("Name · Folder Path"));
    EXPECT_EQ(title(1), QStringLiteral("Temporary Files (*.tmp) · File Name / Extension"));
    EXPECT_EQ(title(2), QStringLiteral("Text Contains Aa"));
    EXPECT_EQ(view->listView()->model()->index(2, 0).data(Qt::ToolTipRole).toString(), QStringLiteral("secret"));

    const QDateTime now = QDateTime::currentDateTimeUtc();
    EXPECT_EQ(RuleRowDelegate::hitsText({}, now), QString());
    EXPECT_EQ(RuleRowDelegate::hitsText({1, std::nullopt}, now), QStringLiteral("1 hit"));
    // The extra 60 seconds put the hit safely past the two-day mark: 172860 seconds are still "2
    // days ago", with no risk of falling just short. The cases above show that zero hits give no
    // text and a missing date leaves only the count.
    EXPECT_EQ(RuleRowDelegate::hitsText({3, now.addSecs(-2 * 86400 - 60)}, now), QStringLiteral("3 hits · 2 days ago"));

    // Hits recorded by the capture reach the row without a reload.
    const QImage before = view->listView()->viewport()->grab(rowRect(0)).toImage();
    // The hit has to pass two stages, first into the view model's stats and then into the painted
    // row, so each is waited for separately. The picture taken beforehand is what proves the
    // repaint.
    store->recordHit(named.id, now.addSecs(-2 * 86400 - 60));
    ASSERT_TRUE(testsupport::waitUntil([&] { return vm().stats(named.id).hitCount == 1; }));
    ASSERT_TRUE(testsupport::waitUntil([&] { return view->listView()->viewport()->grab(rowRect(0)).toImage() != before; }));
    (void)plain;
}

TEST_F(RulesView, ADisabledRowIsFadedUntilItsBoxIsClicked)
{
    const auto on = addRule(K::textContains, QStringLiteral("on"));
    const auto off = addRule(K::textContains, QStringLiteral("off"), false, false);
    show();
    const int enabledLevel = darkest(0);
    const int disabledLevel = darkest(1);
    // Enabled text is nearly black. Faded to 0.55 over white, black becomes about 255 × 0.45 =
    // 115, so the limits 80 and 90 leave a gap between the two states.
    EXPECT_LT(enabledLevel, 80);
    EXPECT_GT(disabledLevel, 90);  // black at 0.55 over a light base

    // Item views take mouse events on their viewport. The box's place comes from the delegate, so
    // the click follows the row layout instead of fixed offsets.
    QTest::mouseClick(view->listView()->viewport(), Qt::LeftButton, {},
                      RuleRowDelegate::checkBoxRect(rowRect(1)).center());
    EXPECT_TRUE(store->rules()[1].isEnabled);
    ASSERT_TRUE(testsupport::waitUntil([&] { return darkest(1) < 80; }));
    // The click on the box may or may not select the row; if something is selected, it must be
    // that row.
    EXPECT_FALSE(vm().hasSelection() && vm().selectedRuleID() != off.id);
    (void)on;
}

TEST_F(RulesView, ContextMenuEditsSwitchesAndDeletes)
{
    const auto on = addRule(K::textContains, QStringLiteral("on"));
    const auto off = addRule(K::textContains, QStringLiteral("off"), false, false);
    show();
    // The menu is built for a position and returned without being shown, so its actions can be
    // triggered directly. Their order is edit, switch, separator, delete, and the indexes below
    // depend on it.
    auto menu = view->contextMenu(rowRect(0).center());
    ASSERT_TRUE(menu);
    EXPECT_EQ(texts(menu.get()), (QStringList{QStringLiteral("Edit"), QStringLiteral("Disable"), QStringLiteral("--"),
                                              QStringLiteral("Delete")}));
    menu->actions()[1]->trigger();
    EXPECT_FALSE(store->rules()[0].isEnabled);

    // The switch entry is worded by the rule's present state, so the disabled row offers "Enable"
    // where the first row had "Disable".
    menu = view->contextMenu(rowRect(1).center());
    EXPECT_EQ(texts(menu.get())[1], QStringLiteral("Enable"));
    menu->actions()[0]->trigger();
    ASSERT_TRUE(vm().editorDraft());
    EXPECT_EQ(vm().editorDraft()->editingRuleID, off.id);
    ASSERT_TRUE(view->editorSheet());
    EXPECT_EQ(view->editorSheet()->titleLabel()->text(), QStringLiteral("Edit Content Rule"));
    view->editorSheet()->cancelButton()->click();
    EXPECT_FALSE(vm().editorDraft());
    // Cancelling drops the draft at once, but the sheet itself disappears a little later.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !view->editorSheet(); }));

    // This menu was made for the second row and still acts on that rule after the editor was
    // opened and cancelled from it.
    menu->actions()[3]->trigger();
    ASSERT_EQ(store->rules().size(), 1);
    EXPECT_EQ(store->rules()[0].id, on.id);
    // Five pixels above the viewport's lower edge lies well below the single remaining row.
    const QPoint below(10, view->listView()->viewport()->height() - 5);
    EXPECT_EQ(view->contextMenu(below), nullptr);
}

TEST_F(RulesView, KeysAndDoubleClickWorkOnTheSelectedRow)
{
    addRule(K::textContains, QStringLiteral("a"));
    const auto b = addRule(K::textContains, QStringLiteral("b"));
    show();
    QListView* list = view->listView();
    list->setFocus();
    // The key must do nothing without a selection, and in particular must not fall back to the
    // first row.
    QTest::keyClick(list, Qt::Key_Delete);  // nothing selected
    EXPECT_EQ(store->rules().size(), 2);

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect(1).center());
    EXPECT_EQ(vm().selectedRuleID(), b.id);
    EXPECT_TRUE(view->removeButton()->isEnabled());
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(view->editorSheet());
    EXPECT_EQ(view->editorSheet()->draft().editingRuleID, b.id);
    // Closing the sheet leaves the selection alone, so the Delete key that follows removes the
    // same rule that was just open in the editor.
    view->editorSheet()->reject();

    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_EQ(store->rules().size(), 1);
    EXPECT_FALSE(vm().hasSelection());
    EXPECT_FALSE(view->removeButton()->isEnabled());

    // A person's double-click: a click, then the second press.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rowRect(0).center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rowRect(0).center());
    ASSERT_TRUE(view->editorSheet());
    EXPECT_EQ(view->editorSheet()->draft().editingRuleID, store->rules()[0].id);
}

TEST_F(RulesView, PresetsAreAddedFromTheMenuAndMarked)
{
    const auto custom = addRule(K::fileNamePattern, QStringLiteral("*.tmp"), false, false);
    show();
    // The menu is never popped up here, so aboutToShow is sent by hand before its actions are
    // read. Presets are found by the id in the action's data, which does not depend on the
    // displayed text.
    const auto presetAction = [&](const QString& id) -> QAction* {
        emit view->addMenu()->aboutToShow();
        for (QAction* a : view->addMenu()->actions())
            if (a->data().toString() == id)
                return a;
        return nullptr;
    };
    emit view->addMenu()->aboutToShow();
    EXPECT_EQ(view->addMenu()->actions()[0]->text(), QStringLiteral("New Custom Rule…"));

    QAction* images = presetAction(QStringLiteral("builtin.public-image"));
    ASSERT_TRUE(images);
    EXPECT_TRUE(images->isEnabled());
    EXPECT_FALSE(images->isChecked());
    images->trigger();
    ASSERT_EQ(store->rules().size(), 2);
    EXPECT_TRUE(store->rules()[1].isEnabled);
    EXPECT_FALSE(store->rules()[1].isCaseSensitive);
    // The action is looked up again after the change instead of reusing the earlier pointer. A
    // preset already added is ticked and disabled, so it cannot be chosen twice.
    images = presetAction(QStringLiteral("builtin.public-image"));
    EXPECT_TRUE(images->isChecked());
    EXPECT_FALSE(images->isEnabled());

    // Equal to the custom rule: nothing added, that rule switched on.
    presetAction(QStringLiteral("builtin.tmp-files"))->trigger();
    EXPECT_EQ(store->rules().size(), 2);
    EXPECT_TRUE(vm().isRuleEnabled(custom.id));
    EXPECT_FALSE(presetAction(QStringLiteral("builtin.tmp-files"))->isChecked());

    emit view->addMenu()->aboutToShow();
    view->addMenu()->actions()[0]->trigger();
    ASSERT_TRUE(view->editorSheet());
    EXPECT_EQ(view->editorSheet()->titleLabel()->text(), QStringLiteral("Add Content Rule"));
}

TEST_F(RulesView, AnotherWritersRuleAppearsUnasked)
{
    show();
    ContentExcludeRuleStore other(suite, home);  // e.g. the quick add window
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The addRule helper would reload the view model, so the store is written to directly; the row
    // has to appear through the store's own notice.
    store->addRule(ContentExcludeRule(QUuid::createUuid(), K::textPrefix, QStringLiteral("-----BEGIN "), std::nullopt,
                                      true, false, std::nullopt, now, now, home));
    ASSERT_TRUE(testsupport::waitUntil([&] { return view->listView()->model()->rowCount() == 1; }));
    EXPECT_FALSE(view->emptyState()->isVisible());
}

TEST_F(RulesView, TheBannerNamesFiveTypesByTheFirstThree)
{
    addRule(K::pasteboardType, QStringLiteral("org.example.none"));
    show();
    // All five types count towards the total, but only the first three are named, in clipboard
    // order and by their MIME names: "public.html" is shown as "text/html". The one rule matches
    // none of them, which gives the green banner.
    copy({{QStringLiteral("public.utf8-plain-text"), "a"},
          {QStringLiteral("public.html"), "<b>a</b>"},
          {QStringLiteral("public.rtf"), "{\\rtf1 a}"},
          {QStringLiteral("public.png"), "png"},
          {QStringLiteral("dyn.mime.application/x-example"), "x"}});
    view->testClipboardButton()->click();
    ASSERT_TRUE(view->banner()->isVisible());
    EXPECT_TRUE(hasTint(view->banner(), QColor(0x34, 0xc7, 0x59)));
    EXPECT_EQ(view->banner()->title(), QStringLiteral("Current clipboard does not match any enabled content rule"));
    EXPECT_EQ(view->banner()->detail(),
              QStringLiteral("Detected 5 types: text/plain;charset=utf-8, text/html, text/rtf"));
    // Closing the banner also clears the view model's report, so the two cannot disagree.
    view->banner()->closeButton()->click();
    EXPECT_FALSE(view->banner()->isVisible());
    EXPECT_FALSE(vm().lastTestReport());
}

TEST_F(RulesView, TheBannerIsTintedByItsState)
{
    show();
    view->testClipboardButton()->click();
    ASSERT_TRUE(view->banner()->isVisible());
    EXPECT_EQ(view->banner()->title(), QStringLiteral("Current clipboard is empty"));
    // An empty clipboard is neither a match nor a miss, so the banner shows neither the green nor
    // the orange tint.
    EXPECT_FALSE(hasTint(view->banner(), QColor(0x34, 0xc7, 0x59)));
    EXPECT_FALSE(hasTint(view->banner(), QColor(0xff, 0x95, 0x00)));

    // The clipboard holds "public.png" while the rule names the wider "public.image", so this
    // match is not by equal strings. The detail line then shows the rule's pattern, not the type
    // found on the clipboard.
    addRule(K::pasteboardType, QStringLiteral("public.image"), false, true, QStringLiteral("Pictures"));
    copy({{QStringLiteral("public.png"), "png"}});
    view->testClipboardButton()->click();
    EXPECT_EQ(view->banner()->title(), QStringLiteral("Current clipboard would be excluded by “Pictures”"));
    EXPECT_EQ(view->banner()->detail(), QStringLiteral("Clipboard Type: public.image"));
    EXPECT_TRUE(hasTint(view->banner(), QColor(0xff, 0x95, 0x00)));
}

// The editor's content, offscreen: the name, the any/all menu, the rows with
// their dividers and buttons, and Cancel and Save.

#include "Velmo/SmartLists/EditSmartListView.h"
#include "Velmo/SmartLists/SmartListPredicateRowView.h"
#include "Velmo/SmartLists/tests/SmartListViewTestSupport.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

using namespace smartlistviewtest;
using Kind = PredicateType::Kind;

namespace {

struct Editor {
    Editor(const QString& name, ComposeType compose, const QList<PredicateType>& conditions)
    {
        auto model = std::make_unique<SmartListEditorViewModel>(
            name, compose, conditions, QList<SmartListAppOption>{}, [this] { ++cancels; },
            [this](const FilterRule& rule) { saved << rule; });
        view = std::make_unique<EditSmartListView>(std::move(model));
        view->resize(640, 340);
        view->show();
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
    }
    SmartListEditorViewModel& model() const { return view->viewModel(); }
    QList<bool> dividers() const
    {
        QList<bool> shown;
        for (auto* row : view->rowViews())
            shown << row->showsDivider();
        return shown;
    }

    std::unique_ptr<EditSmartListView> view;
    int cancels = 0;
    QList<FilterRule> saved;
};


TEST(SmartListEditorView, ANewListStartsAtItsNameAndSavesOnceNamed)
{
    Editor editor(QString(), ComposeType::all, {});
    auto& view = *editor.view;
    EXPECT_TRUE(view.nameField()->hasFocus());
    ASSERT_EQ(view.rowViews().size(), 1);
    EXPECT_EQ(view.rowViews()[0]->kindMenu()->currentText(), QStringLiteral("Creation Date"));
    EXPECT_EQ(view.rowViews()[0]->dateMenu()->currentText(), QStringLiteral("is today"));
    EXPECT_FALSE(view.saveButton()->isEnabled());
    EXPECT_EQ(view.composeMenu()->currentText(), QStringLiteral("all"));

    // The shortcut's save while Save is not allowed builds no rule.
    view.save();
    QTest::mouseClick(view.saveButton(), Qt::LeftButton);
    EXPECT_TRUE(editor.saved.isEmpty());

    QTest::keyClicks(view.nameField(), QStringLiteral(" Recent"));
    EXPECT_EQ(editor.model().ruleName(), QStringLiteral(" Recent"));
    EXPECT_TRUE(view.saveButton()->isEnabled());
    EXPECT_GE(view.saveButton()->width(), 72);
    EXPECT_GE(view.cancelButton()->width(), 72);
    QTest::mouseClick(view.saveButton(), Qt::LeftButton);
    ASSERT_EQ(editor.saved.size(), 1);
    EXPECT_EQ(editor.saved[0], (FilterRule{QStringLiteral("Recent"), ComposeType::all, {kToday}}));

    QTest::mouseClick(view.cancelButton(), Qt::LeftButton);
    EXPECT_EQ(editor.cancels, 1);
}

TEST(SmartListEditorView, ANamedListKeepsTheFocusWhereItIs)
{
    for (const char* name : {"Work", " "}) {
        Editor editor(QString::fromUtf8(name), ComposeType::all, {kToday});
        EXPECT_FALSE(editor.view->nameField()->hasFocus()) << name;
        // A change of the model shows in the field.
        editor.model().setRuleName(QStringLiteral("Renamed"));
        EXPECT_EQ(editor.view->nameField()->text(), QStringLiteral("Renamed"));
    }
}

TEST(SmartListEditorView, TheAnyAllMenuWritesAtOnce)
{
    Editor editor(QStringLiteral("W"), ComposeType::all, {kToday});
    QComboBox* menu = editor.view->composeMenu();
    EXPECT_EQ(entries(menu), QStringList({"any", "all"}));
    ASSERT_TRUE(choose(menu, QStringLiteral("any")));
    EXPECT_EQ(editor.model().composeType(), ComposeType::any);
    editor.model().setComposeType(ComposeType::all);
    EXPECT_EQ(menu->currentText(), QStringLiteral("all"));
}

TEST(SmartListEditorView, RowsWithTheirDividersAndButtons)
{
    Editor editor(QStringLiteral("W"), ComposeType::all, {kToday});
    auto& view = *editor.view;
    EXPECT_EQ(editor.dividers(), QList<bool>({false}));
    EXPECT_FALSE(view.rowViews()[0]->removeButton()->isEnabled());
    PredicateActionButton* remove = view.rowViews()[0]->removeButton();
    EXPECT_NEAR(highestAlpha(drawnAlone(remove)), qRound(remove->tint().alpha() * 0.35), 2);

    // + of the last row: the new row comes after it and the old last one
    // gets a divider, drawn 12 in from the leading edge.
    SmartListPredicateRowView* first = view.rowViews()[0];
    QTest::mouseClick(first->addButton(), Qt::LeftButton);
    ASSERT_EQ(view.rowViews().size(), 2);
    EXPECT_EQ(view.rowViews()[0], first);
    EXPECT_EQ(view.rowViews()[1]->kindMenu()->currentText(), QStringLiteral("From the App"));
    EXPECT_EQ(editor.dividers(), QList<bool>({true, false}));
    const QImage drawn = drawnAlone(first).convertToFormat(QImage::Format_ARGB32);
    const QRgb line = view.palette().color(QPalette::Mid).rgb();
    EXPECT_EQ(drawn.pixel(first->width() / 2, drawn.height() - 1), line);
    EXPECT_EQ(qAlpha(drawn.pixel(6, drawn.height() - 1)), 0);
    EXPECT_TRUE(first->removeButton()->isEnabled());

    // + of the first row puts the new one second.
    QTest::mouseClick(first->addButton(), Qt::LeftButton);
    ASSERT_EQ(view.rowViews().size(), 3);
    EXPECT_EQ(view.rowViews()[1]->kindMenu()->currentText(), QStringLiteral("Content Type"));
    EXPECT_EQ(editor.dividers(), QList<bool>({true, true, false}));

    // Five kinds in all mode: no + anywhere.
    QTest::mouseClick(view.rowViews()[2]->addButton(), Qt::LeftButton);
    QTest::mouseClick(view.rowViews()[3]->addButton(), Qt::LeftButton);
    ASSERT_EQ(view.rowViews().size(), 5);
    for (auto* row : view.rowViews()) {
        EXPECT_FALSE(row->addButton()->isEnabled());
        EXPECT_NEAR(highestAlpha(drawnAlone(row->addButton())), qRound(row->addButton()->tint().alpha() * 0.35), 2);
    }

    // − of the last row: the new last one loses its divider.
    QTest::mouseClick(view.rowViews()[4]->removeButton(), Qt::LeftButton);
    ASSERT_EQ(view.rowViews().size(), 4);
    EXPECT_EQ(editor.dividers(), QList<bool>({true, true, true, false}));
    EXPECT_TRUE(view.rowViews()[0]->addButton()->isEnabled());
    EXPECT_EQ(editor.model().buildFilterRule().predicateTypes.size(), 4);
}

} // namespace

// The rows' area was painted in the window's colour, over the card's own and
// over its rounded lower corners.
TEST(SmartListEditorView, TheRowsSitOnTheCardAndItsLowerCornersAreRound)
{
    Editor editor(QStringLiteral("Recent"), ComposeType::all, {});
    QScrollArea* area = editor.view->conditionsArea();
    QWidget* card = area->parentWidget();
    ASSERT_TRUE(card);
    const QImage image = editor.view->grab().toImage();
    const QColor base = card->palette().color(QPalette::Base);
    // Below the single row, inside the rows' area.
    const QPoint inRows = area->mapTo(editor.view.get(), QPoint(area->width() / 2, area->height() - 12));
    EXPECT_EQ(image.pixelColor(inRows), base);
    // The card's lower corners: outside the rounding the view's own colour shows.
    const QPoint corner = card->mapTo(editor.view.get(), QPoint(1, card->height() - 2));
    const QPoint inside = card->mapTo(editor.view.get(), QPoint(12, card->height() - 12));
    EXPECT_EQ(image.pixelColor(inside), base);
    EXPECT_NE(image.pixelColor(corner), base);
}

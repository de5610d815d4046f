/*
 * Checks how keys typed in the search field, and Escape in the field or the grid, become commands
 * on the shared WindowViewModel. The Panel fixture puts both widgets in one active window and
 * writes each command the state publishes into a log, in order. Tests send keys or input method
 * events to a widget and compare that log, the field's text and the state's flags. Since the
 * fixture only logs the commands, tests set focus and flags themselves between steps.
 */
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Panel/SearchField.h"
#include "Velmo/Panel/tests/PanelTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QInputMethodEvent>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

using SelectionTarget = WindowViewModel::SelectionTarget;

namespace {

// Targets the tests don't expect all become "other", so a wrong one shows up as a mismatch in the
// log.
const char* name(SelectionTarget t)
{
    switch (t) {
    case SelectionTarget::first: return "first";
    case SelectionTarget::next: return "next";
    case SelectionTarget::previous: return "previous";
    default: return "other";
    }
}

// A field above a grid in one window, and a log of the window state's commands.
struct Panel {
    Panel() : state(paneltests::freshSuite())
    {
        auto* layout = new QVBoxLayout(&window);
        field = new SearchField(&window);
        grid = new FirstResponderCollectionView(&window);
        layout->addWidget(field);
        layout->addWidget(grid);
        field->windowViewModel = &state;
        grid->keyDelegate = &state;
        // The inner lambda takes any payload, so one helper serves publishers of different value
        // types. It keeps a copy of the label pointer, which stays valid because the labels are
        // string literals.
        auto add = [this](const char* label) { return [this, label](const auto&) { log << label; }; };
        state.hitEnterButton.publisher().sink(add("enter")).store(bag);
        state.loseSearchFieldFocus.publisher().sink(add("lose focus")).store(bag);
        state.quitSearchMode.publisher().sink(add("quit search")).store(bag);
        state.loseTitleFieldFocus.publisher().sink(add("lose title")).store(bag);
        state.closeQuickPreivew.publisher().sink(add("close preview")).store(bag);
        state.selectItem.publisher().sink([this](SelectionTarget t) { log << QString("select ") + name(t); }).store(bag);
        window.show();
        window.activateWindow();
        // Focus changes take effect only in an active window. This is an EXPECT because gtest's
        // ASSERT macros return from the function, which a constructor can't do.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // Sends what an input method would: uncommitted text under composition. An empty preedit ends
    // the composition without committing anything.
    void compose(QWidget* target, const QString& preedit)
    {
        QInputMethodEvent event(preedit, {});
        QApplication::sendEvent(target, &event);
    }

    // Members are destroyed from the last to the first: the subscriptions go before the log they
    // write to, and the window with its two children before the state they point to.
    WindowViewModel state;
    QWidget window;
    SearchField* field;
    FirstResponderCollectionView* grid;
    QStringList log;
    std::vector<platform::Cancellable> bag;
};

} // namespace

TEST(SearchField, TypedTextGoesInOnFocusAsOneUndoableEdit)
{
    Panel panel;
    panel.grid->setFocus();
    // The text waits here until the field gets focus, which then inserts it and puts the cursor
    // behind it.
    panel.field->initialText = QStringLiteral("a");
    panel.field->setFocus();
    EXPECT_TRUE(panel.state.searchTextFieldFocused());
    EXPECT_EQ(panel.field->text(), QStringLiteral("a"));
    EXPECT_EQ(panel.field->cursorPosition(), 1);
    // A single undo has to empty the field again, so the insertion is an edit in the undo history
    // and not a plain setText, which would clear that history.
    QTest::keyClick(panel.field, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(panel.field->text(), QString());

    panel.grid->setFocus();
    EXPECT_FALSE(panel.state.searchTextFieldFocused());
    // The waiting text is used up, so coming back to the field later doesn't insert it a second
    // time.
    EXPECT_FALSE(panel.field->initialText.has_value());
}

TEST(SearchField, ReturnTabUpAndDownActOnTheWindowState)
{
    Panel panel;
    panel.field->setFocus();
    QTest::keyClicks(panel.field, QStringLiteral("note"));
    QTest::keyClick(panel.field, Qt::Key_Return);
    QTest::keyClick(panel.field, Qt::Key_Down);
    QTest::keyClick(panel.field, Qt::Key_Up);
    // Return leaves the focus alone. Down and Up give it up first and then move the selection, and
    // none of the three keys changes the text.
    EXPECT_EQ(panel.log, (QStringList{"enter", "lose focus", "select next", "lose focus", "select previous"}));
    EXPECT_EQ(panel.field->text(), QStringLiteral("note"));

    panel.log.clear();
    QTest::keyClick(panel.field, Qt::Key_Tab);
    panel.field->setFocus();
    // With something selected already, Tab only gives up the focus; without a selection, as in the
    // first press, it also selects the first item.
    panel.state.hasSelectedItems = true;
    QTest::keyClick(panel.field, Qt::Key_Tab);
    EXPECT_EQ(panel.log, (QStringList{"lose focus", "select first", "lose focus"}));
}

TEST(SearchField, EscapePeelsOneLayerAtATime)
{
    Panel panel;
    int hides = 0;
    // The result tells whether the key was used up. False means that the focused widget must still
    // get it. The callback stands for hiding the panel and counts how often that is asked for.
    auto escape = [&](QWidget* focus) { return handleCancelKey(focus, panel.state, [&] { ++hides; }); };

    // A composition in the field is the field's own to cancel.
    panel.field->setFocus();
    panel.compose(panel.field, QStringLiteral("ni"));
    // A composition in a text field is reported as 2 and one in the grid as 1. The difference
    // decides who cancels it: for 2 the key is passed on, for 1 the handler discards the text
    // itself.
    EXPECT_EQ(markedTextState(panel.field), 2);
    EXPECT_FALSE(escape(panel.field));
    panel.compose(panel.field, QString());

    // The grid's own composition is discarded, nothing else.
    panel.grid->setFocus();
    panel.compose(panel.grid, QStringLiteral("ni"));
    EXPECT_EQ(markedTextState(panel.grid), 1);
    EXPECT_TRUE(escape(panel.grid));
    EXPECT_FALSE(panel.grid->hasMarkedText());
    EXPECT_TRUE(panel.log.isEmpty());
    EXPECT_EQ(markedTextState(nullptr), 0);

    // All three layers are on at once, and each press sends the command of the topmost one only:
    // search, then title field, then preview. The flag is cleared by hand after each press to
    // uncover the next layer.
    panel.state.inSearchMode = true;
    panel.state.titleTextFieldFocused = true;
    panel.state.isDisplayingQuickPreview = true;
    EXPECT_TRUE(escape(panel.grid));
    panel.state.inSearchMode = false;
    EXPECT_TRUE(escape(panel.grid));
    panel.state.titleTextFieldFocused = false;
    EXPECT_TRUE(escape(panel.grid));
    panel.state.isDisplayingQuickPreview = false;
    // Hiding comes last, when no layer is left, so the count is still 0 here.
    EXPECT_EQ(hides, 0);
    EXPECT_TRUE(escape(panel.grid));
    EXPECT_EQ(panel.log, (QStringList{"quit search", "lose title", "close preview"}));
    EXPECT_EQ(hides, 1);
}

// The clear button comes with the first text (no image is read for it
// before) and a click on it empties the field.
TEST(SearchField, TypedTextIsClearedByItsButton)
{
    Panel panel;
    // Finds the visible tool button inside the field, or null. It searches anew on each call
    // because the button doesn't exist until the field has had text.
    const auto button = [&panel]() -> QToolButton* {
        for (QToolButton* b : panel.field->findChildren<QToolButton*>()) {
            if (b->isVisible())
                return b;
        }
        return nullptr;
    };
    EXPECT_FALSE(panel.field->isClearButtonEnabled());
    EXPECT_EQ(button(), nullptr);
    panel.field->setFocus();
    QTest::keyClicks(panel.field, QStringLiteral("note"));
    ASSERT_NE(button(), nullptr);
    // A disabled button ignores clicks, so the test waits until this one accepts them.
    ASSERT_TRUE(QTest::qWaitFor([&] { return button()->isEnabled(); }));
    QTest::mouseClick(button(), Qt::LeftButton);
    EXPECT_EQ(panel.field->text(), QString());
    QTest::keyClicks(panel.field, QStringLiteral("n"));
    ASSERT_NE(button(), nullptr);
    // Typing after a clear shows the same button again and must not add a second one.
    EXPECT_EQ(panel.field->findChildren<QToolButton*>().size(), 1);
}

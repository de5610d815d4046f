/*
 * Sends key presses and input-method events to a real FirstResponderCollectionView and checks the
 * outcome as a changed selection, a log entry or a call to a hook. Grid joins the view to a
 * WindowViewModel; the model's publishers and the view's own callbacks write to one log, so a test
 * can check the order of events across both. Several tests change a hook's answer or a setting
 * between two keys, which shows that the view asks again at the next key instead of keeping an old
 * answer.
 */
#include "Velmo/AppCore/AppSettings.h"
#include "Velmo/AppCore/WindowViewModel.h"
#include "Velmo/Panel/FirstResponderCollectionView.h"
#include "Velmo/Panel/tests/PanelTestSupport.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QInputMethodEvent>
#include <QStringListModel>
#include <QTest>

using SelectionTarget = WindowViewModel::SelectionTarget;

namespace {

// A grid over a few rows with the window state as its key delegate, and a
// log of what reached the window state.
struct Grid {
    explicit Grid(const QStringList& rows) : model(rows), state(paneltests::freshSuite())
    {
        view.setModel(&model);
        view.keyDelegate = &state;
        view.onDeleteAction = [this] { log << "delete"; };
        view.onSpaceAction = [this] { log << "space"; };
        // The entry includes the text handed to the search field, so the tests check what was
        // typed as well as that a search began.
        state.focusSearchField.publisher().sink([this](const QString& s) { log << "search " + s; }).store(bag);
        state.hitEnterButton.publisher().sink([this](auto) { log << "enter"; }).store(bag);
        state.selectItem.publisher()
            .sink([this](SelectionTarget t) { log << (t == SelectionTarget::next ? "next item" : "other item"); })
            .store(bag);
        view.resize(300, 200);
        view.show();
    }
    // selectedIndexes() promises no order, so the rows are sorted before they are compared with a
    // list.
    QList<int> selectedRows() const
    {
        QList<int> rows;
        for (const QModelIndex& i : view.selectionModel()->selectedIndexes())
            rows << i.row();
        std::sort(rows.begin(), rows.end());
        return rows;
    }
    // Sends one input-method event, which the view has handled when this returns. A preedit alone
    // is text still being composed, a commit alone ends the composition with that text, and two
    // empty strings cancel it.
    void compose(const QString& preedit, const QString& commit = {})
    {
        QInputMethodEvent event(preedit, {});
        event.setCommitString(commit);
        QApplication::sendEvent(&view, &event);
    }

    // The order of these members matters: model and state come before view, so they outlive the
    // view that points to them. The bag comes last and is destroyed first, before the log its
    // sinks write to.
    QStringListModel model;
    WindowViewModel state;
    FirstResponderCollectionView view;
    QStringList log;
    std::vector<platform::Cancellable> bag;
};

} // namespace

TEST(FirstResponderCollectionView, ArrowsSelectTheFirstItemThenMove)
{
    Grid grid({"one", "two", "three"});
    QTest::keyClick(&grid.view, Qt::Key_Down);
    EXPECT_EQ(grid.selectedRows(), QList<int>{0});
    QTest::keyClick(&grid.view, Qt::Key_Down);
    EXPECT_EQ(grid.selectedRows(), QList<int>{1});
    // clearSelection() leaves the current index on row 1. Row 0 after Ctrl+N thus shows that the
    // key starts at the first item, not from the current one.
    grid.view.clearSelection();
    QTest::keyClick(&grid.view, Qt::Key_N, Qt::ControlModifier);
    EXPECT_EQ(grid.selectedRows(), QList<int>{0});

    // With no rows there is nothing to select, and the key must not reach the window state either.
    Grid empty({});
    QTest::keyClick(&empty.view, Qt::Key_Down);
    EXPECT_TRUE(empty.selectedRows().isEmpty());
    EXPECT_TRUE(empty.log.isEmpty());
}

TEST(FirstResponderCollectionView, TypingSearchesAndActionKeysAct)
{
    Grid grid({"one", "two", "three"});
    QTest::keyClick(&grid.view, Qt::Key_A);
    QTest::keyClick(&grid.view, 'A', Qt::ShiftModifier);
    // A backslash starts no search, so the expected log has no entry for it.
    QTest::keyClick(&grid.view, Qt::Key_Backslash);
    // Keypad Enter acts without a selection while Return needs one, so these two keys give a
    // single "enter".
    QTest::keyClick(&grid.view, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(&grid.view, Qt::Key_Return);  // nothing selected: no action
    EXPECT_EQ(grid.log, (QStringList{"search a", "search A", "enter"}));

    grid.log.clear();
    QTest::keyClick(&grid.view, Qt::Key_A, Qt::ControlModifier);  // the list view's select-all
    EXPECT_EQ(grid.selectedRows(), (QList<int>{0, 1, 2}));
    // Three rows are selected, yet the log gets one "delete": the action is reported once for the
    // selection, not once per row.
    QTest::keyClick(&grid.view, Qt::Key_Delete);
    QTest::keyClick(&grid.view, Qt::Key_Space);
    QTest::keyClick(&grid.view, Qt::Key_Return);
    EXPECT_EQ(grid.log, (QStringList{"delete", "space", "enter"}));
}

TEST(FirstResponderCollectionView, VimKeysFollowTheSetting)
{
    Grid grid({"one", "two"});
    bool vim = true;
    // The hook reads vim by reference at the time of the key. The same J key therefore moves the
    // selection twice and, once vim is false, searches for "j".
    grid.view.isVimNavigationEnabled = [&] { return vim; };
    QTest::keyClick(&grid.view, Qt::Key_J);
    QTest::keyClick(&grid.view, Qt::Key_J, Qt::ShiftModifier);
    vim = false;
    QTest::keyClick(&grid.view, Qt::Key_J);
    EXPECT_EQ(grid.log, (QStringList{"next item", "next item", "search j"}));
}

TEST(FirstResponderCollectionView, InputMethodTextSearchesOnCommit)
{
    Grid grid({"one", "two"});
    grid.view.setFocus();
    EXPECT_TRUE(grid.view.inputMethodQuery(Qt::ImEnabled).toBool());
    // An input method places its candidate window by this rectangle. The view has no text cursor
    // and reports a one-pixel column at the left edge, as high as the viewport.
    EXPECT_EQ(grid.view.inputMethodQuery(Qt::ImCursorRectangle).toRect(),
              QRect(0, 0, 1, grid.view.viewport()->height()));

    // Text still being composed is held as marked text. A search at this point would run on
    // unfinished kana.
    grid.compose(QString::fromUtf8("にほ"));
    EXPECT_TRUE(grid.view.hasMarkedText());
    EXPECT_TRUE(grid.log.isEmpty());
    grid.compose({}, QString::fromUtf8("日本語"));
    EXPECT_FALSE(grid.view.hasMarkedText());
    EXPECT_EQ(grid.log, QStringList{QString::fromUtf8("search 日本語")});

    // Cancelled composition (Escape in the input method): cleared, no search.
    grid.log.clear();
    grid.compose(QString::fromUtf8("か"));
    grid.compose({});
    EXPECT_FALSE(grid.view.hasMarkedText());
    EXPECT_TRUE(grid.log.isEmpty());
}

TEST(FirstResponderCollectionView, ReadsTheSettingsOfItsDelegateAtEveryKey)
{
    // Built by hand instead of with Grid, because the test changes the settings behind the window
    // state and so needs to hold them. No vim hook is set on the view: its answers come through
    // keyDelegate.
    auto defaults = paneltests::freshSuite();
    WindowViewModel state(defaults);
    QStringListModel model(QStringList{"one"});
    FirstResponderCollectionView view;
    view.setModel(&model);
    view.keyDelegate = &state;
    QStringList log;
    std::vector<platform::Cancellable> bag;
    state.focusSearchField.publisher().sink([&](const QString& s) { log << "search " + s; }).store(bag);
    state.selectItem.publisher().sink([&](SelectionTarget) { log << "item"; }).store(bag);

    AppSettings::registerDefaults(*defaults);
    EXPECT_FALSE(state.isVimNavigationEnabled());
    EXPECT_EQ(state.plainTextModifierFlags(), 0x80000);
    QTest::keyClick(&view, Qt::Key_J);
    QTest::keyClick(&view, Qt::Key_B, Qt::AltModifier);   // Option is the plain-text modifier
    // The plain-text modifier is Alt at this point, so Alt+B has searched for "b" and this key
    // adds nothing to the log.
    QTest::keyClick(&view, Qt::Key_C, Qt::MetaModifier);
    defaults->setBool(QStringLiteral("navigationByVimKey"), true);
    defaults->setInteger(QStringLiteral("plainTextMode"), 0x40000);  // Control, Super here
    // The same three keys again under the new settings: J now moves the item, Alt+B is ignored and
    // Meta+C searches for "c".
    QTest::keyClick(&view, Qt::Key_J);
    QTest::keyClick(&view, Qt::Key_B, Qt::AltModifier);
    QTest::keyClick(&view, Qt::Key_C, Qt::MetaModifier);
    // A value of -1 is no valid mask, so no modifier counts as plain text and Meta+D is ignored.
    // Seven keys in all leave four log entries.
    defaults->setInteger(QStringLiteral("plainTextMode"), -1);
    EXPECT_EQ(state.plainTextModifierFlags(), std::nullopt);
    QTest::keyClick(&view, Qt::Key_D, Qt::MetaModifier);
    EXPECT_EQ(log, (QStringList{"search j", "search b", "item", "search c"}));
}

TEST(FirstResponderCollectionView, CtrlShortcutsAreOfferedAsKeyEquivalentsAndNeverCopyTheRowsOwnData)
{
    Grid grid({"x-coredata://store/PasteItem/p1", "two"});
    // A known clipboard text makes a stray copy visible: the row's own text, which looks like a
    // store address, would replace "before".
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    grid.view.selectionModel()->setCurrentIndex(grid.model.index(0), QItemSelectionModel::ClearAndSelect);

    // Without a taker the copy keys do nothing: the list view would copy the row's text.
    QTest::keyClick(&grid.view, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&grid.view, Qt::Key_Insert, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

    QList<QKeySequence> offered;
    bool takes = true;
    grid.view.onKeyEquivalent = [&](const QKeySequence& key) {
        offered << key;
        return takes;
    };
    QTest::keyClick(&grid.view, Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(&grid.view, Qt::Key_Insert, Qt::ControlModifier); // the desktop's other copy key
    QTest::keyClick(&grid.view, Qt::Key_T, Qt::ControlModifier);
    // Ctrl+Insert is offered as Ctrl+C, so a taker has one copy shortcut to handle; that is why
    // copy is expected twice.
    const QKeySequence copy(Qt::ControlModifier | Qt::Key_C);
    EXPECT_EQ(offered, (QList<QKeySequence>{copy, copy, QKeySequence(Qt::ControlModifier | Qt::Key_T)}));
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("before"));

    // Not taken: the list view's own key runs (Ctrl+A selects every row).
    takes = false;
    QTest::keyClick(&grid.view, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(grid.selectedRows(), (QList<int>{0, 1}));
    EXPECT_TRUE(grid.log.isEmpty());
}

TEST(FirstResponderCollectionView, HomeEndAndPageKeysAskToMoveTheSelection)
{
    using Kind = gridkeys::Action::Kind;
    Grid grid({"one", "two", "three"});
    // Without a taker the list view moves its selection itself.
    grid.view.selectionModel()->setCurrentIndex(grid.model.index(0), QItemSelectionModel::ClearAndSelect);
    QTest::keyClick(&grid.view, Qt::Key_End);
    EXPECT_EQ(grid.selectedRows(), QList<int>{2});

    QList<Kind> jumps;
    // Once a taker is set, the view reports the jump and leaves its selection alone. Row 2 stays
    // selected although Home and Page Up were pressed.
    grid.view.onSelectionJump = [&](Kind jump) { jumps << jump; };
    for (Qt::Key key : {Qt::Key_Home, Qt::Key_End, Qt::Key_PageUp, Qt::Key_PageDown})
        QTest::keyClick(&grid.view, key);
    EXPECT_EQ(jumps, (QList<Kind>{Kind::selectFirst, Kind::selectLast, Kind::pageUp, Kind::pageDown}));
    EXPECT_EQ(grid.selectedRows(), QList<int>{2}) << "the taker moves it";
}

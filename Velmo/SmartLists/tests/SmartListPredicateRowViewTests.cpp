// One condition row, offscreen: its kind menu and value editors as a person
// uses them, and how its buttons are drawn.

#include "Velmo/SmartLists/SmartListPredicateRowView.h"
#include "Velmo/SmartLists/tests/SmartListViewTestSupport.h"

#include <QComboBox>
#include <QDateEdit>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

using namespace smartlistviewtest;
using Kind = PredicateType::Kind;

namespace {

// Shows a single condition row in a real window and works its controls with simulated keys, clicks
// and menu choices, then compares the controls with the shared row object behind them. Changes are
// checked in both directions: an edit in a control must reach the row, and a change made on the
// row must show in its control. makeRow() supplies the row, with the given moment as the static
// date it starts from, and Shown puts it in a window for as long as the test needs it. The buttons
// change no row themselves; they only emit requests, which the last test counts.
SmartListPredicateRowPtr makeRow(const PredicateType& predicate, const QDateTime& reference = QDateTime::currentDateTimeUtc())
{
    return std::make_shared<SmartListPredicateRow>(QUuid::createUuid(), predicate, QStringLiteral("org.velmo.Files"),
                                                   reference);
}

// One option has an icon and the other has none, so both situations occur in the application menu.
// QImage is used because, unlike QPixmap, it can be created before the application object exists,
// as this global is.
const QList<SmartListAppOption> kOptions{
    {QStringLiteral("org.velmo.Files"), QStringLiteral("Files"), QImage(16, 16, QImage::Format_ARGB32)},
    {QStringLiteral("org.velmo.Editor"), QStringLiteral("Editor"), std::nullopt},
};

// A row view in a shown window of its own.
struct Shown {
    explicit Shown(SmartListPredicateRowPtr row, QList<SmartListAppOption> options = kOptions)
        : view(std::move(row), std::move(options))
    {
        view.resize(560, view.sizeHint().height());
        view.show();
        // Waits until the window is really on screen before any input is sent. EXPECT is used
        // because ASSERT returns from the function, which a constructor does not permit.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&view));
    }
    SmartListPredicateRowView view;
};

// Only the editor of the current kind is visible, but the values of the others survive: "invoice"
// is back after a detour through the extension field.
TEST(ConditionRow, ChangingTheKindSwapsTheValueEditorAndKeepsEveryValue)
{
    auto row = makeRow(PredicateType::containText(QStringLiteral("invoice")));
    Shown shown(row);
    auto& view = shown.view;
    EXPECT_EQ(view.kindMenu()->currentText(), QStringLiteral("Contains Text"));
    EXPECT_EQ(entries(view.kindMenu()),
              QStringList({"From the App", "Creation Date", "Content Type", "Contains Text", "File Extension"}));
    EXPECT_TRUE(view.keywordsField()->isVisible());
    EXPECT_EQ(view.keywordsField()->text(), QStringLiteral("invoice"));
    EXPECT_EQ(view.keywordsField()->placeholderText(), QStringLiteral("Keywords..."));

    ASSERT_TRUE(choose(view.kindMenu(), QStringLiteral("File Extension")));
    EXPECT_EQ(row->kind(), Kind::fileExtension);
    EXPECT_FALSE(view.keywordsField()->isVisible());
    EXPECT_TRUE(view.fileExtensionField()->isVisible());
    EXPECT_EQ(view.fileExtensionField()->placeholderText(), QStringLiteral("e.g. pdf"));
    // Real key events, so this covers the path from the field to the row. Dot and capitals arrive
    // as typed.
    QTest::keyClicks(view.fileExtensionField(), QStringLiteral(".PDF"));
    EXPECT_EQ(row->fileExtension(), QStringLiteral(".PDF"));

    ASSERT_TRUE(choose(view.kindMenu(), QStringLiteral("Contains Text")));
    EXPECT_TRUE(view.keywordsField()->isVisible());
    EXPECT_EQ(view.keywordsField()->text(), QStringLiteral("invoice"));
    EXPECT_EQ(row->predicate(), PredicateType::containText(QStringLiteral("invoice")));

    // A change of the row shows in its control.
    row->setKind(Kind::uniformType);
    EXPECT_EQ(view.kindMenu()->currentText(), QStringLiteral("Content Type"));
    EXPECT_TRUE(view.contentTypeMenu()->isVisible());
    EXPECT_FALSE(view.keywordsField()->isVisible());
}

// A stored application that is not among the options gets an extra entry at the end, so that the
// menu can still show it.
TEST(ConditionRow, ApplicationMenuOffersTheRecordedApplicationsAndTheStoredOne)
{
    const struct {
        const char* stored;
        QStringList entries;
        int chosen; // -1: no entry stands for the value
    } cases[] = {
        {"org.velmo.Editor", {"Files", "Editor"}, 1},
        {"org.gone", {"Files", "Editor", "org.gone"}, 2},
        {" org.gone ", {"Files", "Editor", "org.gone"}, -1},
        {"", {"Files", "Editor"}, -1},
        {"ORG.VELMO.FILES", {"Files", "Editor", "ORG.VELMO.FILES"}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        auto row = makeRow(PredicateType::appBundleID(QString::fromUtf8(c.stored)));
        Shown shown(row);
        QComboBox* menu = shown.view.applicationMenu();
        EXPECT_TRUE(menu->isVisible());
        EXPECT_EQ(entries(menu), c.entries);
        EXPECT_EQ(menu->currentIndex(), c.chosen);
        EXPECT_FALSE(menu->itemIcon(0).isNull());
        // With three entries the last is the added one, which has no icon. With two entries the
        // last is an ordinary option and the check passes without looking at it.
        EXPECT_TRUE(menu->itemIcon(c.entries.size() - 1).isNull() || c.entries.size() == 2);
        EXPECT_LE(menu->width(), 260);
    }

    auto row = makeRow(PredicateType::appBundleID(QStringLiteral("org.gone")));
    Shown shown(row);
    ASSERT_TRUE(choose(shown.view.applicationMenu(), QStringLiteral("Editor")));
    EXPECT_EQ(row->appBundleID(), QStringLiteral("org.velmo.Editor"));
    // The stored one is no longer offered once another is chosen.
    EXPECT_EQ(entries(shown.view.applicationMenu()), QStringList({"Files", "Editor"}));
}

// An identifier without a title of its own is listed as it is, after the five titled types, and
// drops out of the menu once another type is chosen.
TEST(ConditionRow, ContentTypesShowTheirTitlesOrTheIdentifier)
{
    auto row = makeRow(PredicateType::uniformType(QStringLiteral("public.rtf")));
    Shown shown(row);
    QComboBox* menu = shown.view.contentTypeMenu();
    EXPECT_EQ(entries(menu), QStringList({"Text", "Image", "Link", "File", "Color", "public.rtf"}));
    EXPECT_EQ(menu->currentText(), QStringLiteral("public.rtf"));
    ASSERT_TRUE(choose(menu, QStringLiteral("Image")));
    EXPECT_EQ(row->uniformType(), QStringLiteral("public.image"));
    EXPECT_EQ(entries(menu), QStringList({"Text", "Image", "Link", "File", "Color"}));
}

TEST(ConditionRow, TheDateEditorShowsForTheFixedDateOnly)
{
    // Built in local time and then converted, because the editor shows local days. In whatever
    // time zone the test runs, the editor must show 9 March.
    const QDateTime moment = QDateTime(QDate(2024, 3, 9), QTime(17, 45, 12, 250)).toUTC();
    auto row = makeRow(PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today)), moment);
    Shown shown(row);
    auto& view = shown.view;
    // The empty text is the separator between the relative periods and the fixed date.
    EXPECT_EQ(entries(view.dateMenu()),
              QStringList({"is today", "is yesterday", "is this week", "is this month", "is this year", "",
                           "is the date"}));
    EXPECT_EQ(view.dateMenu()->currentText(), QStringLiteral("is today"));
    EXPECT_FALSE(view.dateEditor()->isVisible());

    ASSERT_TRUE(choose(view.dateMenu(), QStringLiteral("is the date")));
    EXPECT_TRUE(row->dateSelection().isStatic());
    EXPECT_TRUE(view.dateEditor()->isVisible());
    EXPECT_EQ(view.dateEditor()->date(), QDate(2024, 3, 9));
    // The format offers no hours, so the time of day cannot be edited here and has to be carried
    // over unseen.
    EXPECT_TRUE(view.dateEditor()->displayFormat().indexOf(QLatin1Char('h'), 0, Qt::CaseInsensitive) < 0);

    // A day picked in the editor keeps the moment's time of day.
    QTest::keyClick(view.dateEditor(), Qt::Key_Up);
    const QDate picked = view.dateEditor()->date();
    EXPECT_NE(picked, QDate(2024, 3, 9));
    EXPECT_EQ(row->staticDate().toLocalTime().date(), picked);
    EXPECT_EQ(row->staticDate().toLocalTime().time(), QTime(17, 45, 12, 250));
    const QDateTime edited = row->staticDate();

    ASSERT_TRUE(choose(view.dateMenu(), QStringLiteral("is this week")));
    EXPECT_EQ(row->dateSelection(), SmartListPredicateRow::DateSelection::dynamic(DynamicDateType::thisWeek));
    EXPECT_FALSE(view.dateEditor()->isVisible());
    // Going back to a relative period hides the edited date but does not discard it.
    EXPECT_EQ(row->staticDate(), edited);
}

// A button that is not allowed stays in place and is drawn faint, and a click on it must emit
// nothing.
TEST(ConditionRow, ButtonsAskAndAreDrawnFaintWhenNotAllowed)
{
    auto row = makeRow(PredicateType::containText(QString()));
    Shown shown(row);
    auto& view = shown.view;
    EXPECT_EQ(view.removeButton()->accessibleName(), QStringLiteral("Remove Condition"));
    EXPECT_EQ(view.addButton()->accessibleName(), QStringLiteral("Add Condition"));
    int adds = 0, removes = 0;
    QObject::connect(&view, &SmartListPredicateRowView::addRequested, [&] { ++adds; });
    QObject::connect(&view, &SmartListPredicateRowView::removeRequested, [&] { ++removes; });

    // The last state differs for the two buttons, which would expose a flag applied to both or to
    // the wrong one.
    const struct {
        bool canAdd, canRemove;
    } states[] = {{true, true}, {false, false}, {true, false}};
    for (const auto& state : states) {
        SCOPED_TRACE(QStringLiteral("add %1 remove %2").arg(state.canAdd).arg(state.canRemove).toStdString());
        view.setCanAdd(state.canAdd);
        view.setCanRemove(state.canRemove);
        // The counters run on through all states, so each round compares against its own starting
        // values.
        const int addsBefore = adds, removesBefore = removes;
        QTest::mouseClick(view.addButton(), Qt::LeftButton);
        QTest::mouseClick(view.removeButton(), Qt::LeftButton);
        EXPECT_EQ(adds - addsBefore, state.canAdd ? 1 : 0);
        EXPECT_EQ(removes - removesBefore, state.canRemove ? 1 : 0);
        // The symbol in its tint, at 35 % opacity while not allowed.
        EXPECT_NEAR(highestAlpha(drawnAlone(view.addButton())),
                    qRound(view.addButton()->tint().alpha() * (state.canAdd ? 1.0 : 0.35)), 2);
        EXPECT_NEAR(highestAlpha(drawnAlone(view.removeButton())),
                    qRound(view.removeButton()->tint().alpha() * (state.canRemove ? 1.0 : 0.35)), 2);
        // Add in the accent colour while allowed.
        EXPECT_EQ(view.addButton()->tint(),
                  state.canAdd ? view.palette().color(QPalette::Highlight) : view.palette().color(QPalette::PlaceholderText));
        // The remove button keeps this tint in every state, so its opacity alone shows whether it
        // is allowed.
        EXPECT_EQ(view.removeButton()->tint(), view.palette().color(QPalette::PlaceholderText));
    }
}

} // namespace

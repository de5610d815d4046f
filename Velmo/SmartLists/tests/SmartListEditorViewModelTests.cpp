// The smart-list editor's model: rows from a rule and back, the flags that
// enable Save, add and remove, and its change signals.

#include "Velmo/SmartLists/SmartListEditorViewModel.h"
#include "Velmo/SmartLists/tests/SmartListTestSupport.h"
#include "VelmoKit/Model/PasteListModel.h"

#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

using namespace smartliststest;
using Kind = PredicateType::Kind;
using Model = SmartListEditorViewModel;

namespace {

// Drives the editor's model without any widgets: a test fills it from a name, a compose type,
// conditions and application options, edits it through the model or one of its rows, then reads
// back flags, signal counts or the rule from buildFilterRule(). Rows are shared objects held by
// the model, so an edit made on a row shows in the next rule built. The last two tests check where
// starting values come from: the preferred application and the initial rule of a stored list. The
// first of these alters the test desktop on disk and has to put it back before it ends.
const PredicateType kToday = PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today));

// Gives the raw kind names in row order, so one comparison checks the number of rows, their kinds
// and their positions, and a failure prints readable names.
QStringList kinds(const Model& model)
{
    QStringList result;
    for (const auto& row : model.rows())
        result << PredicateType::rawValue(row->kind());
    return result;
}

PredicateType text(const char* keywords) { return PredicateType::containText(QString::fromUtf8(keywords)); }

// The flags follow from the cases together: saving needs a name that is not blank and at least one
// row, removing needs more than one row, and adding is limited to five rows under "all" but not
// under "any". A refused edit leaves the rows as they were.
TEST(SmartListEditorModel, RowsAndFlagsAfterEachEdit)
{
    // One edit on a fresh model, with the row kinds and the three flags expected afterwards. The
    // conditions are what the model is filled with; an empty list still yields one creation-date
    // row.
    struct Case {
        const char* what;
        QString name;
        ComposeType compose;
        QList<PredicateType> conditions;
        std::function<void(Model&)> edit;
        QStringList kinds;
        bool canSave, canAddRow, canRemoveRow;
    };
    const auto none = [](Model&) {};
    // Adds rows one at a time, each after the row that is last at that moment, so the new kinds
    // appear in the order the model chose them. Without rows it passes nullopt, because last()
    // must not be called on an empty list.
    const auto add = [](int times) {
        return [times](Model& m) {
            for (int i = 0; i < times; ++i)
                m.addRow(m.rows().isEmpty() ? std::nullopt : std::optional(m.rows().last()->id()));
        };
    };
    const PredicateType app = PredicateType::appBundleID(QStringLiteral("org.x"));
    const PredicateType ext = PredicateType::fileExtension(QStringLiteral("pdf"));
    const PredicateType type = PredicateType::uniformType(QStringLiteral("public.image"));
    // Each of the five kinds once, in the order in which "all" looks for a missing one. With app
    // and date rows present, for example, the next added row is a uniformType row; once all five
    // are there, a further row under "any" is an app row.
    const QList<PredicateType> five{app, kToday, type, text("a"), ext};
    // The limit under "all" counts rows, not kinds: four text rows and a date row refuse a sixth
    // although three kinds are missing. An add after an unknown id goes to the end, while removing
    // an unknown id or the only row changes nothing. Only setRows({}) gets the model down to no
    // rows, and then even a named list cannot be saved.
    const Case cases[] = {
        {"a new list", "", ComposeType::all, {}, none, {"creationDate"}, false, true, false},
        {"a blank name", " \n\t ", ComposeType::all, {kToday}, none, {"creationDate"}, false, true, false},
        {"a name with blanks around", "  Work  ", ComposeType::all, {kToday}, none, {"creationDate"}, true, true, false},
        {"all: the first kind missing", "W", ComposeType::all, {app, kToday}, add(1),
         {"appBundleID", "creationDate", "uniformType"}, true, true, true},
        {"all: an app row first", "W", ComposeType::all, {text("a"), text("b")}, add(1),
         {"containText", "containText", "appBundleID"}, true, true, true},
        {"all: kinds in order", "W", ComposeType::all, {kToday}, add(4),
         {"creationDate", "appBundleID", "uniformType", "containText", "fileExtension"}, true, false, true},
        {"all: five kinds", "W", ComposeType::all, five, add(1),
         {"appBundleID", "creationDate", "uniformType", "containText", "fileExtension"}, true, false, true},
        {"all: five rows, a kind missing", "W", ComposeType::all, {text("a"), text("b"), text("c"), text("d"), kToday},
         add(1), {"containText", "containText", "containText", "containText", "creationDate"}, true, false, true},
        {"any: no limit", "W", ComposeType::any, five, add(2),
         {"appBundleID", "creationDate", "uniformType", "containText", "fileExtension", "appBundleID", "appBundleID"},
         true, true, true},
        {"six rows switched to all", "W", ComposeType::any, five,
         [&](Model& m) {
             // The sixth row is allowed while the type is still "any". Switching to "all" keeps
             // all six rows, and the second add is then refused, so six kinds are expected and not
             // seven.
             add(1)(m);
             m.setComposeType(ComposeType::all);
             add(1)(m);
         },
         {"appBundleID", "creationDate", "uniformType", "containText", "fileExtension", "appBundleID"}, true, false, true},
        {"add after the first of three", "W", ComposeType::any, {text("a"), ext, type},
         [](Model& m) { m.addRow(m.rows().first()->id()); },
         {"containText", "appBundleID", "fileExtension", "uniformType"}, true, true, true},
        {"add after an unknown row", "W", ComposeType::any, {text("a"), ext, type},
         [](Model& m) { m.addRow(QUuid::createUuid()); }, {"containText", "fileExtension", "uniformType", "appBundleID"},
         true, true, true},
        {"add after none", "W", ComposeType::any, {text("a")}, [](Model& m) { m.addRow(); },
         {"containText", "appBundleID"}, true, true, true},
        {"remove the only row", "W", ComposeType::all, {text("a")}, [](Model& m) { m.removeRow(m.rows()[0]->id()); },
         {"containText"}, true, true, false},
        {"remove one of two", "W", ComposeType::all, {text("a"), ext}, [](Model& m) { m.removeRow(m.rows()[0]->id()); },
         {"fileExtension"}, true, true, false},
        {"remove an unknown row", "W", ComposeType::all, {text("a"), ext}, [](Model& m) { m.removeRow(QUuid::createUuid()); },
         {"containText", "fileExtension"}, true, true, true},
        {"every row taken away", "W", ComposeType::all, {text("a")}, [](Model& m) { m.setRows({}); }, {}, false, true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new model for each case, so no edit carries over into the next one.
        Model model(c.name, c.compose, c.conditions, {});
        c.edit(model);
        EXPECT_EQ(kinds(model), c.kinds);
        EXPECT_EQ(model.canSave(), c.canSave);
        EXPECT_EQ(model.canAddRow(), c.canAddRow);
        EXPECT_EQ(model.canRemoveRow(), c.canRemoveRow);
    }
}

// Four adds to a text row under "all" fill in the other kinds in order, so index 0 is the original
// text condition and indexes 1 to 4 are the new app, date, content type and extension conditions.
TEST(SmartListEditorModel, NewRowsStartWithTheirKindsDefaults)
{
    // The single application option supplies the identifier for the new app row. It is not the
    // file manager, so this also covers falling back to the first option.
    Model model(QStringLiteral("W"), ComposeType::all, {PredicateType::containText(QStringLiteral("a"))},
                {{QStringLiteral("org.velmo.Editor"), QStringLiteral("Editor"), std::nullopt}});
    for (int i = 0; i < 4; ++i)
        model.addRow();
    const FilterRule rule = model.buildFilterRule();
    // Stops the test here if a row is missing, since the lines below index up to 4.
    ASSERT_EQ(rule.predicateTypes.size(), 5);
    EXPECT_EQ(rule.predicateTypes[1], PredicateType::appBundleID(QStringLiteral("org.velmo.Editor")));
    EXPECT_EQ(rule.predicateTypes[2], kToday);
    EXPECT_EQ(rule.predicateTypes[3], PredicateType::uniformType(QStringLiteral("public.text")));
    EXPECT_EQ(rule.predicateTypes[4], PredicateType::fileExtension(QString("")));
}

// The stored rule uses every kind, both sorts of date, and values with outer blanks, a leading dot
// and capitals. All of it has to come back unchanged and in the same order; the rule's name is the
// one text that gets trimmed.
TEST(SmartListEditorModel, BuildsTheRuleItWasFilledWith)
{
    // The 250 ms are there on purpose: a conversion that rounds to whole seconds, in the row or in
    // the encoded form, would break the equality checks below.
    const QDateTime moment(QDate(2024, 3, 9), QTime(17, 45, 12, 250), Qt::UTC);
    const FilterRule stored{QStringLiteral("Mixed"), ComposeType::any,
                            {PredicateType::appBundleID(QStringLiteral(" org.gone ")),
                             PredicateType::creationDate(CreationDateType::staticDate(moment)),
                             PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::thisWeek)),
                             PredicateType::uniformType(QStringLiteral("public.rtf")),
                             PredicateType::containText(QStringLiteral("two words ")),
                             PredicateType::fileExtension(QStringLiteral(" .PDF"))}};
    Model model(stored.ruleName, stored.composeType, stored.predicateTypes, {});
    // The reference stays valid because the model goes on holding the row, whether or not rows()
    // returns a copy of the list.
    const auto& staticRow = *model.rows()[1];
    EXPECT_TRUE(staticRow.dateSelection().isStatic());
    EXPECT_EQ(staticRow.staticDate(), moment);
    EXPECT_EQ(model.rows()[2]->dateSelection(), SmartListPredicateRow::DateSelection::dynamic(DynamicDateType::thisWeek));
    // Full equality works here because the name "Mixed" has no blanks around it that building the
    // rule would trim away.
    EXPECT_EQ(model.buildFilterRule(), stored);
    // The stored form reads back to the same moment.
    EXPECT_EQ(FilterRule::decode(model.buildFilterRule().encode()), stored);
    // Trimming happens on the way out: "  Work \n" becomes "Work" in the built rule, line break
    // included.
    model.setRuleName(QStringLiteral("  Work \n"));
    EXPECT_EQ(model.buildFilterRule().ruleName, QStringLiteral("Work"));
}

// A row holds a separate value for each kind, and setKind() merely selects which one its predicate
// is made from. Switching to another kind and back therefore loses nothing that was entered.
TEST(SmartListEditorModel, ARowKeepsTheValueOfEveryKind)
{
    // The two clock readings enclose the construction, so the row's prefilled static date must lie
    // between them. The comparisons further down include the ends, as all three readings can fall
    // in the same millisecond.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    Model model(QStringLiteral("W"), ComposeType::all, {PredicateType::containText(QStringLiteral("invoice 2024"))}, {});
    const QDateTime after = QDateTime::currentDateTimeUtc();
    SmartListPredicateRow& row = *model.rows()[0];
    row.setKind(Kind::fileExtension);
    row.setFileExtension(QStringLiteral(".Pdf"));
    // The dot and the capital stay as typed; neither the row nor the rule normalises an extension.
    EXPECT_EQ(model.buildFilterRule().predicateTypes[0], PredicateType::fileExtension(QStringLiteral(".Pdf")));
    row.setKind(Kind::containText);
    EXPECT_EQ(model.buildFilterRule().predicateTypes[0], PredicateType::containText(QStringLiteral("invoice 2024")));
    // A row loaded with another kind picks the static day from the filling.
    row.setKind(Kind::creationDate);
    EXPECT_EQ(row.dateSelection(), SmartListPredicateRow::DateSelection::dynamic(DynamicDateType::today));
    // The selection says only that a fixed date is used. The moment itself is kept apart, in
    // staticDate(), and was set when the row was created.
    row.setDateSelection(SmartListPredicateRow::DateSelection::staticDate());
    EXPECT_GE(row.staticDate(), before);
    EXPECT_LE(row.staticDate(), after);
    row.setKind(Kind::uniformType);
    EXPECT_EQ(model.buildFilterRule().predicateTypes[0], PredicateType::uniformType(QStringLiteral("public.text")));
}

// The steps run in order on one model and the spies add up, so each expected list is the total so
// far. A flag signal is due only when the flag's value flips, not whenever it is worked out again.
TEST(SmartListEditorModel, OneSignalPerChangeAndNoneForAnEqualValue)
{
    Model model(QString(), ComposeType::all, {}, {});
    // The spies are attached after construction, so the filling itself is not counted. At this
    // point the model has an empty name and one date row, hence it can add but neither save nor
    // remove.
    QSignalSpy name(&model, &Model::ruleNameChanged);
    QSignalSpy compose(&model, &Model::composeTypeChanged);
    QSignalSpy rows(&model, &Model::rowsChanged);
    QSignalSpy canSave(&model, &Model::canSaveChanged);
    QSignalSpy canAdd(&model, &Model::canAddRowChanged);
    QSignalSpy canRemove(&model, &Model::canRemoveRowChanged);
    // Reads the spies anew at each call, in the same order as the expected lists below.
    const auto counts = [&] {
        return QList<qsizetype>{name.size(), compose.size(), rows.size(), canSave.size(), canAdd.size(), canRemove.size()};
    };
    const struct {
        const char* what;
        std::function<void()> edit;
        QList<qsizetype> counts; // name, compose, rows, canSave, canAdd, canRemove
    } steps[] = {
        {"a blank name", [&] { model.setRuleName(QStringLiteral(" ")); }, {1, 0, 0, 0, 0, 0}},
        {"the same name", [&] { model.setRuleName(QStringLiteral(" ")); }, {1, 0, 0, 0, 0, 0}},
        {"a name", [&] { model.setRuleName(QStringLiteral("W")); }, {2, 0, 0, 1, 0, 0}},
        {"another name", [&] { model.setRuleName(QStringLiteral("Work")); }, {3, 0, 0, 1, 0, 0}},
        {"the same compose type", [&] { model.setComposeType(ComposeType::all); }, {3, 0, 0, 1, 0, 0}},
        {"an added row", [&] { model.addRow(); }, {3, 0, 1, 1, 0, 1}},
        {"the same rows", [&] { model.setRows(model.rows()); }, {3, 0, 1, 1, 0, 1}},
        {"three more rows", [&] { model.addRow(); model.addRow(); model.addRow(); }, {3, 0, 4, 1, 1, 1}},
        {"an add not allowed", [&] { model.addRow(); }, {3, 0, 4, 1, 1, 1}},
        {"any", [&] { model.setComposeType(ComposeType::any); }, {3, 1, 4, 1, 2, 1}},
        {"a removed row", [&] { model.removeRow(model.rows()[0]->id()); }, {3, 1, 5, 1, 2, 1}},
        {"rows equal in value, not the same", [&] {
             // The copies carry the same ids and predicates but are new objects, and that still
             // counts as a change of rows. Passing back the very same pointers, as in the earlier
             // step, does not.
             SmartListEditorViewModel::Rows copies;
             for (const auto& row : model.rows())
                 copies << std::make_shared<SmartListPredicateRow>(row->id(), row->predicate(), QString(), QDateTime());
             model.setRows(copies);
         }, {3, 1, 6, 1, 2, 1}},
    };
    for (const auto& step : steps) {
        step.edit();
        EXPECT_EQ(counts(), step.counts) << step.what;
    }

    // The date row was removed in a step above, so the first row is now an app row, and it is one
    // of the copies. Setting containText is thus a real change of kind.
    SmartListPredicateRow& row = *model.rows()[0];
    QSignalSpy kind(&row, &SmartListPredicateRow::kindChanged);
    QSignalSpy keywords(&row, &SmartListPredicateRow::keywordsChanged);
    QSignalSpy date(&row, &SmartListPredicateRow::dateSelectionChanged);
    row.setKind(row.kind());
    row.setKind(Kind::containText);
    row.setKeywords(QStringLiteral("a"));
    row.setKeywords(QStringLiteral("a"));
    // The date selection signals its change even though the row's kind is containText at this
    // time.
    row.setDateSelection(SmartListPredicateRow::DateSelection::dynamic(DynamicDateType::thisYear));
    row.setDateSelection(SmartListPredicateRow::DateSelection::dynamic(DynamicDateType::thisYear));
    EXPECT_EQ(kind.size(), 1);
    EXPECT_EQ(keywords.size(), 1);
    EXPECT_EQ(date.size(), 1);
    // Row edits leave the model's flags alone.
    EXPECT_EQ(counts(), steps[std::size(steps) - 1].counts);
}

// For a fixed date the period has no meaning, so two static selections are equal whatever period
// they hold. Their hashes must agree too, as QHash and QSet rely on equal keys having equal
// hashes.
TEST(SmartListEditorModel, DateSelectionsCompareByCaseAndPeriod)
{
    using Selection = SmartListPredicateRow::DateSelection;
    EXPECT_EQ(Selection::staticDate(), (Selection{Selection::Case::staticDate, DynamicDateType::thisMonth}));
    EXPECT_EQ(qHash(Selection::staticDate()), qHash(Selection{Selection::Case::staticDate, DynamicDateType::thisMonth}));
    EXPECT_NE(Selection::dynamic(DynamicDateType::today), Selection::staticDate());
    EXPECT_NE(Selection::dynamic(DynamicDateType::today), Selection::dynamic(DynamicDateType::yesterday));
}

TEST(SmartListEditorModel, PreferredApplicationForNewConditions)
{
    const auto option = [](const QString& id) { return SmartListAppOption{id, id, std::nullopt}; };
    const struct {
        const char* what;
        QList<SmartListAppOption> options;
        QString expected;
    } cases[] = {
        {"no options", {}, kFileManager},
        {"the file manager in other case", {option("org.a"), option(kFileManager.toUpper())}, kFileManager.toUpper()},
        {"the file manager", {option("org.a"), option(kFileManager)}, kFileManager},
        {"no file manager", {option("org.b"), option("org.a")}, QStringLiteral("org.b")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Model::preferredAppBundleID(c.options), c.expected) << c.what;
        EXPECT_EQ(Model(QString(), ComposeType::all, {}, c.options).defaultAppBundleID(), c.expected) << c.what;
    }

    // A desktop that names no file manager: no application is chosen, never
    // another platform's identifier.
    const QString associations = configHome() + QStringLiteral("/mimeapps.list");
    // Both sources have to go: the list no longer names a default, and the rename below hides the
    // file manager's desktop entry.
    writeFile(associations, "[Default Applications]\n");
    const QString entry = dataDir() + QStringLiteral("/applications/") + kFileManager + QStringLiteral(".desktop");
    // The checks between the two renames use EXPECT, so a failing one does not leave the test
    // before the entry is moved back.
    ASSERT_TRUE(QFile::rename(entry, entry + QStringLiteral(".away")));
    EXPECT_EQ(SmartListAppOption::defaultApplicationBundleID(), QString());
    EXPECT_EQ(Model::preferredAppBundleID({}), QString());
    EXPECT_EQ(Model::preferredAppBundleID({option("org.b")}), QStringLiteral("org.b"));
    EXPECT_FALSE(SmartListAppOption::isAllowedLocation(QString(), configDir() + QStringLiteral("/autostart/x.desktop")));
    ASSERT_TRUE(QFile::rename(entry + QStringLiteral(".away"), entry));
    // Runs after the entry is back in place, and the last check confirms that the file manager is
    // found again, so later tests start from the usual desktop.
    useTestDesktop();
    EXPECT_EQ(SmartListAppOption::defaultApplicationBundleID(), kFileManager);
}

class InitialRule : public StoreFixture {};

// The list's trimmed name wins over the name inside its rule; a blank or unset one falls back to
// the rule's. Data that is missing or does not decode gives the default rule, still under the
// list's name.
TEST_F(InitialRule, TheListsRuleUnderItsTrimmedName)
{
    const FilterRule stored{QStringLiteral("Stored"), ComposeType::any, {text("x")}};
    struct Case {
        const char* what;
        std::optional<QString> name;        // none: unset
        std::optional<QByteArray> ruleData; // none: unset
        QString expectedName;
        bool expectsStoredRule;
    };
    // One bad date is enough to reject a whole rule: with 1e300 as its static date the default
    // conditions are expected, not the rule without that condition.
    const Case cases[] = {
        {"a rule and a name", QStringLiteral("  Work \n"), stored.encode(), QStringLiteral("Work"), true},
        {"a blank name", QStringLiteral(" \t"), stored.encode(), QStringLiteral("Stored"), true},
        {"no name", std::nullopt, stored.encode(), QStringLiteral("Stored"), true},
        {"an undecodable rule", QStringLiteral(" Trip "), QByteArray(R"({"ruleName":"x","composeType":7})"),
         QStringLiteral("Trip"), false},
        {"a date out of range", QStringLiteral("Far"),
         QByteArray(R"({"ruleName":"x","composeType":0,"predicateTypes":[{"creationDate":{"staticDate":1e300}}]})"),
         QStringLiteral("Far"), false},
        {"no rule", QStringLiteral("Empty"), std::nullopt, QStringLiteral("Empty"), false},
        {"nothing", std::nullopt, std::nullopt, QString(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = context->insertNewObject(PasteList::entityName);
        list->setValue(QStringLiteral("listType"), qint16(1));
        // Attributes without a value are not set at all, which keeps "no name" distinct from the
        // blank name in another case.
        if (c.name)
            list->setValue(QStringLiteral("name"), *c.name);
        if (c.ruleData)
            list->setValue(QStringLiteral("filterRuleData"), *c.ruleData);
        FilterRule expected = c.expectsStoredRule ? stored : FilterRule::defaultRule();
        expected.ruleName = c.expectedName;
        EXPECT_EQ(Model::initialFilterRule(list.get()), expected);
    }
    // Without a list the default rule comes back untouched, its own name included.
    EXPECT_EQ(Model::initialFilterRule(nullptr), FilterRule::defaultRule());
}

} // namespace

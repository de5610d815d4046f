/*
 * Turns lists, search words and filter rules into predicates, runs them on a small store and
 * compares the texts of the items found. The fixture fills the store with three lists and eleven
 * items before each of its tests; a rule is first stored on the smart list and then read back from
 * it when the predicate is built. The date tests pass their own current time and time zone, so
 * results do not depend on when or where they run. The last test calls the calendar helpers
 * directly and needs no store.
 */
#include "VelmoKit/Model/ItemsPredicate.h"

#include "ModelTestSupport.h"
#include "VelmoKit/Model/PasteListModel.h"

using namespace platform;

namespace {

// A zone with summer time, needed for days of 23 and 25 hours. It comes from the time zone data of
// the machine; without an entry of this name the zone would be invalid.
const QTimeZone kBerlin("Europe/Berlin");

// Takes wall-clock time in Berlin, so the same hour is a different UTC moment in winter and in
// summer.
QDateTime berlin(int y, int mo, int d, int h, int mi = 0) { return QDateTime(QDate(y, mo, d), QTime(h, mi), kBerlin); }

// The expected results name every match in the store, so an item added in SetUp can change the
// outcome of several tests.
class ItemsPredicateTest : public StoreFixture {
protected:
    // Two normal lists and a smart one. There is no All list here; the test that needs one makes
    // it.
    ObjectPtr userList, otherList, smart;

    // An item can be hidden from All and still belong to a list, hence the separate `inList` and
    // `removed`. By default it is in no list and visible in All.
    ObjectPtr add(const QString& text, const QString& app = QStringLiteral("org.example.App"),
                  const QString& type = QStringLiteral("public.utf8-plain-text"), ObjectPtr inList = nullptr,
                  bool removed = false)
    {
        auto o = item(text);
        o->setValue("appBundleID", app);
        o->setValue("baseUniformType", type);
        o->setToOne("list", inList);
        o->setValue("removedFromAll", removed);
        return o;
    }

    // Several items are near misses. One text holds both "word" and "WÖRD" to separate case from
    // accents, "notes.pdf.txt" has its pdf in the middle, and "mentions report.pdf" ends in .pdf
    // but is not a file URL. The image keeps a plain text base type and has public.png as its
    // secondary type, so a type condition must look at both.
    void SetUp() override
    {
        StoreFixture::SetUp();
        userList = list(0, "Work");
        otherList = list(0, "Other");
        smart = list(1, "Smart");
        add("plain");
        add("Finder Word", "com.apple.finder");
        add("finder other", "com.apple.finder");
        add("word WÖRD", "org.example.App");
        add("in list", "org.example.App", "public.utf8-plain-text", userList);
        add("in list removed word", "org.example.App", "public.utf8-plain-text", userList, true);
        add("other list", "org.example.App", "public.utf8-plain-text", otherList);
        add("/home/me/Report.PDF", "org.example.Files", "public.file-url");
        add("/home/me/notes.pdf.txt", "org.example.Files", "public.file-url");
        add("mentions report.pdf", "org.example.App", "public.utf8-plain-text");
        auto png = add("image");
        png->setValue("secondaryUniformType", "public.png");
    }

    // Stores the rule on the list in encoded form and also renames the list after it. Nothing is
    // saved; itemsPredicate reads the rule from this same object.
    void setRule(const FilterRule& rule) { pastelist::updateFilterRule(*smart, rule); }
};

TEST_F(ItemsPredicateTest, ListsAndSearch)
{
    // Ten of the eleven items: all except the one removed from All.
    const QStringList allButRemoved{"/home/me/Report.PDF", "/home/me/notes.pdf.txt", "Finder Word", "finder other",
                                    "image", "in list", "mentions report.pdf", "other list", "plain", "word WÖRD"};
    EXPECT_EQ(matching(itemsPredicate(nullptr, PasteItemSearchQuery())), allButRemoved);
    // Compares the structure, not just the matches: even a single condition is wrapped in an AND.
    EXPECT_EQ(itemsPredicate(nullptr, PasteItemSearchQuery()), Predicate::andPredicate({Predicate::parse("removedFromAll = false")}));
    auto all = list(-1, "All");
    EXPECT_EQ(matching(itemsPredicate(all, PasteItemSearchQuery())), allButRemoved);
    EXPECT_EQ(matching(itemsPredicate(all, PasteItemSearchQuery("word"))),
              QStringList({"Finder Word", "in list removed word", "word WÖRD"}))
        << "a search in the All list also finds removed items";
    // A normal list goes by membership and shows the removed item too, with or without a search.
    EXPECT_EQ(matching(itemsPredicate(userList, PasteItemSearchQuery())), QStringList({"in list", "in list removed word"}));
    EXPECT_EQ(matching(itemsPredicate(userList, PasteItemSearchQuery("WORD"))), QStringList({"in list removed word"}));
    EXPECT_EQ(matching(pastelist::membershipPredicate(userList)), QStringList({"in list", "in list removed word"}));
    EXPECT_EQ(pastelist::membershipPredicate(nullptr), Predicate::truePredicate());
    EXPECT_EQ(pastelist::membershipPredicate(all), Predicate::truePredicate());
    // The rule is set first so that a membership predicate wrongly built from it would differ from
    // the true predicate.
    setRule({"R", ComposeType::all, {PredicateType::appBundleID("com.apple.finder")}});
    EXPECT_EQ(pastelist::membershipPredicate(smart), Predicate::truePredicate()) << "not the smart list's rule";
}

TEST_F(ItemsPredicateTest, SmartLists)
{
    const auto finder = PredicateType::appBundleID("com.apple.finder");
    const auto word = PredicateType::containText("word");
    // In "with search" the rule and the search must both hold: "other list" contains "other" but
    // fails the rule, which leaves "finder other". An extension that is empty after cleaning
    // matches nothing, so it empties an "all" rule and adds nothing to an "any" rule. The "%" must
    // be taken literally; as a wildcard it would match every text. Smart lists do not leave out
    // removed items.
    const struct {
        const char* name;
        std::optional<FilterRule> rule;
        const char* search;
        QStringList texts;
    } cases[] = {
        {"all: app and text", FilterRule{"R", ComposeType::all, {finder, word}}, "", {"Finder Word"}},
        {"any: app or text", FilterRule{"R", ComposeType::any, {finder, word}}, "",
         {"Finder Word", "finder other", "in list removed word", "word WÖRD"}},
        {"accents must match", FilterRule{"R", ComposeType::all, {PredicateType::containText("wörd")}}, "", {"word WÖRD"}},
        {"with search", FilterRule{"R", ComposeType::any, {finder, word}}, "other", {"finder other"}},
        {"type base or secondary", FilterRule{"R", ComposeType::all, {PredicateType::uniformType("public.png")}}, "",
         {"image"}},
        {"file extension", FilterRule{"R", ComposeType::all, {PredicateType::fileExtension(" *.PDF")}}, "",
         {"/home/me/Report.PDF"}},
        {"empty extension under all", FilterRule{"R", ComposeType::all, {PredicateType::fileExtension("..*"), finder}}, "",
         {}},
        {"empty extension under any", FilterRule{"R", ComposeType::any, {PredicateType::fileExtension(" "), finder}}, "",
         {"Finder Word", "finder other"}},
        {"value with wildcards", FilterRule{"R", ComposeType::all, {PredicateType::containText("%")}}, "", {}},
        {"no rule: everything", std::nullopt, "",
         {"/home/me/Report.PDF", "/home/me/notes.pdf.txt", "Finder Word", "finder other", "image", "in list",
          "in list removed word", "mentions report.pdf", "other list", "plain", "word WÖRD"}},
    };
    for (const auto& c : cases) {
        // The smart list is shared by the cases, so each must overwrite the rule of the one
        // before. A case without a rule writes data that does not decode, and the list then shows
        // everything.
        if (c.rule)
            setRule(*c.rule);
        else
            smart->setValue("filterRuleData", QByteArray("{broken"));
        EXPECT_EQ(matching(itemsPredicate(smart, PasteItemSearchQuery(c.search))), c.texts) << c.name;
    }
    // With no conditions, "any" is an OR of nothing and matches no item, while "all" matches all
    // eleven.
    EXPECT_EQ(filterRulePredicate(ComposeType::any, {}), Predicate::orPredicate({}));
    EXPECT_EQ(matching(filterRulePredicate(ComposeType::any, {})), QStringList());
    EXPECT_EQ(matching(filterRulePredicate(ComposeType::all, {})).size(), 11);
}

// Dates in Europe/Berlin: 31 March 2024 has 23 hours, 27 October 2024 has 25.
TEST_F(ItemsPredicateTest, CalendarRangesWithAFixedClock)
{
    // Days must be counted by the calendar, not as 24 hours. On 1 April, 24 hours before midnight
    // is 30 March 23:00, which would wrongly take in the 23:30 stamp; on 28 October it is 27
    // October 01:00 summer time, which would miss the 00:30 stamp. For yesterday and a given day
    // the end is inclusive: midnight of the next day matches, 00:01 does not. Today is not cut off
    // at the current time, and weeks begin on Monday.
    const struct {
        const char* name;
        CreationDateType date;
        QDateTime now;
        // Creation times, each with whether the range must contain it.
        QList<std::pair<QDateTime, bool>> stamps;
    } cases[] = {
        {"today", CreationDateType::dynamicDate(DynamicDateType::today), berlin(2024, 3, 31, 12),
         {{berlin(2024, 3, 30, 23, 59), false}, {berlin(2024, 3, 31, 0), true}, {berlin(2024, 3, 31, 23, 59), true}}},
        {"yesterday after a 23-hour day", CreationDateType::dynamicDate(DynamicDateType::yesterday), berlin(2024, 4, 1, 10),
         {{berlin(2024, 3, 30, 23, 30), false},
          {berlin(2024, 3, 31, 0), true},
          {berlin(2024, 3, 31, 23, 59), true},
          {berlin(2024, 4, 1, 0), true},
          {berlin(2024, 4, 1, 0, 1), false}}},
        {"yesterday after a 25-hour day", CreationDateType::dynamicDate(DynamicDateType::yesterday), berlin(2024, 10, 28, 10),
         {{berlin(2024, 10, 26, 23, 59), false}, {berlin(2024, 10, 27, 0, 30), true}, {berlin(2024, 10, 28, 0), true}}},
        {"this week on a Sunday", CreationDateType::dynamicDate(DynamicDateType::thisWeek), berlin(2024, 4, 7, 12),
         {{berlin(2024, 3, 31, 23, 59), false}, {berlin(2024, 4, 1, 0), true}, {berlin(2024, 4, 6, 9), true}}},
        {"this week on a Monday", CreationDateType::dynamicDate(DynamicDateType::thisWeek), berlin(2024, 4, 1, 0, 30),
         {{berlin(2024, 3, 31, 23, 59), false}, {berlin(2024, 4, 1, 0), true}}},
        {"this month", CreationDateType::dynamicDate(DynamicDateType::thisMonth), berlin(2024, 4, 7, 12),
         {{berlin(2024, 3, 31, 23, 59), false}, {berlin(2024, 4, 1, 0), true}}},
        {"this year", CreationDateType::dynamicDate(DynamicDateType::thisYear), berlin(2024, 4, 7, 12),
         {{berlin(2023, 12, 31, 23, 59), false}, {berlin(2024, 1, 1, 0), true}}},
        {"a given 23-hour day", CreationDateType::staticDate(berlin(2024, 3, 31, 12)), berlin(2025, 1, 1, 0),
         {{berlin(2024, 3, 30, 23, 59), false},
          {berlin(2024, 3, 31, 0), true},
          {berlin(2024, 3, 31, 23, 30), true},
          {berlin(2024, 4, 1, 0), true},
          {berlin(2024, 4, 1, 0, 1), false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QList<ObjectPtr> made;
        for (int i = 0; i < c.stamps.size(); ++i) {
            auto o = item(QStringLiteral("stamp %1").arg(i));
            o->setValue("timestamp", c.stamps[i].first.toUTC());
            made << o;
        }
        const auto predicate = creationDatePredicate(c.date, {c.now, kBerlin});
        // Stops here when there is no predicate, since it is dereferenced below.
        ASSERT_TRUE(predicate);
        // Every case goes through the smart-list path too.
        setRule({"D", ComposeType::all, {PredicateType::creationDate(c.date)}});
        // The search word keeps out the items from SetUp, whose creation times this test does not
        // control.
        const QStringList viaList = matching(itemsPredicate(smart, PasteItemSearchQuery("stamp"), {c.now, kBerlin}));
        QStringList expected;
        for (int i = 0; i < c.stamps.size(); ++i) {
            if (c.stamps[i].second)
                expected << QStringLiteral("stamp %1").arg(i);
        }
        // Checks the date predicate without any list; the text condition again limits it to the
        // items made for this case.
        EXPECT_EQ(matching(Predicate::andPredicate({*predicate, Predicate::parse("text BEGINSWITH 'stamp'")})), expected);
        EXPECT_EQ(viaList, expected);
        // Each case reuses the texts "stamp 0", "stamp 1" and so on, so items left behind would be
        // counted in the next one.
        for (const auto& o : made)
            context->deleteObject(o);
        context->save();
    }
}

TEST(CalendarHelpersTest, StartsOfPeriods)
{
    // 7 April 2024 is a Sunday, the last day of its ISO week, so even at 23:59 the week began on
    // Monday 1 April.
    EXPECT_EQ(calendardate::startOfISOWeek(berlin(2024, 4, 7, 23, 59), kBerlin), berlin(2024, 4, 1, 0));
    EXPECT_EQ(calendardate::startOfISOWeek(berlin(2024, 1, 1, 5), kBerlin), berlin(2024, 1, 1, 0));
    EXPECT_EQ(calendardate::startOfISOWeek(berlin(2021, 1, 3, 5), kBerlin), berlin(2020, 12, 28, 0))
        << "the ISO week can begin in the year before";
    // The 31st is already in summer time at 23:00 and the 1st is in winter time, so the result
    // must be local midnight and not a whole number of 24-hour days earlier.
    EXPECT_EQ(calendardate::startOfMonth(berlin(2024, 3, 31, 23), kBerlin), berlin(2024, 3, 1, 0));
    EXPECT_EQ(calendardate::startOfYear(berlin(2024, 7, 1, 0), kBerlin), berlin(2024, 1, 1, 0));
    // The UTC moment is read in the calendar's zone: 23:30 UTC on 31 Dec is already January in Berlin.
    EXPECT_EQ(calendardate::startOfYear(QDateTime(QDate(2023, 12, 31), QTime(23, 30), Qt::UTC), kBerlin),
              berlin(2024, 1, 1, 0));
    // A zone whose clocks skipped midnight (Santiago, 8 September 2019): the day starts at 01:00.
    const QTimeZone santiago("America/Santiago");
    // Midnight did not exist on that day, so a start built from 00:00 could be invalid or fall on
    // 7 September. The checks below rule out both but do not compare the hour.
    const QDateTime start = calendardate::startOfDay(QDateTime(QDate(2019, 9, 8), QTime(12, 0), santiago), santiago);
    EXPECT_TRUE(start.isValid());
    EXPECT_EQ(start.toTimeZone(santiago).date(), QDate(2019, 9, 8));
}

} // namespace

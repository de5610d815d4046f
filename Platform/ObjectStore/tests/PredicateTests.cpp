/*
 * Checks that predicates select the same objects whether they are compiled to SQL or evaluated in
 * memory, and that bad formats, keys and values raise errors. A fixture fills a store with 40
 * saved items whose fields mix nil, accented text, boundary dates and shared relations, and a
 * helper runs one predicate both ways and compares the resulting ID sets. The other tests cover
 * the format parser, sorting and paging over unsaved edits, the folded search column and the query
 * plans SQLite picks. Some of them go round the object layer and open the store file with sqlite3
 * directly, so they depend on the changes having been saved first.
 */
#include "TestModel.h"

#include "Platform/Core/Text.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"

#include <QDateTime>
#include <QFile>
#include <QSet>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <limits>

using namespace platform;
using Op = Predicate::Operator;

namespace {

// A set drops order, which suits comparing two fetches that were given no sort descriptors.
QSet<ObjectID> toSet(const QList<ObjectID>& ids) { return QSet<ObjectID>(ids.begin(), ids.end()); }

// Items with awkward values: nil fields, case and accents, dates, shared lists and apps.
class PredicateFixture : public ::testing::Test {
protected:
    // Builds the data anew for each test and saves it before the test body runs. Tests may count
    // on exactly 40 PasteItem rows; changing the loop bound breaks the literal counts 40 and 41
    // further down.
    void SetUp() override
    {
        container = testmodel::makeContainer();
        auto ctx = container->viewContext();
        // UTC keeps the dates the same whatever time zone the machine running the tests uses.
        const QDateTime base(QDate(2024, 3, 1), QTime(12, 0), Qt::UTC);
        auto list = ctx->insertNewObject("PasteList");
        list->setValue("name", "Work");
        auto other = ctx->insertNewObject("PasteList");
        other->setValue("name", "Home");
        auto app = ctx->insertNewObject("Application");
        app->setValue("bundleID", "org.kde.kate");
        auto app2 = ctx->insertNewObject("Application");  // no bundle ID
        const QStringList texts{"Café au lait", "CAFE", "cafe", "naïve text", "", "Straße", "strasse", "hello world",
                                "Hello", "zebra", "émile", "\U0001F600 smile", "\uFFFD"};
        // The fields use different moduli, so nil and non-nil values meet in many combinations.
        // Text is left nil where i % 7 is 3, that is for 3, 10, 17, 24, 31 and 38. That is
        // distinct from the empty string in the list, which item 4 gets.
        for (int i = 0; i < 40; ++i) {
            auto item = ctx->insertNewObject("PasteItem");
            if (i % 7 != 3)
                item->setValue("text", texts[i % texts.size()]);
            if (i % 5 == 0)
                item->setValue("title", QStringLiteral("Title %1").arg(i));
            // True for multiples of 3, which makes 14 of the 40 items.
            item->setValue("removedFromAll", i % 3 == 0);
            item->setValue("copyCount", qint64(i % 6));
            // Minutes run from 0 to 10 in scattered order: for i = 4, 148 % 11 is 5, giving 12:05,
            // exactly the bound that SqlAndMemoryAgree compares with, so >= and < are tested on
            // equality too. Items with i % 4 of 1 have no date.
            if (i % 4 != 1)
                item->setValue("timestamp", base.addSecs(i * 37 % 11 * 60));
            // Gives 0, 0.5, 1 or 1.5, all exact in binary, so score == 1 has true matches. The
            // five multiples of 9 stay nil, which tests how a negated comparison treats a missing
            // number.
            if (i % 9 != 0)
                item->setValue("score", double(i % 4) / 2.0);
            // Ten items share the first list, ten the second, and the twenty odd ones have none,
            // so key paths such as list.name also have to cope with a missing relation.
            if (i % 2 == 0)
                item->setToOne("list", i % 4 == 0 ? list : other);
            // Seven items get the application with a bundle ID and six the one without.
            // app.bundleID can thus be nil for two reasons: no application, or an application
            // whose field is nil.
            if (i % 3 == 1)
                item->setToOne("app", i % 6 == 1 ? app : app2);
            items << item;
        }
        // The comparison helper reads through another context, so the objects have to be in the
        // store by now.
        ctx->save();
        // The locals have the same names as the members, so this-> is needed to reach the fields.
        this->list = list;
        this->app = app;
    }

    // The same predicate in SQL and in memory over the same objects.
    void expectSame(const Predicate& p)
    {
        // Uses a context of its own instead of the one that holds the fixture's objects. Callers
        // that add items save them before calling this.
        auto ctx = container->newBackgroundContext();
        ctx->performAndWait([&] {
            FetchRequest all("PasteItem");
            FetchRequest r("PasteItem");
            r.predicate = p;
            // One side lets the store apply the predicate; the other fetches all the items without
            // one and asks evaluate() about each. Neither side is checked against a fixed answer,
            // so this proves agreement, not that a given row ought to match.
            const QSet<ObjectID> sql = toSet(ctx->fetchObjectIDs(r));
            QSet<ObjectID> memory;
            for (const auto& o : ctx->fetch(all)) {
                if (p.evaluate(*o))
                    memory.insert(o->objectID());
            }
            EXPECT_EQ(sql, memory) << p.description().toStdString();
            // Counting is a separate request, so it is held to the same result as the fetch.
            EXPECT_EQ(ctx->count(r), sql.size()) << p.description().toStdString();
        });
    }

    // Members are destroyed in reverse order, so the object handles below go before the container.
    // Keep the container declared first.
    std::unique_ptr<PersistentContainer> container;
    QList<ObjectPtr> items;
    ObjectPtr list;
    ObjectPtr app;
};

} // namespace

TEST_F(PredicateFixture, SqlAndMemoryAgree)
{
    const QDateTime mid(QDate(2024, 3, 1), QTime(12, 5), Qt::UTC);
    // The last ID belongs to a PasteList, not a PasteItem, so SELF IN is also tried with an ID
    // from another entity.
    QList<ObjectID> some{items[0]->objectID(), items[5]->objectID(), items[7]->objectID(), list->objectID()};
    // A QVariantList meant for a single %@ is wrapped in a QVariant of its own; without that it
    // could be taken for the whole argument list. The NOT forms matter most here: in SQL a
    // comparison with NULL yields NULL, and NOT NULL is still NULL, so a plain translation would
    // drop nil rows that the in-memory side may keep.
    const std::vector<std::pair<QString, QVariantList>> formats{
        {"removedFromAll == false", {}},
        {"removedFromAll == NO AND text == nil", {}},
        {"text != nil", {}},
        {"text != %@", {"cafe"}},
        {"text == %@", {"cafe"}},
        {"text ==[c] %@", {"cafe"}},
        {"text ==[cd] %@", {"cafe"}},
        {"text !=[cd] %@", {"cafe"}},
        {"text CONTAINS %@", {"af"}},
        {"text CONTAINS[c] %@", {"CAF"}},
        {"text CONTAINS[cd] %@", {"cafe"}},
        {"text CONTAINS[cd] %@", {"STRASSE"}},
        {"text CONTAINS[cd] %@", {""}},
        {"text BEGINSWITH[cd] %@", {"e"}},
        {"text ENDSWITH[c] %@", {"LAIT"}},
        {"%K CONTAINS[cd] %@ OR %K CONTAINS[cd] %@", {"text", "hello", "title", "title 1"}},
        {"text < %@", {"cafe"}},
        {"text >= %@", {"\U0001F600"}},
        {"text > %@", {"\uFFFD"}},
        {"timestamp >= %@", {mid}},
        {"timestamp < %@ && removedFromAll == false", {mid}},
        {"%K >= %@ && %K <= %@", {"copyCount", 2, "copyCount", 4}},
        {"copyCount IN %@", {QVariant(QVariantList{1, 3, 5})}},
        {"copyCount IN {}", {}},
        {"text IN %@", {QStringList{"cafe", "zebra", "nothing"}}},
        {"NOT (text IN %@)", {QStringList{"cafe", "zebra", "nothing"}}},
        {"NOT (list IN %@)", {QVariant(QVariantList{QVariant::fromValue(list)})}},
        {"NOT (text < %@)", {"cafe"}},
        {"NOT (timestamp >= %@)", {mid}},
        {"score > 0.4", {}},
        {"score == 1", {}},
        {"score != 1", {}},
        {"NOT (score < 1)", {}},
        {"NOT (text BEGINSWITH %@)", {"c"}},
        {"list == nil", {}},
        {"list != nil", {}},
        {"list == %@", {QVariant::fromValue(list)}},
        {"list != %@", {QVariant::fromValue(list)}},
        {"list.name == %@", {"Home"}},
        {"app.bundleID = %@", {"org.kde.kate"}},
        {"app.bundleID == nil", {}},
        {"app.bundleID != %@", {"org.kde.kate"}},
        {"SELF IN %@", {QVariant::fromValue(some)}},
        {"%K == %@ AND NOT (SELF IN %@)", {"removedFromAll", false, QVariant::fromValue(some)}},
        {"TRUEPREDICATE", {}},
        {"FALSEPREDICATE OR copyCount == 0", {}},
        {"(copyCount == 1 OR copyCount == 2) AND NOT removedFromAll == YES", {}},
    };
    for (const auto& [format, args] : formats)
        expectSame(Predicate::parse(format, args));
    // Compounds with no parts are built directly. An empty AND matches everything and an empty OR
    // nothing, so the negated empty OR matches everything again.
    expectSame(Predicate::andPredicate({}));
    expectSame(Predicate::orPredicate({}));
    expectSame(Predicate::notPredicate(Predicate::orPredicate({})));
}

// Integers beyond 2^53 (where doubles skip numbers) compare exactly in SQL and
// in memory, against integers and doubles alike.
TEST_F(PredicateFixture, LargeIntegersCompareExactlyInSqlAndMemory)
{
    constexpr qint64 two53 = qint64(1) << 53;
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    constexpr qint64 smallest = std::numeric_limits<qint64>::min();
    auto ctx = container->viewContext();
    // Values sit on both sides of each limit. As a double, 2^53 + 1 rounds to 2^53, and the
    // largest qint64 rounds up to 2^63, so converting the integer before comparing would make
    // unequal numbers look equal. The score field stores these rounded values on purpose, giving
    // the double column the same edge cases.
    for (qint64 n : {two53 - 1, two53, two53 + 1, two53 + 2, largest - 1, largest, smallest, -two53 - 1}) {
        auto item = ctx->insertNewObject("PasteItem");
        item->setValue("copyCount", n);
        item->setValue("score", double(n));
    }
    ctx->save();
    const double two53d = 9007199254740992.0;
    // This is 2^63, one more than the largest qint64. Compared exactly, no copyCount reaches it,
    // whereas its negative equals the smallest qint64. Casting it to qint64 would overflow, so it
    // cannot simply be turned into an integer.
    const double two63d = 9223372036854775808.0;
    const std::vector<std::pair<QString, QVariantList>> formats{
        {"copyCount == %@", {two53 + 1}},
        {"copyCount == %@", {two53d}},
        {"copyCount != %@", {two53d}},
        {"copyCount > %@", {two53d}},
        {"copyCount <= %@", {two53d}},
        {"copyCount == %@", {two53d + 2}},
        {"copyCount < %@", {two63d}},
        {"copyCount >= %@", {two63d}},
        {"copyCount > %@", {-two63d}},
        {"copyCount == %@", {largest}},
        {"copyCount > %@", {double(two53 + 1) + 0.5}},
        {"copyCount IN %@", {QVariant(QVariantList{two53 + 1, largest})}},
        {"copyCount IN %@", {QVariant(QVariantList{two53d})}},
        {"score == %@", {two53 + 1}},
        {"score < %@", {two53 + 1}},
        {"score >= %@", {largest}},
        {"score == %@", {smallest}},
    };
    for (const auto& [format, args] : formats)
        expectSame(Predicate::parse(format, args));
}

// NaN is no value SQLite keeps (it becomes nil): refused in predicates and on save.
TEST_F(PredicateFixture, NaNIsRefusedInPredicatesAndOnSave)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(Predicate::parse("score == %@", {nan}), Error);
    EXPECT_THROW(Predicate::parse("score IN %@", {QVariant(QVariantList{1.0, nan})}), Error);
    // Building a comparison directly is refused as well, so the check does not rest on the parser
    // alone.
    EXPECT_THROW(Predicate::comparison("score", Op::Less, nan), Error);

    auto ctx = container->viewContext();
    auto item = ctx->insertNewObject("PasteItem");
    item->setValue("score", nan);
    // Setting the value is accepted; it is the save that must throw. ADD_FAILURE records a missing
    // exception without ending the test, and the error has to name the offending key.
    try {
        ctx->save();
        ADD_FAILURE() << "NaN saved";
    } catch (const Error& e) {
        EXPECT_EQ(e.code(), ObjectStoreError::ObjectValidation);
        EXPECT_EQ(e.userInfoValue(Error::ValidationKeyKey).toString(), QStringLiteral("score"));
    }
    // After the failed save the item is still in the context, so correcting the value and saving
    // again stores it: 40 + 1 = 41.
    item->setValue("score", 1.5);
    ctx->save();
    EXPECT_EQ(ctx->count(FetchRequest("PasteItem")), 41);
}

TEST_F(PredicateFixture, EmptyCompoundsAndSortsAgree)
{
    auto ctx = container->viewContext();
    FetchRequest r("PasteItem");
    r.predicate = Predicate::orPredicate({});
    EXPECT_EQ(ctx->count(r), 0);
    r.predicate = Predicate::andPredicate({});
    EXPECT_EQ(ctx->count(r), 40);

    // Sorting by several keys with the key as tie-break, in SQL and with pending changes.
    r.sortDescriptors = {{"removedFromAll", true}, {"timestamp", false}, {"text", true}};
    // Taken while nothing is pending, this order is the reference for the fetches below.
    const QList<ObjectID> stored = ctx->fetchObjectIDs(r);
    items[3]->setValue("text", "aaa");       // changes nothing used for sorting
    // committedValues returns the last saved text, which is nil for item 3 because 3 % 7 is 3. The
    // edit is thereby undone and the item keeps its place in the order.
    items[3]->setValue("text", items[3]->committedValues({"text"}).value("text"));
    // The title is neither a sort key nor part of the predicate, so the result must stay the same
    // although the context now has unsaved changes to take into account.
    items[4]->setValue("title", "changed");  // pending, same sort values
    EXPECT_TRUE(ctx->hasChanges());
    EXPECT_EQ(ctx->fetchObjectIDs(r), stored);
    for (int limit : {1, 5, 13}) {
        // Pages must be slices of the full order. Offset 39 with limit 5 leaves a single ID, since
        // mid() stops at the end of the list.
        for (int offset : {0, 3, 39}) {
            FetchRequest w = r;
            w.fetchLimit = limit;
            w.fetchOffset = offset;
            EXPECT_EQ(ctx->fetchObjectIDs(w), stored.mid(offset, limit)) << limit << " " << offset;
        }
    }
}

TEST(PredicateFormat, ReadsTheQuotedForms)
{
    // A function pointer carries no default arguments, so the options have to be written out in
    // each call, as 0 where there are none.
    const auto id = Predicate::comparison;
    const std::vector<std::pair<Predicate, Predicate>> cases{
        {Predicate::parse("removedFromAll == false"), id("removedFromAll", Op::Equal, false, 0)},
        {Predicate::parse("list = %@", {QVariant()}), id("list", Op::Equal, QVariant(), 0)},
        {Predicate::parse("text CONTAINS[cd] %@", {"x"}), id("text", Op::Contains, "x", Predicate::CaseInsensitive | Predicate::DiacriticInsensitive)},
        {Predicate::parse("%K == NO AND %K == nil", {"synced", "recordID"}),
         Predicate::andPredicate({id("synced", Op::Equal, false, 0), id("recordID", Op::Equal, QVariant(), 0)})},
        {Predicate::parse("updateDate < %@ && removedFromAll == false", {QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC)}),
         Predicate::andPredicate({id("updateDate", Op::Less, QDateTime(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC), 0),
                                  id("removedFromAll", Op::Equal, false, 0)})},
        {Predicate::parse("NOT (SELF IN %@)", {QVariant::fromValue(QList<ObjectID>())}),
         Predicate::notPredicate(Predicate::selfIn({}))},
        {Predicate::parse("enabled == true || listType != -1"),
         Predicate::orPredicate({id("enabled", Op::Equal, true, 0), id("listType", Op::NotEqual, -1, 0)})},
        {Predicate::parse("name BEGINSWITH 'a\\'b'"), id("name", Op::BeginsWith, "a'b", 0)},
        {Predicate::parse("x ENDSWITH[c] \"q\""), id("x", Op::EndsWith, "q", Predicate::CaseInsensitive)},
        {Predicate::parse("n <= 2.5"), id("n", Op::LessOrEqual, 2.5, 0)},
        {Predicate::parse("TRUEPREDICATE"), Predicate()},
    };
    for (const auto& [parsed, built] : cases)
        EXPECT_EQ(parsed, built) << parsed.description().toStdString() << " vs " << built.description().toStdString();

    EXPECT_NE(Predicate::parse("a == 1"), Predicate::parse("a == 2"));
    EXPECT_NE(Predicate::parse("a == 1"), Predicate::parse("a != 1"));
    // Options take part in equality, so the same key, operator and value with [c] is a different
    // predicate.
    EXPECT_NE(Predicate::parse("a ==[c] 'x'"), Predicate::parse("a == 'x'"));
    EXPECT_EQ((SortDescriptor{"timestamp", false}), (SortDescriptor{"timestamp", false}));
    EXPECT_NE((SortDescriptor{"timestamp", false}), (SortDescriptor{"timestamp", true}));

    // Covers empty input, missing operands, an unclosed bracket or quote, unknown operators and
    // options, trailing text, and a placeholder without an argument. The reverse, an argument
    // without a placeholder, is checked after the loop.
    for (const char* bad : {"", "a ==", "== 1", "a == 1 AND", "(a == 1", "a LIKE 1", "a == %@", "a == 1 b", "a ==[x] 'y'", "a == 'open"}) {
        EXPECT_THROW(Predicate::parse(bad), Error) << bad;
    }
    EXPECT_THROW(Predicate::parse("a == 1", {2}), Error);
}

TEST_F(PredicateFixture, KeysAndValuesAreCheckedAgainstTheModel)
{
    auto ctx = container->viewContext();
    // These are built outside any expectation of a throw, because comparison() does not know the
    // model. Unknown keys and mismatched types come to light when the fetch names an entity,
    // unlike NaN, which is refused at construction.
    const std::vector<Predicate> bad{
        Predicate::comparison("text; DROP TABLE ZPASTEITEM", Op::Equal, "x"),
        Predicate::comparison("nosuchkey", Op::Equal, "x"),
        Predicate::comparison("text", Op::Equal, 5),
        Predicate::comparison("copyCount", Op::Equal, "5"),
        Predicate::comparison("timestamp", Op::Less, "2024"),
        Predicate::comparison("list", Op::Equal, QVariant::fromValue(app)),
        Predicate::comparison("list.items", Op::Equal, QVariant()),
        Predicate::comparison("app.items.text", Op::Equal, QVariant()),
        Predicate::comparison("copyCount", Op::Contains, "1"),
        Predicate::comparison("scratch", Op::Equal, "x"),
        Predicate::comparison("thumbnailImage", Op::Equal, QByteArray("x")),
    };
    for (const auto& p : bad) {
        FetchRequest r("PasteItem");
        r.predicate = p;
        // The error code is checked as well as the throw, so a failure of another kind does not
        // pass for a refusal.
        try {
            ctx->fetch(r);
            ADD_FAILURE() << "accepted " << p.description().toStdString();
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), ObjectStoreError::CoreData) << e.debugDescription().toStdString();
        }
    }
    FetchRequest sorted("PasteItem");
    sorted.sortDescriptors = {{"nope", true}};
    EXPECT_THROW(ctx->fetch(sorted), Error);
    EXPECT_THROW(ctx->fetch(FetchRequest("NoEntity")), Error);
    // The store is intact.
    EXPECT_EQ(ctx->count(FetchRequest("PasteItem")), 40);
}

namespace {

// Runs one statement on the store file, as another program would.
QVariant runSql(const QString& path, const QString& sql)
{
    // Returns the first column of the first row if it is text. NULL, another type, no row and a
    // failed statement all give an invalid QVariant. One step is enough to carry out an UPDATE,
    // which returns no rows.
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_stmt* st = nullptr;
    QVariant out;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW
        && sqlite3_column_type(st, 0) == SQLITE_TEXT)
        out = QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    // The text was copied into a QString above, since SQLite's buffer dies with the statement.
    // Finalizing comes before closing because sqlite3_close refuses while a statement is open.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

} // namespace

// A key kept folded for search: its hidden column follows inserts, updates,
// batch updates and is rebuilt for a store that lacks it.
TEST(FoldedSearch, HiddenColumnFollowsEveryWrite)
{
    const QString path = testmodel::tempStorePath();
    auto count = [](PersistentContainer& c, const char* format, const QString& value) {
        FetchRequest r("PasteItem");
        r.predicate = Predicate::parse(QString::fromUtf8(format), {value});
        return c.viewContext()->count(r);
    };
    ObjectID firstID;
    {
        // The inner scope ends the container's life before the store file is altered by hand, and
        // the second scope then opens the file afresh.
        auto c = testmodel::makeContainer(path);
        auto ctx = c->viewContext();
        auto first = ctx->insertNewObject("PasteItem");
        first->setValue("text", "Café 100%");
        auto second = ctx->insertNewObject("PasteItem");
        second->setValue("text", "snake_case STRASSE");
        ctx->insertNewObject("PasteItem");  // no text
        ctx->save();
        firstID = first->objectID();
        // Reads through a second connection, which sees only committed data, so this has to follow
        // the save.
        EXPECT_EQ(runSql(path, QStringLiteral("SELECT ZTEXT_FOLDED FROM ZPASTEITEM WHERE Z_PK = %1").arg(firstID.primaryKey())),
                  QVariant(QStringLiteral("cafe 100%")));
        const struct {
            const char* format;
            const char* value;
            int expected;
        } cases[] = {
            {"text CONTAINS[cd] %@", "CAFE", 1}, {"text CONTAINS[cd] %@", "%", 1}, {"text CONTAINS[cd] %@", "_", 1},
            {"text CONTAINS[cd] %@", "straße", 1}, {"text BEGINSWITH[cd] %@", "café", 1}, {"text ENDSWITH[cd] %@", "0%", 1},
            {"text ==[cd] %@", "CAFE 100%", 1}, {"text !=[cd] %@", "CAFE 100%", 2}, {"text CONTAINS[cd] %@", "", 0},
            {"text CONTAINS[cd] %@", "\u0301", 0}, {"text LIKE[cd] %@", "x", -1},
        };
        // The stored forms are "cafe 100%", "snake_case strasse" and nil. Searching for % or _
        // must find one row, where an unescaped LIKE wildcard would match both texts. The unequal
        // case gives 2 because the nil row counts. A lone combining accent finds nothing, like the
        // empty string. An expected value of -1 marks a format that must throw.
        for (const auto& t : cases) {
            if (t.expected < 0) {
                EXPECT_THROW(count(*c, t.format, t.value), Error);
                continue;
            }
            EXPECT_EQ(count(*c, t.format, QString::fromUtf8(t.value)), t.expected) << t.format << " " << t.value;
        }
        first->setValue("text", "thé");
        ctx->save();
        EXPECT_EQ(count(*c, "text CONTAINS[cd] %@", "THE"), 1);
        EXPECT_EQ(count(*c, "text CONTAINS[cd] %@", "cafe"), 0);
        // Clearing the text must clear the folded copy too, or searches would go on finding the
        // old words.
        first->setValue("text", QVariant());
        ctx->save();
        EXPECT_FALSE(runSql(path, QStringLiteral("SELECT ZTEXT_FOLDED FROM ZPASTEITEM WHERE Z_PK = %1").arg(firstID.primaryKey())).isValid());
        // The first item was just cleared and the third never had text, so two rows match text ==
        // nil and both are found by the folded word afterwards.
        c->executeBatchUpdate("PasteItem", Predicate::parse("text == nil"), {{"text", QStringLiteral("Ünïcode")}});
        EXPECT_EQ(count(*c, "text CONTAINS[cd] %@", "unicode"), 2);
    }
    // A store whose hidden column is empty (made before it existed) is filled on opening.
    runSql(path, "UPDATE ZPASTEITEM SET ZTEXT_FOLDED = NULL");
    // The version entry is removed along with the column values. Reopening must restore both: the
    // searches below find the rows again and the metadata has a version once more.
    runSql(path, "UPDATE Z_METADATA SET Z_PLIST = json_remove(Z_PLIST, '$.VelmoFoldingVersion')");
    {
        auto c = testmodel::makeContainer(path);
        EXPECT_EQ(count(*c, "text CONTAINS[cd] %@", "UNICODE"), 2);
        EXPECT_EQ(count(*c, "text CONTAINS[cd] %@", "strasse"), 1);
        EXPECT_FALSE(c->metadata().value("VelmoFoldingVersion").toString().isEmpty());
    }
    // Only stored strings can be kept folded.
    std::vector<EntityDescription> bad;
    bad.emplace_back(QStringLiteral("E"), std::vector<AttributeDescription>{
                                              {.name = "n", .type = AttributeType::Int64, .foldedForSearch = true}});
    // The mistake is caught when the model is created, before any store is involved.
    EXPECT_THROW(ManagedObjectModel::create("M", std::move(bad)), Error);
}

// The folded column is written with a shortcut for ASCII text; it must give
// what text::fold gives, which searches fold their needles with.
TEST(FoldedSearch, FoldedColumnValueIsTextFold)
{
    // The signs @ [ ` { sit directly beside A, Z, a and z, so an off-by-one in a letter range
    // would show. 0x7f is the last ASCII character and 0x80 the first beyond it, which tests where
    // the shortcut must stop.
    const QString cases[] = {
        QString(), QStringLiteral(""), QStringLiteral("ABC xyz"), QStringLiteral("@[`{ AZ az 09 \t\n\x7f"),
        QStringLiteral("Hello, WORLD!"), QStringLiteral("Café"), QStringLiteral("STRASSE straße"), QStringLiteral("İI"),
        QStringLiteral("e\u0301"), QStringLiteral("\U0001F600 SMILE"), QString(QChar(0x80)) + QStringLiteral("A"),
    };
    for (const QString& text : cases) {
        const QVariant folded = detail::foldedValue(QVariant(text));
        // Null and empty strings must still give a QString, while an invalid value or a number
        // gives an invalid result, as checked after the loop.
        ASSERT_EQ(folded.typeId(), QMetaType::QString) << text.toStdString();
        EXPECT_EQ(folded.toString(), text::fold(text, true, true)) << text.toStdString();
    }
    EXPECT_FALSE(detail::foldedValue(QVariant()).isValid());
    EXPECT_FALSE(detail::foldedValue(QVariant(qint64(5))).isValid());
}

// A list or a range of an indexed column is looked up through its index, as
// the capture's checksum lookup and a day's items are, not by reading every
// row; NOT of them still counts a nil value (SqlAndMemoryAgree).
TEST(PredicateSql, ListsAndRangesUseTheColumnsIndex)
{
    const QString path = testmodel::tempStorePath();
    auto container = testmodel::makeContainer(path);
    auto ctx = container->viewContext();
    auto list = ctx->insertNewObject("PasteList");
    ctx->insertNewObject("PasteItem")->setToOne("list", list);
    ctx->save();
    const EntityDescription& entity = *testmodel::model()->entityNamed("PasteItem");
    const QDateTime day(QDate(2024, 3, 1), QTime(0, 0), Qt::UTC);
    const std::vector<std::pair<QString, QVariantList>> formats{
        {"timestamp IN %@", {QVariant(QVariantList{day, day.addDays(1)})}},
        {"timestamp >= %@", {day}},
        {"timestamp < %@ AND copyCount == 0", {day}},
        {"list IN %@", {QVariant(QVariantList{QVariant::fromValue(list)})}},
    };
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const auto& [format, args] : formats) {
        SCOPED_TRACE(format.toStdString());
        // Compiles the predicate without running a fetch, so that the generated joins and
        // condition can be put into a statement whose plan SQLite will explain.
        const detail::CompiledPredicate compiled
            = detail::compilePredicate(Predicate::parse(format, args), entity, container->persistentStoreCoordinator()->storeIdentifier());
        const QByteArray sql = "EXPLAIN QUERY PLAN SELECT t0.Z_PK FROM " + entity.tableName().toUtf8() + " t0"
            + compiled.joins.toUtf8() + " WHERE " + compiled.where.toUtf8();
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, sql.constData(), -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        // SQLite numbers parameters from 1. An invalid value is left unbound, which SQLite reads
        // as NULL.
        for (int i = 0; i < compiled.bindings.size(); ++i) {
            const QVariant& value = compiled.bindings.at(i);
            if (value.typeId() == QMetaType::QString)
                sqlite3_bind_text(st, i + 1, value.toString().toUtf8().constData(), -1, SQLITE_TRANSIENT);
            else if (value.typeId() == QMetaType::Double)
                sqlite3_bind_double(st, i + 1, value.toDouble());
            else if (value.isValid())
                sqlite3_bind_int64(st, i + 1, value.toLongLong());
        }
        // Column 3 of EXPLAIN QUERY PLAN holds the readable step. SEARCH means rows are located
        // through an index or key, SCAN that the whole table or index is walked, so the first must
        // appear for t0 and the second must not.
        QString plan;
        while (sqlite3_step(st) == SQLITE_ROW)
            plan += QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + u'\n';
        sqlite3_finalize(st);
        EXPECT_TRUE(plan.contains(QLatin1String("SEARCH t0 USING"))) << plan.toStdString();
        EXPECT_FALSE(plan.contains(QLatin1String("SCAN t0"))) << plan.toStdString();
    }
    sqlite3_close(db);
}

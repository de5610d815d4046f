/*
 * Checks how search text is split into terms, what predicate the terms become, and which items
 * that predicate finds in a store. The first two tests work on the query alone, without a store.
 * The last one saves items through the fixture and runs each search's predicate against them, so
 * it also covers case, accents and characters special to SQL.
 */
#include "VelmoKit/Model/PasteItemSearchQuery.h"

#include "ModelTestSupport.h"

#include <QSet>

using namespace platform;

namespace {

TEST(SearchQueryTest, Terms)
{
    // Terms equal but for case or accents count once, and the first spelling stays: "Café cafe
    // CAFE" gives only "Café". Quotes do not group words, and Unicode spaces and line separators
    // split like ASCII ones.
    const struct {
        QString text;
        QStringList terms;
    } cases[] = {
        {QStringLiteral("  foo\tbar\nbaz  "), {"foo", "bar", "baz"}},
        {QStringLiteral("Café cafe CAFE"), {"Café"}},
        {QStringLiteral(""), {}},
        {QStringLiteral(" \t\r\n\u00a0\u2003\u3000"), {}},
        {QStringLiteral("\"new york\""), {"\"new", "york\""}},
        {QStringLiteral("a\u2028b\u2029c\r\nd\u00a0e"), {"a", "b", "c", "d", "e"}},
        {QStringLiteral("Straße STRASSE 50% 50%"), {"Straße", "50%"}},
    };
    for (const auto& c : cases) {
        const PasteItemSearchQuery q(c.text);
        EXPECT_EQ(q.terms(), c.terms) << qPrintable(c.text);
        EXPECT_EQ(q.isEmpty(), c.terms.isEmpty());
        EXPECT_EQ(q.displayText(), c.terms.join(u' '));
        // A search of nothing but white space has no predicate at all, rather than one matching
        // everything or nothing.
        EXPECT_EQ(q.predicate().has_value(), !c.terms.isEmpty());
    }
    EXPECT_TRUE(PasteItemSearchQuery::empty().isEmpty());
    EXPECT_NE(PasteItemSearchQuery("b a"), PasteItemSearchQuery("a b"));
    EXPECT_EQ(PasteItemSearchQuery("a  b"), PasteItemSearchQuery("a b"));
    // Needs the hash to agree with equality, so spacing must not enter into it.
    EXPECT_EQ(QSet<PasteItemSearchQuery>({PasteItemSearchQuery("a b"), PasteItemSearchQuery(" a b ")}).size(), 1);
}

TEST(SearchQueryTest, PredicateForm)
{
    const auto p = PasteItemSearchQuery("foo bar").predicate();
    ASSERT_TRUE(p);
    // Each term has its own OR over both fields, so the terms of one search may be found in
    // different fields.
    EXPECT_EQ(*p, Predicate::andPredicate({
                      Predicate::parse("%K CONTAINS[cd] %@ OR %K CONTAINS[cd] %@", {"text", "foo", "title", "foo"}),
                      Predicate::parse("%K CONTAINS[cd] %@ OR %K CONTAINS[cd] %@", {"text", "bar", "title", "bar"}),
                  }));
}

using SearchStoreTest = StoreFixture;

TEST_F(SearchStoreTest, MatchesOnARealStore)
{
    item("Café au lait");
    item("cafe latte", "Morning");
    item("CAFÉ NOIR");
    item("tea", "Café menu");
    item("100% sure");
    item("1000 sure");
    item("snake_case");
    item("snakeXcase");
    item("it's \"quoted\" text");
    item("Title only", "Foo");
    item("BAR in text", "Foo title");
    item("only foo here");
    item("STRASSE");
    item("straße");
    item("Robert'); DROP TABLE ZPASTEITEM;--");
    // The expected texts are in code unit order, capitals first, not in the order added. "foo bar"
    // finds the item with foo in its title and bar in its text, while "0%" must not find "1000
    // sure", nor "e_c" find "snakeXcase".
    const struct {
        const char* search;
        QStringList texts;
    } cases[] = {
        {"cafe", {"CAFÉ NOIR", "Café au lait", "cafe latte", "tea"}},
        {"Café", {"CAFÉ NOIR", "Café au lait", "cafe latte", "tea"}},
        {"café lait", {"Café au lait"}},
        {"%", {"100% sure"}},
        {"0%", {"100% sure"}},
        {"_", {"snake_case"}},
        {"e_c", {"snake_case"}},
        {"'", {"Robert'); DROP TABLE ZPASTEITEM;--", "it's \"quoted\" text"}},
        {"\"quoted\"", {"it's \"quoted\" text"}},
        {"foo bar", {"BAR in text"}},
        {"strasse", {"STRASSE", "straße"}},
        {"DROP TABLE", {"Robert'); DROP TABLE ZPASTEITEM;--"}},
        {"nothing-matches-this", {}},
    };
    for (const auto& c : cases) {
        const auto predicate = PasteItemSearchQuery(QString::fromUtf8(c.search)).predicate();
        ASSERT_TRUE(predicate);
        EXPECT_EQ(matching(*predicate), c.texts) << c.search;
    }
    EXPECT_EQ(context->count(PasteItem::fetchRequest()), 15) << "the store is intact";
}

} // namespace

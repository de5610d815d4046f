#include "Platform/Core/Text.h"

#include <gtest/gtest.h>

using namespace platform::text;

TEST(TextFolding, CaseAndDiacriticsTable)
{
    struct Case { const char* a; const char* b; bool c; bool d; bool equal; };
    const Case cases[] = {
        {"Café", "cafe", true, true, true},
        {"Café", "cafe", true, false, false},
        {"Café", "CAFÉ", true, false, true},
        {"STRASSE", "straße", true, true, true},
        {"Ångström", "angstrom", true, true, true},
        {"naïve", "NAIVE", true, true, true},
        {"abc", "ABC", false, true, false},
        {"e\u0301", "é", false, false, false}, // no folding asked: unchanged
    };
    for (const auto& c : cases) {
        const QString a = QString::fromUtf8(c.a), b = QString::fromUtf8(c.b);
        EXPECT_EQ(fold(a, c.c, c.d) == fold(b, c.c, c.d), c.equal) << c.a << " / " << c.b;
    }
}

TEST(TextFolding, ContainsIgnoringCaseAndDiacritics)
{
    EXPECT_TRUE(containsFolded(QStringLiteral("Un Café noir"), QStringLiteral("cafe")));
    EXPECT_TRUE(containsFolded(QStringLiteral("Die Straße"), QStringLiteral("STRASSE")));
    EXPECT_FALSE(containsFolded(QStringLiteral("Un Café noir"), QStringLiteral("thé")));
}

TEST(Graphemes, CountsUserPerceivedCharacters)
{
    EXPECT_EQ(graphemeCount(QString()), 0);
    EXPECT_EQ(graphemeCount(QStringLiteral("abc")), 3);
    EXPECT_EQ(graphemeCount(QString::fromUtf8("e\u0301")), 1);
    EXPECT_EQ(graphemeCount(QString::fromUtf8("👍🏽x")), 2);
    EXPECT_EQ(graphemeCount(QString::fromUtf8("👨‍👩‍👧")), 1);
    // Texts of only the first code points, counted without the iterator,
    // and texts that need it, in turn, so its reuse is seen too.
    const struct {
        const char* text;
        qsizetype graphemes;
    } cases[] = {
        {"a\r\nb", 3},      {"\r\r\n\n", 3},     {"\r", 1},        {"\n\r", 2},
        {"caf\u00e9", 4},    {"cafe\u0301", 4},    {"\t\u00ad\u02b0x", 4}, {"e\u0301\r\n", 2},
        {"\u00e9\u0301", 1}, {"\r\n\u0301", 2},  {"\u02ff\u0300", 1}, {"\u1100\u1161", 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(graphemeCount(QString::fromUtf8(c.text)), c.graphemes) << c.text;
    EXPECT_EQ(graphemePrefix(QString::fromUtf8("👍🏽xyz"), 2), QString::fromUtf8("👍🏽x"));
    EXPECT_EQ(graphemePrefix(QStringLiteral("ab"), 5), QStringLiteral("ab"));
}

TEST(Utf8, DecodesOnlyValidUtf8)
{
    EXPECT_EQ(decodeUtf8(QByteArray()), QString());
    EXPECT_EQ(decodeUtf8(QByteArray("Caf\xc3\xa9 \xf0\x9f\x91\x8d")), QString::fromUtf8("Café 👍"));
    EXPECT_EQ(decodeUtf8(QByteArray("a\0b", 3)), QString(QStringLiteral("a")) + QChar(0) + QLatin1Char('b'));
    EXPECT_FALSE(decodeUtf8(QByteArray("caf\xe9")));          // Latin-1
    EXPECT_FALSE(decodeUtf8(QByteArray("\xc3")));             // cut short
    EXPECT_FALSE(decodeUtf8(QByteArray("\xed\xa0\x80")));     // a surrogate
    EXPECT_FALSE(decodeUtf8(QByteArray("\xc0\xaf")));         // overlong
}

/*
 * Pins down how DefaultsValue.h reads, compares, normalises and describes values. The table runs
 * sample values through normalized() and then through the bool, integer, double and string
 * readers, so a single row shows how the four readings of one value differ. The other tests cover
 * what the table leaves out: kinds that must not stand in for one another, input types that are
 * widened or refused, and the text form of a dictionary. They work on plain values and touch no
 * file.
 */
#include "Platform/Defaults/DefaultsValue.h"

#include <QSize>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace platform::defaults;

namespace {
// An invalid QVariant, which is how a key without a value looks to the readers.
const QVariant Absent;
}

// Numbers are cut towards zero (-1.9 reads as -1) and held at the qint64 limit (1e300 reads as
// max). Text is read from its leading number, and each reader takes its own prefix: "1e3" is 1 as
// an integer but 1000.0 as a double. For bool, the text "0.3" is false although the number 0.5 is
// true. Data, dates and containers give false, zero and no string.
TEST(DefaultsReadingRules, Table)
{
    struct Case {
        const char* what;
        QVariant value;
        bool asBool;
        qint64 asInteger;
        double asDouble;
        std::optional<QString> asString;
    };
    const qint64 max = std::numeric_limits<qint64>::max();
    const Case cases[] = {
        {"absent", Absent, false, 0, 0.0, std::nullopt},
        {"true", QVariant(true), true, 1, 1.0, QStringLiteral("1")},
        {"false", QVariant(false), false, 0, 0.0, QStringLiteral("0")},
        {"int 7", QVariant(qint64(7)), true, 7, 7.0, QStringLiteral("7")},
        {"int 0", QVariant(qint64(0)), false, 0, 0.0, QStringLiteral("0")},
        {"double 0.5", QVariant(0.5), true, 0, 0.5, QStringLiteral("0.5")},
        {"double 2.0", QVariant(2.0), true, 2, 2.0, QStringLiteral("2")},
        {"double -1.9", QVariant(-1.9), true, -1, -1.9, QStringLiteral("-1.9")},
        {"double 1e300", QVariant(1e300), true, max, 1e300, QStringLiteral("1e+300")},
        {"\"TRUE\"", QVariant(QStringLiteral("TRUE")), true, 0, 0.0, QStringLiteral("TRUE")},
        {"\"YES\"", QVariant(QStringLiteral("YES")), true, 0, 0.0, QStringLiteral("YES")},
        {"\"yes\"", QVariant(QStringLiteral("yes")), true, 0, 0.0, QStringLiteral("yes")},
        {"\"NO\"", QVariant(QStringLiteral("NO")), false, 0, 0.0, QStringLiteral("NO")},
        {"\"false\"", QVariant(QStringLiteral("false")), false, 0, 0.0, QStringLiteral("false")},
        {"\"1\"", QVariant(QStringLiteral("1")), true, 1, 1.0, QStringLiteral("1")},
        {"\"0\"", QVariant(QStringLiteral("0")), false, 0, 0.0, QStringLiteral("0")},
        {"\"0.3\"", QVariant(QStringLiteral("0.3")), false, 0, 0.3, QStringLiteral("0.3")},
        {"\" +42abc\"", QVariant(QStringLiteral(" +42abc")), true, 42, 42.0, QStringLiteral(" +42abc")},
        {"\"-007\"", QVariant(QStringLiteral("-007")), true, -7, -7.0, QStringLiteral("-007")},
        {"\"1e3\"", QVariant(QStringLiteral("1e3")), true, 1, 1000.0, QStringLiteral("1e3")},
        {"\"99999999999999999999\"", QVariant(QStringLiteral("99999999999999999999")), true, max, 1e20,
         QStringLiteral("99999999999999999999")},
        {"\"abc\"", QVariant(QStringLiteral("abc")), false, 0, 0.0, QStringLiteral("abc")},
        {"\"\"", QVariant(QString()), false, 0, 0.0, QString()},
        {"data", QVariant(QByteArray("1")), false, 0, 0.0, std::nullopt},
        {"dictionary", QVariant(QVariantMap{{QStringLiteral("a"), 1}}), false, 0, 0.0, std::nullopt},
        {"array", QVariant(QVariantList{QStringLiteral("1")}), false, 0, 0.0, std::nullopt},
        {"date", QVariant(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)), false, 0, 0.0, std::nullopt},
    };
    for (const auto& c : cases) {
        // normalized() gives nothing for the absent row, so value_or turns that back into an
        // invalid QVariant for the readers.
        const QVariant v = normalized(c.value).value_or(QVariant());
        EXPECT_EQ(boolValue(v), c.asBool) << c.what;
        EXPECT_EQ(integerValue(v), c.asInteger) << c.what;
        EXPECT_DOUBLE_EQ(doubleValue(v), c.asDouble) << c.what;
        // The comparison is between optionals: the empty text must come back as a present, empty
        // string, while the absent row must give no string at all.
        EXPECT_EQ(stringValue(v), c.asString) << c.what;
    }
}

TEST(DefaultsReadingRules, KindsStayDistinct)
{
    // A string where data is expected counts as absent, and the other way round.
    EXPECT_FALSE(dataValue(QVariant(QStringLiteral("aGk="))).has_value());
    // Empty data is still data: the result has to hold a value, not be missing.
    EXPECT_EQ(dataValue(QVariant(QByteArray())), QByteArray());
    EXPECT_FALSE(stringValue(QVariant(QByteArray("x"))).has_value());
    EXPECT_FALSE(dictionaryValue(QVariant(QVariantList{})).has_value());
    EXPECT_FALSE(arrayValue(QVariant(QVariantMap{})).has_value());
    EXPECT_EQ(stringArrayValue(QVariant(QVariantList{QStringLiteral("a"), QStringLiteral("b")})),
              (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
    // One element that is not a string makes the whole array unreadable as strings; it is neither
    // skipped nor converted.
    EXPECT_FALSE(stringArrayValue(QVariant(QVariantList{QStringLiteral("a"), 1})).has_value());
    EXPECT_FALSE(dateValue(QVariant(0.0)).has_value());

    // QVariant's own comparison may convert between numeric types. sameValue must not, or false
    // and 0, or 1 and 1.0, would pass as the same stored value.
    EXPECT_FALSE(sameValue(QVariant(false), QVariant(qint64(0))));
    EXPECT_FALSE(sameValue(QVariant(true), QVariant(qint64(1))));
    EXPECT_FALSE(sameValue(QVariant(qint64(1)), QVariant(1.0)));
    EXPECT_FALSE(sameValue(QVariant(QVariantMap{}), QVariant(QByteArray())));
    // NaN is unequal to itself under ==, so sameValue needs a rule of its own to see an unchanged
    // NaN as the same.
    EXPECT_TRUE(sameValue(QVariant(std::nan("")), QVariant(std::nan(""))));
}

TEST(DefaultsReadingRules, NormalisationKeepsKindsAndRefusesOthers)
{
    // Integers of different widths all end as LongLong, and float ends as Double, so the readers
    // meet one type per kind. Bool stays apart from the integers.
    EXPECT_EQ(normalized(QVariant(int(3)))->typeId(), QMetaType::LongLong);
    EXPECT_EQ(normalized(QVariant(qint16(1)))->typeId(), QMetaType::LongLong);
    EXPECT_EQ(normalized(QVariant(1.5f))->typeId(), QMetaType::Double);
    EXPECT_EQ(normalized(QVariant(true))->typeId(), QMetaType::Bool);
    EXPECT_EQ(normalized(QVariant(QStringList{QStringLiteral("x")}))->typeId(), QMetaType::QVariantList);
    EXPECT_FALSE(normalized(QVariant()).has_value());
    EXPECT_FALSE(normalized(QVariant::fromValue(QSize(1, 2))).has_value());
    // The check goes into containers: one element of a refused type makes the whole list refused.
    EXPECT_FALSE(normalized(QVariant(QVariantList{QVariant::fromValue(QSize(1, 2))})).has_value());
}

TEST(DefaultsReadingRules, DescriptionOfADictionary)
{
    // QVariantMap keeps its keys sorted, so the order in the expected text does not depend on the
    // order of insertion.
    const QVariantMap shortcut{{QStringLiteral("carbonKeyCode"), qint64(9)}, {QStringLiteral("carbonModifiers"), qint64(256)}};
    EXPECT_EQ(describe(shortcut), QStringLiteral("[\"carbonKeyCode\": 9, \"carbonModifiers\": 256]"));
}

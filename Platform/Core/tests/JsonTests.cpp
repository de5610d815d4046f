/*
 * Covers writing, parsing and typed reading of JSON. Values are built in an insertion-ordered or a
 * key-sorted form, written to bytes, and often parsed again to show that nothing was lost. The
 * require functions throw a platform::Error when a member is missing or has the wrong type, while
 * the optional, try and to functions return an empty result in the cases tested here.
 */
#include "Platform/Core/Json.h"

#include <gtest/gtest.h>

#include <limits>

namespace json = platform::json;
using json::DateStyle;

TEST(Json, KeyOrderPrettyAndCompact)
{
    json::Ordered ordered;
    ordered["zeta"] = 1;
    ordered["alpha"] = "a/b";
    EXPECT_EQ(json::write(ordered), QByteArray(R"({"zeta":1,"alpha":"a/b"})"));

    // Converting to the sorted form reorders the keys, so "alpha" now comes before "zeta" although
    // it was added second.
    json::Sorted sorted(ordered);
    EXPECT_EQ(json::write(sorted), QByteArray(R"({"alpha":"a/b","zeta":1})"));
    EXPECT_EQ(json::write(sorted, {.pretty = true}), QByteArray("{\n  \"alpha\": \"a/b\",\n  \"zeta\": 1\n}"));
    EXPECT_EQ(json::write(sorted, {.escapeSlashes = true}), QByteArray(R"({"alpha":"a\/b","zeta":1})"));
    // Non-ASCII text is written as UTF-8, not escaped.
    EXPECT_EQ(json::write(json::Sorted("Café")), QByteArray("\"Café\""));
}

TEST(Json, RefusesNonFiniteNumbersBeforeWriting)
{
    json::Sorted value;
    value["ok"] = 1.5;
    // The NaN sits inside an array inside an object, so checking only the top-level value would
    // not find it.
    value["nested"] = json::Sorted::array({1, std::numeric_limits<double>::quiet_NaN()});
    try {
        json::write(value);
        FAIL() << "NaN was written";
    } catch (const platform::Error& e) {
        EXPECT_EQ(e.code(), platform::CocoaError::CoderInvalidValue);
    }
    EXPECT_THROW(json::write(json::Ordered(std::numeric_limits<double>::infinity())), platform::Error);
}

TEST(Json, ExactSixtyFourBitIntegers)
{
    // The three numbers are the largest and smallest signed 64-bit values and the largest unsigned
    // one. A detour through double would round the first and the last.
    const QByteArray text = R"({"big":9223372036854775807,"neg":-9223372036854775808,"u":18446744073709551615})";
    const auto parsed = json::parse(text);
    EXPECT_EQ(json::requireInt(parsed, "big"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(json::requireInt(parsed, "neg"), std::numeric_limits<qint64>::min());
    EXPECT_THROW(json::requireInt(parsed, "u"), platform::Error);  // beyond Int64
    // The unsigned number cannot be read as Int64 but is still kept exactly. The keys are already
    // in alphabetical order, so the text comes back the same whether or not the parsed form sorts
    // them.
    EXPECT_EQ(json::write(parsed), text);
    // A float with no fraction reads as an integer; one with a fraction does not.
    EXPECT_EQ(json::requireInt(json::parse(R"({"a":3.0})"), "a"), 3);
    EXPECT_THROW(json::requireInt(json::parse(R"({"a":3.5})"), "a"), platform::Error);
}

TEST(Json, DatesDataUuidsAndOptionals)
{
    const QDateTime when(QDate(2001, 1, 1), QTime(0, 0, 10, 500), Qt::UTC);
    const QUuid id(QStringLiteral("{e621e1f8-c36c-495a-93fc-0c247a3e6e5f}"));
    json::Ordered o;
    o["date"] = json::date<json::Ordered>(when, DateStyle::SecondsSinceReferenceDate);
    o["stamp"] = json::date<json::Ordered>(when, DateStyle::InternetDateTime);
    // The length is given because the data starts with a zero byte, which would otherwise end the
    // string at once. The five bytes become eight base64 characters, one of them padding.
    o["data"] = json::base64(QByteArray("\x00\xff hi", 5));
    o["id"] = json::uuid(id);
    // An empty optional adds no member at all, not a null: "name" is absent from the text below.
    json::setOptional(o, "name", std::optional<std::string>());
    json::setOptional(o, "count", std::optional<int>(2));
    EXPECT_EQ(json::write(o),
              QByteArray(R"({"date":10.5,"stamp":"2001-01-01T00:00:10.500Z","data":"AP8gaGk=","id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","count":2})"));

    const auto back = json::parse<json::Ordered>(json::write(o));
    EXPECT_EQ(json::requireDate(back, "date", DateStyle::SecondsSinceReferenceDate), when);
    EXPECT_EQ(json::requireDate(back, "stamp", DateStyle::InternetDateTime), when);
    EXPECT_EQ(json::requireData(back, "data"), QByteArray("\x00\xff hi", 5));
    EXPECT_EQ(json::requireUuid(back, "id"), id);
    EXPECT_EQ(json::optionalString(back, "name"), std::nullopt);
    EXPECT_EQ(json::optionalInt(back, "count"), 2);
}

TEST(Json, ErrorsCarryTheDecodingCodes)
{
    struct Case { QByteArray text; const char* key; qint64 code; };
    const Case cases[] = {
        {"{\"a\":1", "a", platform::CocoaError::CoderReadCorrupt},        // truncated document
        {"{}", "a", platform::CocoaError::CoderValueNotFound},            // missing
        {"{\"a\":null}", "a", platform::CocoaError::CoderValueNotFound},  // null counts as missing
        {"{\"a\":\"x\"}", "a", platform::CocoaError::CoderReadCorrupt},   // wrong type
        {"[1]", "a", platform::CocoaError::CoderReadCorrupt},             // not an object
    };
    for (const auto& c : cases) {
        try {
            // Parsing and reading share one try block, so the expected code is checked whichever
            // of the two throws.
            json::requireBool(json::parse(c.text), c.key);
            // ADD_FAILURE records the problem and lets the remaining rows run, where FAIL would
            // leave the test.
            ADD_FAILURE() << c.text.constData();
        } catch (const platform::Error& e) {
            EXPECT_EQ(e.code(), c.code) << c.text.constData();
        }
    }
    try {
        json::parse("nope");
    } catch (const platform::Error& e) {
        ASSERT_NE(e.underlying(), nullptr);
        // The parse failure carries a second error beneath it, with its own code.
        EXPECT_EQ(e.underlying()->code(), platform::CocoaError::PropertyListReadCorrupt);
    }
    EXPECT_FALSE(json::tryParse("{").has_value());
    EXPECT_FALSE(json::toData(json::Sorted("not base64!")).has_value());
    // The text is only the first group of a UUID.
    EXPECT_FALSE(json::toUuid(json::Sorted("E621E1F8")).has_value());
}

TEST(Json, VariantConversionKeepsKinds)
{
    // 1 << 40 is 1099511627776, too big for 32 bits, so a narrowing conversion would show.
    const QVariantMap map{
        {QStringLiteral("b"), false},
        {QStringLiteral("i"), qint64(1) << 40},
        {QStringLiteral("d"), 0.25},
        {QStringLiteral("s"), QStringLiteral("x")},
        {QStringLiteral("l"), QVariantList{1, QStringLiteral("y")}},
        {QStringLiteral("m"), QVariantMap{{QStringLiteral("k"), true}}},
    };
    const auto j = json::fromVariant<json::Sorted>(map);
    EXPECT_EQ(json::write(j), QByteArray(R"({"b":false,"d":0.25,"i":1099511627776,"l":[1,"y"],"m":{"k":true},"s":"x"})"));
    const QVariant back = json::toVariant(j);
    // The type is checked as well as the value, because QVariant converts freely and a 0 would
    // also read as false.
    EXPECT_EQ(back.toMap().value(QStringLiteral("b")).typeId(), QMetaType::Bool);
    EXPECT_EQ(back.toMap().value(QStringLiteral("i")).typeId(), QMetaType::LongLong);
    EXPECT_EQ(back.toMap().value(QStringLiteral("i")).toLongLong(), qint64(1) << 40);
    EXPECT_EQ(back.toMap().value(QStringLiteral("m")).toMap().value(QStringLiteral("k")), QVariant(true));
    // Raw bytes have no JSON type, so they are written as a base64 string.
    EXPECT_EQ(json::write(json::fromVariant<json::Sorted>(QVariant(QByteArray("hi")))), QByteArray("\"aGk=\""));
}

/*
 * Checks that dates become text and come back under explicit patterns, locales and time zones, as
 * internet timestamps and as seconds from a reference date. Expected values are built by one UTC
 * helper, so each names an exact instant. Parsing gives an optional, which is empty for refused
 * text.
 */
#include "Platform/Core/DateFormat.h"

#include <gtest/gtest.h>

using namespace platform::text;

namespace {
QDateTime utc(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s, ms), Qt::UTC);
}
} // namespace

TEST(DatePatterns, FormatAndParseWithLocaleAndZone)
{
    const QDateTime when = utc(2024, 3, 5, 22, 7, 9, 120);
    EXPECT_EQ(formatDate(when, QStringLiteral("yyyy-MM-dd HH:mm:ss.SSS")), QStringLiteral("2024-03-05 22:07:09.120"));
    // Berlin is one hour ahead of UTC in early March, before summer time starts, so 22:07 prints
    // as 23:07.
    EXPECT_EQ(formatDate(when, QStringLiteral("yyyy-MM-dd HH:mm"), QStringLiteral("en_US_POSIX"),
                         QStringLiteral("Europe/Berlin")),
              QStringLiteral("2024-03-05 23:07"));
    EXPECT_EQ(formatDate(when, QStringLiteral("EEEE d MMMM"), QStringLiteral("de-DE")), QStringLiteral("Dienstag 5 März"));

    const auto parsed = parseDate(QStringLiteral("2024-03-05 23:07"), QStringLiteral("yyyy-MM-dd HH:mm"),
                                  QStringLiteral("en_US_POSIX"), QStringLiteral("Europe/Berlin"));
    ASSERT_TRUE(parsed);
    // The pattern has no seconds, so the result is 22:07:00, not the 22:07:09.120 of the value
    // above.
    EXPECT_EQ(*parsed, utc(2024, 3, 5, 22, 7, 0));

    // Strict: trailing text, wrong shape and impossible dates fail.
    EXPECT_FALSE(parseDate(QStringLiteral("2024-03-05 23:07x"), QStringLiteral("yyyy-MM-dd HH:mm")));
    EXPECT_FALSE(parseDate(QStringLiteral("05.03.2024"), QStringLiteral("yyyy-MM-dd")));
    // 2024 is a leap year, but its February still ends on the 29th.
    EXPECT_FALSE(parseDate(QStringLiteral("2024-02-30"), QStringLiteral("yyyy-MM-dd")));
    EXPECT_FALSE(parseDate(QString(), QStringLiteral("yyyy-MM-dd")));
}

TEST(DatePatterns, InternetDateTimeTable)
{
    struct Case { const char* text; std::optional<QDateTime> expected; };
    // 12:00 at +02:00 and 05:30 at -04:30 are both 10:00 UTC. A fraction of .5 means 500 ms, and
    // .123456 gives 123 ms. A space instead of "T", a missing zone or a dot without digits is
    // refused.
    const Case cases[] = {
        {"2024-05-01T10:00:00.123Z", utc(2024, 5, 1, 10, 0, 0, 123)},
        {"2024-05-01T10:00:00Z", utc(2024, 5, 1, 10, 0, 0)},
        {"2024-05-01t10:00:00.5z", utc(2024, 5, 1, 10, 0, 0, 500)},
        {"2024-05-01T12:00:00.123456+02:00", utc(2024, 5, 1, 10, 0, 0, 123)},
        {"2024-05-01T05:30:00-04:30", utc(2024, 5, 1, 10, 0, 0)},
        {"2024-05-01 10:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00", std::nullopt},
        {"2024-05-01T10:00:00.Z", std::nullopt},
        {"2024-13-01T10:00:00Z", std::nullopt},
        {"2024-05-01T10:00:00Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseInternetDateTime(QString::fromUtf8(c.text)), c.expected) << c.text;

    EXPECT_EQ(formatInternetDateTime(utc(2024, 5, 1, 10, 0, 0, 7)), QStringLiteral("2024-05-01T10:00:00.007Z"));
    EXPECT_EQ(formatInternetDateTime(utc(2024, 5, 1, 10, 0, 0, 7), false), QStringLiteral("2024-05-01T10:00:00Z"));
}

TEST(DatePatterns, SecondsSinceReferenceDate)
{
    EXPECT_EQ(referenceDate(), utc(2001, 1, 1, 0, 0, 0));
    EXPECT_DOUBLE_EQ(secondsSinceReferenceDate(utc(2001, 1, 1, 0, 1, 0, 500)), 60.5);
    // Negative values count back from the reference date: 250 ms before midnight falls on the
    // previous day.
    EXPECT_EQ(dateFromSecondsSinceReferenceDate(-0.25), utc(2000, 12, 31, 23, 59, 59, 750));
}

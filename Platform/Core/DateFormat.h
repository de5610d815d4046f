#pragma once

#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

namespace platform::text {

// Dates written and read with ICU date patterns ("yyyy-MM-dd HH:mm:ss",
// "EEE, d MMM yyyy", ...), in a given locale and time zone. A formatter is
// safe to use from several threads.
class DateFormatter {
public:
    // `locale`: an ICU/BCP 47 locale id ("en_US_POSIX", "de-DE"); empty: the
    // process's locale. `timeZone`: an Olson id or "UTC"/"GMT"; empty: the
    // system zone. Parsing is strict unless `lenient` is set.
    explicit DateFormatter(const QString& pattern, const QString& locale = QStringLiteral("en_US_POSIX"),
                           const QString& timeZone = QStringLiteral("UTC"), bool lenient = false);
    ~DateFormatter();
    DateFormatter(const DateFormatter&) = delete;
    DateFormatter& operator=(const DateFormatter&) = delete;

    bool isValid() const;
    QString format(const QDateTime& date) const;
    // The whole text must be used up; nothing on failure.
    std::optional<QDateTime> parse(const QString& text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

QString formatDate(const QDateTime& date, const QString& pattern,
                   const QString& locale = QStringLiteral("en_US_POSIX"),
                   const QString& timeZone = QStringLiteral("UTC"));
std::optional<QDateTime> parseDate(const QString& text, const QString& pattern,
                                   const QString& locale = QStringLiteral("en_US_POSIX"),
                                   const QString& timeZone = QStringLiteral("UTC"));

// RFC 3339 / ISO 8601 internet date-time in UTC: "2024-05-01T10:00:00.123Z"
// (with `fractionalSeconds`, exactly three digits) or "2024-05-01T10:00:00Z".
QString formatInternetDateTime(const QDateTime& date, bool fractionalSeconds = true);
// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)" ('t'/'z' accepted too);
// nothing for any other text. Fractions beyond milliseconds are cut.
std::optional<QDateTime> parseInternetDateTime(const QString& text);

// The reference date of the seconds-since-2001 form: 2001-01-01 00:00:00 UTC.
QDateTime referenceDate();
double secondsSinceReferenceDate(const QDateTime& date);
QDateTime dateFromSecondsSinceReferenceDate(double seconds);

} // namespace platform::text

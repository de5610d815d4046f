/*
 * Maps instants to calendar days, parses day keys, and holds the limits and errors the journal
 * works with. A DiagnosticCalendar moves an instant into its time zone before taking the date, and
 * the day key is printed from that result, so the zone decides which day an instant belongs to.
 * Key text from JSON goes through fromRawValue, and text it refuses becomes a data-corrupted
 * error. Storage limits that are too low are raised to 1 instead of being refused.
 */
#include "DiagnosticsKit/DiagnosticConfiguration.h"

#include "Platform/Core/Text.h"

#include <QDir>
#include <QHash>

#include <algorithm>

using Json = platform::json::Sorted;

// ---- calendar ----------------------------------------------------------------

DiagnosticCalendar DiagnosticCalendar::current()
{
    return gregorian(QTimeZone::systemTimeZone());
}

DiagnosticCalendar DiagnosticCalendar::gregorian(const QTimeZone& timeZone)
{
    return DiagnosticCalendar{QCalendar(QCalendar::System::Gregorian), timeZone};
}

DiagnosticCalendar::Components DiagnosticCalendar::components(const QDateTime& instant) const
{
    // The zone conversion has to come before date(): 23:30 UTC on 1 March is already 2 March at
    // UTC+1.
    const QDate date = instant.toTimeZone(timeZone).date();
    const QCalendar::YearMonthDay parts = system.partsFromDate(date);
    if (!parts.isValid())
        return {};
    return {parts.year, parts.month, parts.day};
}

QDateTime DiagnosticCalendar::startOfDay(const QDateTime& instant) const
{
    // This is the day's first valid moment, which is not 00:00 where a clock change skips
    // midnight.
    return instant.toTimeZone(timeZone).date().startOfDay(timeZone);
}

QDateTime DiagnosticCalendar::addingDays(const QDateTime& instant, qint64 days) const
{
    // Adding days in the zone keeps the local clock time, so one step across a clock change can
    // last 23 or 25 hours.
    return instant.toTimeZone(timeZone).addDays(days);
}

platform::Error diagnosticDataCorrupted(const QString& debugDescription)
{
    platform::Error error(platform::ErrorDomain::Cocoa, platform::CocoaError::CoderReadCorrupt,
                          QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    error.setUserInfoValue(platform::Error::DebugDescriptionKey, debugDescription);
    return error;
}

QDateTime diagnosticDistantPast()
{
    static const QDateTime past(QDate(1, 1, 1), QTime(0, 0), QTimeZone::utc());
    return past;
}

// ---- policies and configuration -----------------------------------------------

DiagnosticStoragePolicy::DiagnosticStoragePolicy(qint64 retentionDays, qint64 maximumEventsPerFile,
                                                 qint64 maximumFileBytes, qint64 maximumTotalBytes)
    : retentionDays(std::max<qint64>(1, retentionDays))
    , maximumEventsPerFile(std::max<qint64>(1, maximumEventsPerFile))
    , maximumFileBytes(std::max<qint64>(1, maximumFileBytes))
    , maximumTotalBytes(std::max<qint64>(1, maximumTotalBytes))
{
}

const DiagnosticStoragePolicy& DiagnosticStoragePolicy::defaultPolicy()
{
    // In order: 14 days, 20000 events a file, 2 MiB a file (2 * 1024 * 1024) and 20 MiB in total,
    // so ten full files reach the total.
    static const DiagnosticStoragePolicy policy(14, 20000, 2097152, 20971520);
    return policy;
}

DiagnosticConfiguration::DiagnosticConfiguration(const QString& rootDirectory, DiagnosticSource source,
                                                 DiagnosticStoragePolicy storagePolicy,
                                                 DiagnosticPrivacyPolicy privacyPolicy, DiagnosticCalendar calendar)
    : rootDirectory(QDir::cleanPath(rootDirectory))
    , source(std::move(source))
    , storagePolicy(std::move(storagePolicy))
    , privacyPolicy(std::move(privacyPolicy))
    , calendar(std::move(calendar))
{
}

// ---- day ------------------------------------------------------------------------

DiagnosticDay::DiagnosticDay(const QDateTime& date, const DiagnosticCalendar& calendar)
{
    const auto parts = calendar.components(date);
    // Zero padding gives 2024-03-05 rather than 2024-3-5, which lets operator< put four-digit
    // years in date order by comparing text.
    m_rawValue = QString::asprintf("%04d-%02d-%02d", parts.year, parts.month, parts.day);
}

std::optional<DiagnosticDay> DiagnosticDay::fromRawValue(const QString& rawValue)
{
    // Empty pieces are kept so that stray hyphens count: 2024--01 gives an empty month that fails
    // the length test, and 2024-01-02- gives four pieces.
    const QStringList pieces = rawValue.split(u'-', Qt::KeepEmptyParts);
    if (pieces.size() != 3)
        return std::nullopt;
    const int lengths[] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        const QString& piece = pieces[i];
        if (platform::text::graphemeCount(piece) != lengths[i])
            return std::nullopt;
        for (uint scalar : piece.toUcs4())
            if (!QChar::isNumber(char32_t(scalar)))
                return std::nullopt;
    }
    // Builds the number digit by digit: "12" is 1, then 1 * 10 + 2. A digit outside ASCII can pass
    // the isNumber test above but gives -1 here, which the range test below rejects.
    auto asciiNumber = [](const QString& piece) -> int {
        int value = 0;
        for (QChar c : piece) {
            if (c < u'0' || c > u'9')
                return -1;
            value = value * 10 + (c.unicode() - u'0');
        }
        return value;
    };
    const int month = asciiNumber(pieces[1]);
    const int day = asciiNumber(pieces[2]);
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return std::nullopt;
    return DiagnosticDay(rawValue);
}

DiagnosticDay DiagnosticDay::fromJson(const Json& json)
{
    if (!json.is_string())
        throw platform::json::typeMismatchError(QStringLiteral("DiagnosticDay"), QStringLiteral("String"));
    if (auto day = fromRawValue(platform::json::qstring(json.get<std::string>())))
        return *day;
    throw diagnosticDataCorrupted(QStringLiteral("Invalid diagnostic day"));
}

// Hashes the same text that equality compares, so equal days share a hash.
size_t qHash(const DiagnosticDay& day, size_t seed) { return qHash(day.rawValue(), seed); }

// ---- export range ----------------------------------------------------------------

QDateTime DiagnosticExportRange::startDate(const QDateTime& now, const DiagnosticCalendar& calendar) const
{
    switch (m_kind) {
    case Kind::since:
        return m_date;
    case Kind::last: {
        // At least one day is taken, so last(0) acts as last(1), and a value of 1 or more can be
        // negated without overflow. The start keeps the time of day: last(7) at 15:00 on 10 March
        // begins at 15:00 on 3 March.
        const QDateTime start = calendar.addingDays(now, -std::max<qint64>(1, m_days));
        // A count too large to form a date reaches back to the earliest date, which widens the
        // range instead of failing.
        return start.isValid() ? start : diagnosticDistantPast();
    }
    case Kind::all:
        break;
    }
    return diagnosticDistantPast();
}

// ---- drop counts ------------------------------------------------------------------

Json DiagnosticDropCounts::toJson() const
{
    Json object = Json::object();
    object["fileEventLimit"] = std::int64_t(fileEventLimit);
    object["fileByteLimit"] = std::int64_t(fileByteLimit);
    object["totalByteLimit"] = std::int64_t(totalByteLimit);
    object["severeEvents"] = std::int64_t(severeEvents);
    object["evictedEvents"] = std::int64_t(evictedEvents);
    return object;
}

DiagnosticDropCounts DiagnosticDropCounts::fromJson(const Json& json)
{
    namespace pj = platform::json;
    DiagnosticDropCounts counts;
    counts.fileEventLimit = pj::requireInt(json, "fileEventLimit");
    counts.fileByteLimit = pj::requireInt(json, "fileByteLimit");
    counts.totalByteLimit = pj::requireInt(json, "totalByteLimit");
    // These two keys may be absent and then count as zero, unlike the three limits above.
    counts.severeEvents = pj::optionalInt(json, "severeEvents").value_or(0);
    counts.evictedEvents = pj::optionalInt(json, "evictedEvents").value_or(0);
    return counts;
}

// ---- error -------------------------------------------------------------------------

DiagnosticsKitError::DiagnosticsKitError(Kind kind, const QString& message)
    : platform::Error(Domain, qint64(kind),
                      QVariantMap{{platform::Error::LocalizedDescriptionKey,
                                   (kind == Kind::unsafeStorage ? QStringLiteral("Unsafe diagnostics storage: ")
                                                                : QStringLiteral("Diagnostics storage failed: "))
                                       + message},
                                  {QStringLiteral("message"), message}})
{
}

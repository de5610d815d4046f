#pragma once

#include "DiagnosticsKit/DiagnosticEvent.h"
#include "DiagnosticsKit/DiagnosticPrivacyPolicy.h"

#include "Platform/Core/Error.h"

#include <QCalendar>
#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <optional>
#include <variant>
#include <vector>

// The calendar that decides the day of an instant: a calendar system and a time zone.
struct DiagnosticCalendar {
    QCalendar system;
    QTimeZone timeZone;

    // The user's calendar now: Gregorian in the system time zone.
    static DiagnosticCalendar current();
    static DiagnosticCalendar gregorian(const QTimeZone& timeZone);

    // Year, month and day of the instant in this calendar and zone.
    struct Components {
        int year = 0;
        int month = 0;
        int day = 0;
    };
    Components components(const QDateTime& instant) const;
    QDateTime startOfDay(const QDateTime& instant) const;
    // Calendar days in this zone (not multiples of 86400 s); invalid when it cannot be formed.
    QDateTime addingDays(const QDateTime& instant, qint64 days) const;
};

// A data-corrupted decoding error whose debug description is `debugDescription`.
platform::Error diagnosticDataCorrupted(const QString& debugDescription);

// The earliest date the platform represents (0001-01-01T00:00:00Z).
QDateTime diagnosticDistantPast();

struct DiagnosticStoragePolicy {
    // Values below 1 become 1.
    DiagnosticStoragePolicy(qint64 retentionDays, qint64 maximumEventsPerFile, qint64 maximumFileBytes,
                            qint64 maximumTotalBytes);
    static const DiagnosticStoragePolicy& defaultPolicy();

    bool operator==(const DiagnosticStoragePolicy&) const = default;

    qint64 retentionDays;
    qint64 maximumEventsPerFile;
    qint64 maximumFileBytes;
    qint64 maximumTotalBytes;
};

struct DiagnosticConfiguration {
    // The root folder is kept in its standardised form ("." and ".." resolved, links not).
    DiagnosticConfiguration(const QString& rootDirectory, DiagnosticSource source,
                            DiagnosticStoragePolicy storagePolicy = DiagnosticStoragePolicy::defaultPolicy(),
                            DiagnosticPrivacyPolicy privacyPolicy = DiagnosticPrivacyPolicy::defaultPolicy(),
                            DiagnosticCalendar calendar = DiagnosticCalendar::current());

    QString rootDirectory;
    DiagnosticSource source;
    DiagnosticStoragePolicy storagePolicy;
    DiagnosticPrivacyPolicy privacyPolicy;
    DiagnosticCalendar calendar;
};

// A day key, "yyyy-mm-dd".
class DiagnosticDay {
public:
    DiagnosticDay(const QDateTime& date, const DiagnosticCalendar& calendar);
    // Nothing when the text is not a valid day key.
    static std::optional<DiagnosticDay> fromRawValue(const QString& rawValue);

    const QString& rawValue() const { return m_rawValue; }
    QString description() const { return m_rawValue; }

    bool operator==(const DiagnosticDay&) const = default;
    bool operator<(const DiagnosticDay& other) const { return m_rawValue < other.m_rawValue; }

    platform::json::Sorted toJson() const { return platform::json::utf8(m_rawValue); }
    // Throws "Invalid diagnostic day" for an invalid text, a type error for a non-string.
    static DiagnosticDay fromJson(const platform::json::Sorted& json);

private:
    explicit DiagnosticDay(QString rawValue)
        : m_rawValue(std::move(rawValue))
    {
    }
    QString m_rawValue;
};

size_t qHash(const DiagnosticDay& day, size_t seed = 0);

class DiagnosticExportRange {
public:
    enum class Kind { since, last, all };

    static DiagnosticExportRange since(const QDateTime& date) { return DiagnosticExportRange(Kind::since, date, 0); }
    static DiagnosticExportRange last(qint64 days) { return DiagnosticExportRange(Kind::last, {}, days); }
    static DiagnosticExportRange all() { return DiagnosticExportRange(Kind::all, {}, 0); }

    Kind kind() const { return m_kind; }
    const QDateTime& date() const { return m_date; }
    qint64 days() const { return m_days; }

    QDateTime startDate(const QDateTime& now, const DiagnosticCalendar& calendar) const;

    bool operator==(const DiagnosticExportRange& other) const
    {
        return m_kind == other.m_kind && (m_kind != Kind::since || m_date == other.m_date)
            && (m_kind != Kind::last || m_days == other.m_days);
    }

private:
    DiagnosticExportRange(Kind kind, QDateTime date, qint64 days)
        : m_kind(kind)
        , m_date(std::move(date))
        , m_days(days)
    {
    }
    Kind m_kind;
    QDateTime m_date;
    qint64 m_days;
};

enum class DiagnosticAppendOutcome { written, fileEventLimitReached, fileByteLimitReached, totalByteLimitReached };

struct DiagnosticDropCounts {
    qint64 fileEventLimit = 0;
    qint64 fileByteLimit = 0;
    qint64 totalByteLimit = 0;
    qint64 severeEvents = 0;
    qint64 evictedEvents = 0;

    qint64 droppedEvents() const { return fileEventLimit + fileByteLimit + totalByteLimit; }
    bool operator==(const DiagnosticDropCounts&) const = default;

    platform::json::Sorted toJson() const;
    // Throws when a limit key is missing or a value is not an integer.
    static DiagnosticDropCounts fromJson(const platform::json::Sorted& json);
};

struct DiagnosticStorageSummary {
    qint64 totalBytes = 0;
    qint64 dayCount = 0;
    qint64 eventFileCount = 0;
    bool operator==(const DiagnosticStorageSummary&) const = default;
};

struct DiagnosticDaySnapshot {
    DiagnosticDay day;
    std::vector<DiagnosticEvent> events;
    DiagnosticDropCounts dropCounts;
    qint64 decodeFailureCount = 0;
    QStringList eventFileURLs;
    bool operator==(const DiagnosticDaySnapshot&) const = default;
};

// The journal's error: a symbolic link where the journal must not have one, or a storage failure.
class DiagnosticsKitError : public platform::Error {
public:
    enum class Kind { unsafeStorage = 0, storage = 1 };
    static inline const QString Domain = QStringLiteral("DiagnosticsKit.DiagnosticsKitError");

    static DiagnosticsKitError unsafeStorage(const QString& message) { return {Kind::unsafeStorage, message}; }
    static DiagnosticsKitError storage(const QString& message) { return {Kind::storage, message}; }

    Kind kind() const { return Kind(code()); }
    QString message() const { return userInfoValue(QStringLiteral("message")).toString(); }
    QString description() const { return localizedDescription(); }

    bool operator==(const DiagnosticsKitError& other) const
    {
        return kind() == other.kind() && message() == other.message();
    }

private:
    DiagnosticsKitError(Kind kind, const QString& message);
};

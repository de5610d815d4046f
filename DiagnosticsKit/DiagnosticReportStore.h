/*
 * Stores typed daily reports through an actor. The template converts between Report and JSON bytes
 * inside the actor, then hands the file work to the plain functions in diagnosticreports on the
 * global executor and awaits it. The worker closures capture copies of the paths and values they
 * need instead of the actor. Pruning happens only when prune is called; neither write nor read
 * triggers it.
 */
#pragma once

#include "DiagnosticsKit/DiagnosticConfiguration.h"

#include "Platform/Concurrency/Actor.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

// Dates inside report files: RFC 3339 in UTC with milliseconds; read with or without a fraction.
namespace DiagnosticReportCoding {
platform::json::Sorted encodeDate(const QDateTime& date);
// Throws "Invalid diagnostic report timestamp".
QDateTime decodeDate(const platform::json::Sorted& json);
} // namespace DiagnosticReportCoding

// A report type gives `platform::json::Sorted toJson() const` and
// `static Report fromJson(const platform::json::Sorted&)`, with its dates through DiagnosticReportCoding.
template<class Report>
concept DiagnosticReport = requires(const Report& report, const platform::json::Sorted& json) {
    { report.toJson() } -> std::convertible_to<platform::json::Sorted>;
    { Report::fromJson(json) } -> std::convertible_to<Report>;
};

namespace diagnosticreports {
QString standardizedDirectory(const QString& directory);
QString fileURL(const QString& directory, const DiagnosticDay& day);
// Creates the folder when needed and replaces an existing file as a whole.
void writeFile(const QString& directory, const QString& file, const QByteArray& bytes);
// Gives nothing when the file does not exist; other failures are thrown.
std::optional<QByteArray> readFile(const QString& file);
// Deletes reports of days before cutoffDay and keeps the cutoff day itself. Files whose names are
// not a day plus ".json" are left alone.
void prune(const QString& directory, const DiagnosticDay& cutoffDay);
// The first day still kept. The clock is called only when the calendar arithmetic gives an invalid
// date.
DiagnosticDay cutoffDay(const QDateTime& now, qint64 retentionDays, const DiagnosticCalendar& calendar,
                        const std::function<QDateTime()>& clock);
} // namespace diagnosticreports

// One report per calendar day as a pretty-printed JSON file named "<day>.json" in one folder.
template<DiagnosticReport Report>
class DiagnosticReportStore : public platform::Actor {
public:
    using Now = std::function<QDateTime()>;

    // The directory is cleaned once here, so every path built from it later has the same spelling.
    // A retention below 1 is raised to 1.
    DiagnosticReportStore(const QString& directory, qint64 retentionDays, DiagnosticCalendar calendar,
                          Now now = [] { return QDateTime::currentDateTimeUtc(); })
        : platform::Actor(nullptr, QStringLiteral("DiagnosticReportStore"))
        , m_directory(diagnosticreports::standardizedDirectory(directory))
        , m_retentionDays(std::max<qint64>(1, retentionDays))
        , m_calendar(std::move(calendar))
        , m_now(std::move(now))
    {
    }

    const QString& directory() const { return m_directory; }
    qint64 retentionDays() const { return m_retentionDays; }
    const DiagnosticCalendar& calendar() const { return m_calendar; }
    const Now& now() const { return m_now; }

    QString fileURL(const DiagnosticDay& day) const { return diagnosticreports::fileURL(m_directory, day); }

    // Returns the path of the written file. A second report for the same day replaces the first,
    // as the name depends on the day alone.
    QCoro::Task<QString> write(Report report, DiagnosticDay day)
    {
        return isolated([this, report = std::move(report), day]() -> QCoro::Task<QString> {
            const QString file = fileURL(day);
            QByteArray bytes = platform::json::write(platform::json::Sorted(report.toJson()), {.pretty = true});
            bytes.append('\n');
            const QString directory = m_directory;
            auto work1 = platform::runOn(platform::globalExecutor(), [directory, file, bytes] { diagnosticreports::writeFile(directory, file, bytes); });
            co_await work1;
            co_return file;
        });
    }

    // Nothing means there is no file for that day; a file that is present but cannot be turned
    // into a Report ends in an exception.
    QCoro::Task<std::optional<Report>> read(DiagnosticDay day)
    {
        return isolated([this, day]() -> QCoro::Task<std::optional<Report>> {
            const QString file = fileURL(day);
            auto work2 = platform::runOn(platform::globalExecutor(), [file] { return diagnosticreports::readFile(file); });
            const std::optional<QByteArray> bytes = co_await work2;
            if (!bytes)
                co_return std::nullopt;
            co_return Report::fromJson(platform::json::parse(*bytes));
        });
    }

    QCoro::Task<void> prune()
    {
        return isolated([this]() -> QCoro::Task<void> {
            // m_now is passed twice: its reading now is the base for the cutoff, and the function
            // itself is the fallback.
            const DiagnosticDay cutoff = diagnosticreports::cutoffDay(m_now(), m_retentionDays, m_calendar, m_now);
            const QString directory = m_directory;
            auto work3 = platform::runOn(platform::globalExecutor(), [directory, cutoff] { diagnosticreports::prune(directory, cutoff); });
            co_await work3;
        });
    }

private:
    QString m_directory;
    // At least 1, which makes the cutoff no later than the current day, so today's report survives
    // prune.
    qint64 m_retentionDays;
    DiagnosticCalendar m_calendar;
    Now m_now;
};

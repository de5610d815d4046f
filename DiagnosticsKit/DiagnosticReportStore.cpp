/*
 * Holds the parts of the report store that do not depend on the report type: date text, file
 * paths, and reading, writing and pruning files in one folder. The file functions work on plain
 * paths and values, so they can run on a worker thread without touching the store. Each checks for
 * symbolic links before it reads, replaces or deletes a report.
 */
#include "DiagnosticsKit/DiagnosticReportStore.h"

#include "DiagnosticsKit/DiagnosticStore.h"
#include "DiagnosticsKit/JournalFileSystem.h"

#include "Platform/Core/DateFormat.h"

#include <QDir>

namespace fs = diagnosticsfs;

namespace DiagnosticReportCoding {

platform::json::Sorted encodeDate(const QDateTime& date)
{
    return platform::json::utf8(platform::text::formatInternetDateTime(date, true));
}

QDateTime decodeDate(const platform::json::Sorted& json)
{
    if (!json.is_string())
        throw platform::json::typeMismatchError(QStringLiteral("date"), QStringLiteral("String"));
    if (auto date = platform::text::parseInternetDateTime(platform::json::qstring(json.get<std::string>())))
        return *date;
    throw diagnosticDataCorrupted(QStringLiteral("Invalid diagnostic report timestamp"));
}

} // namespace DiagnosticReportCoding

namespace diagnosticreports {

QString standardizedDirectory(const QString& directory) { return QDir::cleanPath(directory); }

QString fileURL(const QString& directory, const DiagnosticDay& day)
{
    return directory + u'/' + day.rawValue() + QStringLiteral(".json");
}

void writeFile(const QString& directory, const QString& file, const QByteArray& bytes)
{
    // The folder has to exist first, because rejectSymbolicLink throws for a missing item; the
    // file is tested for the same reason.
    fs::makeDirectories(directory);
    DiagnosticStore::rejectSymbolicLink(directory);
    if (fs::itemExists(file))
        DiagnosticStore::rejectSymbolicLink(file);
    fs::writeAtomically(file, bytes);
}

std::optional<QByteArray> readFile(const QString& file)
{
    // A day without a report is an ordinary result, not an error.
    if (!fs::itemExists(file))
        return std::nullopt;
    DiagnosticStore::rejectSymbolicLink(fs::parentPath(file));
    DiagnosticStore::rejectSymbolicLink(file);
    return fs::readFile(file);
}

void prune(const QString& directory, const DiagnosticDay& cutoffDay)
{
    if (!fs::itemExists(directory))
        return;
    DiagnosticStore::rejectSymbolicLink(directory);
    for (const fs::Entry& entry : fs::list(directory)) {
        if (entry.info.isSymbolicLink || !entry.info.isRegularFile)
            continue;
        const qsizetype dot = entry.name.lastIndexOf(u'.');
        // Needs at least one character before the last dot, so ".json" and names without a dot are
        // left alone.
        if (dot <= 0 || QStringView(entry.name).sliced(dot + 1) != u"json")
            continue;
        const auto day = DiagnosticDay::fromRawValue(entry.name.left(dot));
        if (!day)
            continue;
        // Compares the days as text, which is date order only while raw values sort by date.
        if (day->rawValue() < cutoffDay.rawValue())
            fs::removeItem(entry.path);
    }
}

DiagnosticDay cutoffDay(const QDateTime& now, qint64 retentionDays, const DiagnosticCalendar& calendar,
                        const std::function<QDateTime()>& clock)
{
    // Today counts as one of the kept days: with 7 days on 10 June the cutoff is 4 June, and 4 to
    // 10 June stay.
    QDateTime cutoff = calendar.addingDays(calendar.startOfDay(now), 1 - retentionDays);
    if (!cutoff.isValid())
        cutoff = clock();
    return DiagnosticDay(cutoff, calendar);
}

} // namespace diagnosticreports

/*
 * Reads the journal back, measures it and removes old parts of it. The public tasks enter through
 * isolated(), wait for prepareOnDemand() and hand their file work to the global executor, with
 * paths and limits copied into the lambda so that it touches no member of the store. Events flow
 * from readDay() through collectEvents() to events() and exportEvents(). Prune and clear change
 * files under the storage lock, while the readers take no lock and see the tree as it is at that
 * moment. Once their file work has succeeded, prune and clear also drop cached entries from
 * m_fileStatesByDay.
 */
#include "DiagnosticsKit/DiagnosticStore.h"

#include "DiagnosticsKit/JournalFileSystem.h"

#include <algorithm>

namespace fs = diagnosticsfs;

namespace {

// The entry's info describes a link itself, so a link to a folder does not pass. Names that
// DiagnosticDay cannot parse fail too, which is why listDays() may dereference fromRawValue()
// after this check.
bool isDayFolder(const fs::Entry& entry)
{
    return !entry.info.isSymbolicLink && entry.info.isDirectory && DiagnosticDay::fromRawValue(entry.name).has_value();
}

bool hasJsonlExtension(const QString& name)
{
    // The extension is what follows the last full stop, exactly "jsonl".
    const qsizetype dot = name.lastIndexOf(u'.');
    // Requiring more than 0 rules out names without a full stop (-1) and names that only begin
    // with one: ".jsonl" fails, "a.b.jsonl" passes.
    return dot > 0 && QStringView(name).sliced(dot + 1) == u"jsonl";
}

} // namespace

// Sorts small keys instead of the events, then moves each event once into its final place.
void DiagnosticStore::sortEvents(std::vector<DiagnosticEvent>& events)
{
    // Sort keys computed once: the instant and the identifier's upper-case text.
    struct Key {
        qint64 msecs;
        QByteArray id;
        // Position in the unsorted input, which leads from a sorted key back to its event.
        size_t index;
    };
    std::vector<Key> keys;
    keys.reserve(events.size());
    for (size_t i = 0; i < events.size(); ++i)
        keys.push_back({events[i].timestamp.toMSecsSinceEpoch(), events[i].id.toByteArray(QUuid::WithoutBraces).toUpper(), i});
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.msecs != b.msecs)
            return a.msecs < b.msecs;
        return a.id < b.id;
    });
    std::vector<DiagnosticEvent> sorted;
    sorted.reserve(events.size());
    // Each index occurs in exactly one key, so no event is moved from twice.
    for (const Key& key : keys)
        sorted.push_back(std::move(events[key.index]));
    events = std::move(sorted);
}

// Merges the files that all launches left for one day. A day without a folder gives an empty
// result, not an error. Symbolic links and anything that is not a regular file are passed over.
DiagnosticStore::ReadResult DiagnosticStore::readDay(const DiagnosticDay& day, const QString& root)
{
    ReadResult result;
    const QString folder = eventsFolder(root) + u'/' + day.rawValue();
    if (!fs::itemExists(folder))
        return result;
    // Checked before listing, because fs::list() itself would follow a link at this path.
    rejectSymbolicLink(folder);
    std::vector<fs::Entry> entries = fs::list(folder);
    // The folder is listed in no fixed order. Sorting by name makes the file list repeatable, and
    // also the order of events that tie in the stable sort below.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const fs::Entry& a, const fs::Entry& b) { return a.name < b.name; });
    for (const fs::Entry& entry : entries) {
        if (entry.info.isSymbolicLink || !entry.info.isRegularFile)
            continue;
        if (entry.name.endsWith(QStringLiteral(".overflow.json"))) {
            // Parsing finishes before the first addition, so a broken overflow file adds one
            // decode failure and no partial counts.
            try {
                const DiagnosticDropCounts counts =
                    DiagnosticDropCounts::fromJson(platform::json::parse(fs::readFile(entry.path)));
                result.dropCounts.fileEventLimit += counts.fileEventLimit;
                result.dropCounts.fileByteLimit += counts.fileByteLimit;
                result.dropCounts.totalByteLimit += counts.totalByteLimit;
                result.dropCounts.severeEvents += counts.severeEvents;
                result.dropCounts.evictedEvents += counts.evictedEvents;
            } catch (const std::exception&) {
                ++result.decodeFailureCount;
            }
            continue;
        }
        if (!hasJsonlExtension(entry.name))
            continue;
        result.eventFileURLs.append(entry.path);
        // This read stands outside any try: an event file that cannot be read ends the whole call,
        // while a bad line inside it is only counted.
        const QByteArray data = fs::readFile(entry.path);
        QByteArrayView rest(data);
        // Cuts the data at newlines without copying. "A\n\nB" gives "A", an empty piece that is
        // skipped, and "B", which is decoded although no newline follows it.
        while (!rest.isEmpty()) {
            const qsizetype end = rest.indexOf('\n');
            const QByteArrayView piece = end < 0 ? rest : rest.first(end);
            rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
            if (piece.isEmpty())
                continue;
            try {
                result.events.push_back(decodeLine(piece));
            } catch (const std::exception&) {
                ++result.decodeFailureCount;
            }
        }
    }
    sortEvents(result.events);
    return result;
}

// Call it under the storage lock. Files of the kept day count towards the total but are not
// candidates, so the total can stay above the limit when that day alone exceeds it. With a limit
// of 100, 60 bytes in the kept day and older files of 30 and 40, the total is 130; removing the 30
// gives 100 and the loop stops.
void DiagnosticStore::trimToTotalLimit(const QString& root, const DiagnosticDay& keepingDay,
                                       qint64 maximumTotalBytes)
{
    qint64 total = 0;
    std::vector<JournalFile> candidates;
    fs::walk(eventsFolder(root), [&](const fs::Entry& entry) {
        if (entry.info.isSymbolicLink || !entry.info.isRegularFile)
            return;
        total += entry.info.size;
        if (fs::lastPathComponent(fs::parentPath(entry.path)) == keepingDay.rawValue())
            return;
        candidates.push_back({entry.path, entry.info.size, entry.info.modificationDate});
    });
    // Age is the file's modification date, not the day its folder is named after.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const JournalFile& a, const JournalFile& b) { return a.date < b.date; });
    for (const JournalFile& candidate : candidates) {
        if (total <= maximumTotalBytes)
            break;
        fs::removeItem(candidate.url);
        total -= candidate.size;
    }
}

// Takes every real folder under the events folder, whatever its name. A single entry of any kind,
// even a hidden one, keeps the folder.
void DiagnosticStore::removeEmptyDayFolders(const QString& root)
{
    for (const fs::Entry& entry : fs::list(eventsFolder(root))) {
        if (entry.info.isSymbolicLink || !entry.info.isDirectory)
            continue;
        if (fs::list(entry.path).empty())
            fs::removeItem(entry.path);
    }
}

QCoro::Task<std::vector<DiagnosticDay>> DiagnosticStore::days()
{
    return isolated([this]() -> QCoro::Task<std::vector<DiagnosticDay>> { co_return co_await listDays(); });
}

// Runs inside the caller's isolated() block, so days() and collectEvents() share it. No events
// folder means no days.
QCoro::Task<std::vector<DiagnosticDay>> DiagnosticStore::listDays()
{
    co_await prepareOnDemand();
    const QString root = m_configuration.rootDirectory;
    auto work1 = platform::runOn(platform::globalExecutor(), [root] {
        std::vector<DiagnosticDay> days;
        const QString events = eventsFolder(root);
        if (!fs::itemExists(events))
            return days;
        rejectSymbolicLink(events);
        for (const fs::Entry& entry : fs::list(events))
            if (isDayFolder(entry))
                days.push_back(*DiagnosticDay::fromRawValue(entry.name));
        // The operands are swapped, which puts the newest day first.
        std::sort(days.begin(), days.end(), [](const DiagnosticDay& a, const DiagnosticDay& b) { return b < a; });
        return days;
    });
    co_return co_await work1;
}

// A day without a folder still gives a snapshot, with no events and zero counts.
QCoro::Task<DiagnosticDaySnapshot> DiagnosticStore::daySnapshot(DiagnosticDay day)
{
    return isolated([this, day]() -> QCoro::Task<DiagnosticDaySnapshot> {
        co_await prepareOnDemand();
        const QString root = m_configuration.rootDirectory;
        auto work2 = platform::runOn(platform::globalExecutor(), [day, root] { return readDay(day, root); });
        ReadResult read = co_await work2;
        co_return DiagnosticDaySnapshot{day, std::move(read.events), read.dropCounts, read.decodeFailureCount,
                                        read.eventFileURLs};
    });
}

QCoro::Task<std::vector<DiagnosticEvent>> DiagnosticStore::events(DiagnosticExportRange range)
{
    return isolated([this, range]() -> QCoro::Task<std::vector<DiagnosticEvent>> {
        auto collecting = collectEvents(range);
        co_return co_await collecting;
    });
}

// Reads the listed days one after another and filters by each event's own timestamp, so a day
// lying partly before the start gives only its later events.
QCoro::Task<std::vector<DiagnosticEvent>> DiagnosticStore::collectEvents(DiagnosticExportRange range)
{
    const std::vector<DiagnosticDay> days = co_await listDays();
    // Taken once, so every day is measured against the same start even if reading takes long.
    const QDateTime start = range.startDate(m_now(), m_configuration.calendar);
    std::vector<DiagnosticEvent> result;
    for (const DiagnosticDay& day : days) {
        co_await prepareOnDemand();
        const QString root = m_configuration.rootDirectory;
        auto work3 = platform::runOn(platform::globalExecutor(), [day, root] { return readDay(day, root); });
        ReadResult read = co_await work3;
        for (DiagnosticEvent& event : read.events)
            if (event.timestamp >= start)
                result.push_back(std::move(event));
    }
    // Days arrive newest first while the events in each ascend. Day 2 with c, d and day 1 with a,
    // b arrive as c, d, a, b and need this sort to become a, b, c, d.
    sortEvents(result);
    co_return result;
}

// Encodes the whole range in memory before touching the destination, so a failure while reading or
// encoding leaves an existing file there as it was. A range without events writes an empty file
// and gives 0.
QCoro::Task<qint64> DiagnosticStore::exportEvents(DiagnosticExportRange range, QString destination)
{
    return isolated([this, range, destination]() -> QCoro::Task<qint64> {
        auto collecting = collectEvents(range);
        const std::vector<DiagnosticEvent> events = co_await collecting;
        QByteArray buffer;
        for (const DiagnosticEvent& event : events)
            buffer.append(encodeLine(event));
        auto work4 = platform::runOn(platform::globalExecutor(), [destination, buffer] {
            const QString folder = fs::parentPath(destination);
            // The folder must exist before it can be checked and before the temporary file of
            // writeAtomically() can be made in it.
            fs::makeDirectories(folder);
            rejectSymbolicLink(folder);
            if (fs::itemExists(destination))
                rejectSymbolicLink(destination);
            fs::writeAtomically(destination, buffer);
        });
        co_await work4;
        co_return qint64(events.size());
    });
}

QCoro::Task<void> DiagnosticStore::prune()
{
    return isolated([this]() -> QCoro::Task<void> { co_await pruneNow(); });
}

// The clock is read once, so the cutoff and today come from the same instant even around midnight.
QCoro::Task<void> DiagnosticStore::pruneNow()
{
    co_await prepareOnDemand();
    const DiagnosticCalendar& calendar = m_configuration.calendar;
    const QDateTime now = m_now();
    const QDateTime startOfToday = calendar.startOfDay(now);
    // Today counts as one of the retained days: 7 gives an offset of -6, keeping today and the six
    // days before it, and 1 gives 0, keeping today only.
    QDateTime cutoffDate = calendar.addingDays(startOfToday, 1 - m_configuration.storagePolicy.retentionDays);
    if (!cutoffDate.isValid())
        cutoffDate = startOfToday;
    const DiagnosticDay cutoffDay = dayKey(cutoffDate, calendar);
    const DiagnosticDay today = dayKey(now, calendar);
    const QString root = m_configuration.rootDirectory;
    const qint64 totalLimit = m_configuration.storagePolicy.maximumTotalBytes;

    auto work5 = platform::runOn(platform::globalExecutor(), [=] {
        // The order matters: removing expired days first lowers the total that trimming sees, and
        // trimming can empty folders, so those are removed last.
        withStorageLock(root, [&] {
            for (const fs::Entry& entry : fs::list(eventsFolder(root))) {
                if (!isDayFolder(entry))
                    continue;
                // A text comparison, which relies on the raw values sorting as text in day order.
                // The cutoff day itself stays.
                if (entry.name < cutoffDay.rawValue())
                    fs::removeItem(entry.path);
            }
            trimToTotalLimit(root, today, totalLimit);
            removeEmptyDayFolders(root);
        });
    });
    co_await work5;
    // Reached only when the file work did not throw. erase() gives the next entry, so the iterator
    // is advanced by hand only for entries that stay.
    for (auto it = m_fileStatesByDay.begin(); it != m_fileStatesByDay.end();) {
        if (it.key() < cutoffDay)
            it = m_fileStatesByDay.erase(it);
        else
            ++it;
    }
}

// Removes everything inside the events folder, not only day folders. The folder itself stays, and
// so does the lock file, which lies in the root.
QCoro::Task<void> DiagnosticStore::clear()
{
    return isolated([this]() -> QCoro::Task<void> {
        co_await prepareOnDemand();
        const QString root = m_configuration.rootDirectory;
        auto work6 = platform::runOn(platform::globalExecutor(), [root] {
            withStorageLock(root, [&] {
                const QString events = eventsFolder(root);
                if (!fs::itemExists(events))
                    return;
                rejectSymbolicLink(events);
                for (const fs::Entry& entry : fs::list(events)) {
                    rejectSymbolicLink(entry.path);
                    fs::removeItem(entry.path);
                }
            });
        });
        co_await work6;
        m_fileStatesByDay.clear();
    });
}

// Bytes include overflow files, but only journal files are counted as event files. A day folder
// holding a 100-byte "a.jsonl" and a 20-byte "a.overflow.json" gives one day, 120 bytes and one
// event file. An empty day folder still counts as a day.
QCoro::Task<DiagnosticStorageSummary> DiagnosticStore::summary()
{
    return isolated([this]() -> QCoro::Task<DiagnosticStorageSummary> {
        co_await prepareOnDemand();
        const QString root = m_configuration.rootDirectory;
        auto work7 = platform::runOn(platform::globalExecutor(), [root] {
            DiagnosticStorageSummary summary;
            const QString events = eventsFolder(root);
            if (!fs::itemExists(events))
                return summary;
            rejectSymbolicLink(events);
            for (const fs::Entry& entry : fs::list(events)) {
                if (!isDayFolder(entry))
                    continue;
                ++summary.dayCount;
                for (const fs::Entry& file : fs::list(entry.path)) {
                    if (file.info.isSymbolicLink || !file.info.isRegularFile)
                        continue;
                    summary.totalBytes += file.info.size;
                    if (hasJsonlExtension(file.name))
                        ++summary.eventFileCount;
                }
            }
            return summary;
        });
        co_return co_await work7;
    });
}

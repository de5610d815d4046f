/*
 * Appends events as JSON lines to one file per launch in a folder per day, within limits for each
 * file and for the whole journal. append queues the calls, appendNow checks an event against the
 * cached state of its day, and writeLine does the disk work on the global executor under an
 * exclusive file lock. The lock file also keeps a tally of the journal's size, so a write need not
 * walk the tree. When space runs out, evict thins and then removes other event files; refused
 * events are counted in an overflow record beside the event file.
 */
#include "DiagnosticsKit/DiagnosticStore.h"

#include "DiagnosticsKit/JournalFileSystem.h"

#include "Platform/Core/Text.h"

#include <QChar>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using Json = platform::json::Sorted;
namespace fs = diagnosticsfs;

namespace {

const QString kEventsFolder = QStringLiteral("events");
const QString kLockFileName = QStringLiteral(".write.lock");
const QString kEventExtension = QStringLiteral(".jsonl");
// Must not end in ".jsonl": evict picks its candidates by that ending, and the overflow records
// have to outlive the events they count.
const QString kOverflowExtension = QStringLiteral(".overflow.json");

bool isNoticeOrAbove(DiagnosticLevel level) { return level >= DiagnosticLevel::notice; }

// Must give the same path as overflowFileURL, so that evictions and drops land in one record:
// "a.jsonl" gives "a.overflow.json".
QString overflowURLForEventFile(const QString& eventFile)
{
    QString stem = eventFile;
    if (stem.endsWith(kEventExtension))
        stem.chop(kEventExtension.size());
    return stem + kOverflowExtension;
}

// Adds evicted events to an event file's overflow record; a damaged record starts from zero.
void addEvictedEvents(const QString& eventFile, qint64 count)
{
    if (count <= 0)
        return;
    const QString url = overflowURLForEventFile(eventFile);
    DiagnosticDropCounts counts;
    try {
        counts = DiagnosticDropCounts::fromJson(platform::json::parse(fs::readFile(url)));
    } catch (const std::exception&) {
        counts = DiagnosticDropCounts();
    }
    counts.evictedEvents += count;
    // Failure to save the count is ignored, so that it cannot stop an eviction that has already
    // freed the space.
    try {
        fs::writeAtomically(url, platform::json::write(counts.toJson()));
    } catch (const std::exception&) {
    }
}

// write may take only part of the data or be interrupted by a signal, so it is repeated from where
// it stopped. On an exception, part of the data may already be in the file.
void writeAll(int fd, const char* data, qsizetype size, const QString& path)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size_t(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw platform::posixError(errno, path);
        }
        data += n;
        size -= n;
    }
}

// Closes the descriptor on every way out, including exceptions; -1 means nothing was opened.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

DiagnosticStore::DiagnosticStore(DiagnosticConfiguration configuration, QUuid launchID, Now now)
    : platform::Actor(nullptr, QStringLiteral("DiagnosticStore"))
    , m_configuration(std::move(configuration))
    , m_launchID(launchID)
    , m_now(std::move(now))
{
    // The first append waits on this event too, so it has to start out set or that append would
    // never proceed.
    m_appendTail.set();
}

std::shared_ptr<DiagnosticStore> DiagnosticStore::create(DiagnosticConfiguration configuration, QUuid launchID,
                                                         Now now)
{
    return std::make_shared<DiagnosticStore>(std::move(configuration), launchID, std::move(now));
}

DiagnosticStore::Now DiagnosticStore::defaultNow()
{
    return [] { return QDateTime::currentDateTimeUtc(); };
}

// ---- names and lines -----------------------------------------------------------

DiagnosticDay DiagnosticStore::dayKey(const QDateTime& date, const DiagnosticCalendar& calendar)
{
    return DiagnosticDay(date, calendar);
}

// Keeps letters, marks, numbers, "-", "_" and "." and turns every other code point into "-", so
// "My App/2" becomes "My-App-2" and no text can add a folder level.
QString DiagnosticStore::fileNameComponent(const QString& text)
{
    QString out;
    out.reserve(text.size());
    for (char32_t scalar : text.toUcs4()) {
        const auto category = QChar::category(scalar);
        // Relies on the order of Qt's category enum, where marks and numbers form one unbroken
        // range and letters another.
        const bool allowed = (category >= QChar::Mark_NonSpacing && category <= QChar::Number_Other)
            || (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other) || scalar == U'-'
            || scalar == U'_' || scalar == U'.';
        if (allowed)
            out.append(QString::fromUcs4(&scalar, 1));
        else
            out.append(u'-');
    }
    // The test counts UTF-16 units but the cut counts whole characters, so the result can still
    // exceed 80 units, though no character is split.
    if (out.size() > 80)
        out = platform::text::graphemePrefix(out, 80);
    if (out.isEmpty())
        return QStringLiteral("diagnostics");
    return out;
}

// Contains no day: one launch uses the same file name in each day folder. The launch ID keeps two
// runs of the same process apart.
QString DiagnosticStore::fileNameStem() const
{
    return fileNameComponent(m_configuration.source.application) + u'-'
        + fileNameComponent(m_configuration.source.process.rawValue()) + u'-'
        + m_launchID.toString(QUuid::WithoutBraces).toLower();
}

QString DiagnosticStore::eventsFolder(const QString& root)
{
    return root + u'/' + kEventsFolder;
}

QString DiagnosticStore::eventFileURL(const DiagnosticDay& day) const
{
    return eventsFolder(m_configuration.rootDirectory) + u'/' + day.rawValue() + u'/' + fileNameStem()
        + kEventExtension;
}

QString DiagnosticStore::overflowFileURL(const DiagnosticDay& day) const
{
    return eventsFolder(m_configuration.rootDirectory) + u'/' + day.rawValue() + u'/' + fileNameStem()
        + kOverflowExtension;
}

Json DiagnosticStore::encodeTimestamp(const QDateTime& date)
{
    return Json(platform::json::utf8(platform::text::formatInternetDateTime(date, true)));
}

QDateTime DiagnosticStore::decodeTimestamp(const Json& json)
{
    if (!json.is_string())
        throw platform::json::typeMismatchError(QStringLiteral("timestamp"), QStringLiteral("String"));
    if (auto date = platform::text::parseInternetDateTime(platform::json::qstring(json.get<std::string>())))
        return *date;
    throw diagnosticDataCorrupted(QStringLiteral("Invalid diagnostic timestamp"));
}

// The newline is the separator by which measureEventFile counts and compact splits, so the JSON
// itself must not contain a raw one.
QByteArray DiagnosticStore::encodeLine(const DiagnosticEvent& event)
{
    QByteArray line = platform::json::write(DiagnosticEventCoding::encode(event, &encodeTimestamp));
    line.append('\n');
    return line;
}

DiagnosticEvent DiagnosticStore::decodeLine(QByteArrayView line)
{
    // Parses without exceptions; a failed parse gives a discarded value, which is then reported as
    // the library's own error.
    Json json = Json::parse(line.begin(), line.end(), nullptr, false);
    if (json.is_discarded())
        throw platform::json::corruptError(QStringLiteral("The given data was not valid JSON."));
    return DiagnosticEventCoding::decode(json, &decodeTimestamp);
}

// ---- file-level operations ------------------------------------------------------

void DiagnosticStore::rejectSymbolicLink(const QString& url)
{
    const auto info = fs::itemInfo(url);
    if (!info)
        throw platform::posixError(ENOENT, url);
    if (info->isSymbolicLink)
        throw DiagnosticsKitError::unsafeStorage(QStringLiteral("symbolic link at ") + fs::lastPathComponent(url));
}

// Gives the bytes and lines already in the file, or zeros when there is none. The content "a\nb"
// has 3 bytes and one newline and is counted as 4 bytes and 2 lines, since writeLine will add the
// missing newline.
DiagnosticStore::FileState DiagnosticStore::measureEventFile(const QString& url)
{
    const QString folder = fs::parentPath(url);
    fs::makeDirectories(folder);
    rejectSymbolicLink(folder);
    if (!fs::itemExists(url))
        return {};
    rejectSymbolicLink(url);
    const QByteArray data = fs::readFile(url);
    // A cut-off last line is closed by the next append: count that byte and line now.
    const qint64 repair = !data.isEmpty() && !data.endsWith('\n') ? 1 : 0;
    return {data.size() + repair, qint64(data.count('\n')) + repair};
}

// Adds one refused event to the overflow record at url. The read, change and rewrite are only
// sound under the storage lock, which recordDrop holds. Failures are passed on, unlike in
// addEvictedEvents.
void DiagnosticStore::countDrop(DiagnosticAppendOutcome outcome, DiagnosticLevel level, const QString& url)
{
    const QString folder = fs::parentPath(url);
    fs::makeDirectories(folder);
    rejectSymbolicLink(folder);
    DiagnosticDropCounts counts;
    if (fs::itemExists(url)) {
        rejectSymbolicLink(url);
        counts = DiagnosticDropCounts::fromJson(platform::json::parse(fs::readFile(url)));
    }
    // Counted in addition to the reason: a dropped error event raises both severeEvents and one of
    // the limit counters.
    if (outcome != DiagnosticAppendOutcome::written && isNoticeOrAbove(level))
        counts.severeEvents += 1;
    switch (outcome) {
    case DiagnosticAppendOutcome::fileEventLimitReached:
        counts.fileEventLimit += 1;
        break;
    case DiagnosticAppendOutcome::fileByteLimitReached:
        counts.fileByteLimit += 1;
        break;
    case DiagnosticAppendOutcome::totalByteLimitReached:
        counts.totalByteLimit += 1;
        break;
    case DiagnosticAppendOutcome::written:
        break;
    }
    fs::writeAtomically(url, platform::json::write(counts.toJson()));
}

// Works out what would remain if only events of notice level and above were kept; the file itself
// is not changed. Lines that cannot be decoded are counted but not kept, so they go with the
// low-level events. Empty lines are not counted at all.
DiagnosticStore::Compaction DiagnosticStore::compact(const QString& url)
{
    const QByteArray data = fs::readFile(url);
    Compaction result;
    QByteArrayView rest(data);
    while (!rest.isEmpty()) {
        const qsizetype end = rest.indexOf('\n');
        const QByteArrayView piece = end < 0 ? rest : rest.first(end);
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
        if (piece.isEmpty())
            continue;
        ++result.lineCount;
        try {
            if (isNoticeOrAbove(decodeLine(piece).level)) {
                result.keptContent.append(piece);
                result.keptContent.append('\n');
                ++result.keptLineCount;
            }
        } catch (const std::exception&) {
        }
    }
    return result;
}

// ---- the storage lock -------------------------------------------------------------

void DiagnosticStore::withStorageLock(const QString& root, const std::function<void()>& body)
{
    withStorageLock(root, [&](int lockFile) {
        struct Forget {
            int fd;
            ~Forget()
            {
                try {
                    writeTally(fd, std::nullopt);
                } catch (const std::exception&) {
                }
            }
        } forget{lockFile};
        body();
    });
}

// The tally is two 64-bit integers in the machine's byte order, bytes and then lines. An empty or
// short file, or a negative number, counts as no tally and leads to a new measurement.
std::optional<DiagnosticStore::Tally> DiagnosticStore::readTally(int lockFile)
{
    qint64 values[2] = {0, 0};
    if (::pread(lockFile, values, sizeof values, 0) != ssize_t(sizeof values) || values[0] < 0 || values[1] < 0)
        return std::nullopt;
    return Tally{values[0], values[1]};
}

void DiagnosticStore::writeTally(int lockFile, const std::optional<Tally>& tally)
{
    if (!tally) {
        // Nothing kept is better than a size that may be short.
        if (::ftruncate(lockFile, 0) != 0)
            throw platform::posixError(errno, QStringLiteral("storage lock"));
        return;
    }
    const qint64 values[2] = {tally->bytes, tally->lines};
    // A tally written only in part would be misleading, so the file is emptied then; an exception
    // follows only if that fails as well.
    if (::pwrite(lockFile, values, sizeof values, 0) != ssize_t(sizeof values) && ::ftruncate(lockFile, 0) != 0)
        throw platform::posixError(errno, QStringLiteral("storage lock"));
}

// Runs body while holding an exclusive lock, which other processes using the same root also wait
// for. Calls must not be nested: a second call opens its own descriptor, and its flock would wait
// for the first one forever.
void DiagnosticStore::withStorageLock(const QString& root, const std::function<void(int lockFile)>& body)
{
    fs::makeDirectories(root);
    rejectSymbolicLink(root);
    Descriptor lock;
    try {
        lock.fd = fs::openNoFollow(root + u'/' + kLockFileName, O_RDWR | O_CREAT, 0600);
    } catch (const DiagnosticsKitError&) {
        throw;
    } catch (const std::exception&) {
        throw DiagnosticsKitError::storage(QStringLiteral("Could not open storage lock"));
    }
    int rc;
    // A signal can interrupt the wait for the lock; that is no failure, so the wait starts again.
    do {
        rc = ::flock(lock.fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        throw DiagnosticsKitError::storage(QStringLiteral("Could not acquire storage lock"));
    // Declared after lock, hence destroyed before it: the file is unlocked while its descriptor is
    // still open.
    struct Unlock {
        int fd;
        ~Unlock() { ::flock(fd, LOCK_UN); }
    } unlock{lock.fd};
    body(lock.fd);
}

void DiagnosticStore::makeFolders(const QString& root)
{
    fs::makeDirectories(root);
    rejectSymbolicLink(root);
    const QString events = eventsFolder(root);
    fs::makeDirectories(events);
    rejectSymbolicLink(events);
}

// ---- writing under the lock ----------------------------------------------------------

qint64 DiagnosticStore::measureJournal(const QString& root)
{
    const QString events = eventsFolder(root);
    if (!fs::itemExists(events))
        return 0;
    qint64 total = 0;
    fs::walk(events, [&](const fs::Entry& entry) {
        if (entry.info.isRegularFile)
            total += entry.info.size;
    });
    return total;
}

// Appends one line if the journal's total limit allows it, making room first when needed. The
// caller must hold the storage lock; a negative lockFile means that no tally is read or kept.
DiagnosticAppendOutcome DiagnosticStore::writeLine(const QString& eventFile, const QString& root,
                                                   const QByteArray& line, qint64 maximumTotalBytes, bool flush,
                                                   int lockFile)
{
    const QString dayFolder = fs::parentPath(eventFile);
    if (!fs::itemExists(dayFolder))
        fs::makeDirectories(dayFolder);
    rejectSymbolicLink(dayFolder);
    const bool exists = fs::itemExists(eventFile);
    if (exists)
        rejectSymbolicLink(eventFile);

    // The size the lock file keeps, unless it has none or is due to be
    // measured; one that would pass the limit is measured before anything
    // is evicted for it.
    const qint64 length = line.size();
    std::optional<Tally> tally = lockFile >= 0 ? readTally(lockFile) : std::nullopt;
    // Measuring again after a fixed number of lines bounds how long an error in the tally can
    // last.
    if (tally && tally->lines >= kLinesPerMeasure)
        tally.reset();
    qint64 total = tally ? tally->bytes : measureJournal(root);
    if (tally && total + length > maximumTotalBytes) {
        tally.reset();
        total = measureJournal(root);
    }
    // Counts the lines since the last measurement, so a fresh one starts at 0.
    const qint64 lines = tally ? tally->lines : 0;
    // Left without a size unless this line is counted on it, when it fails half way too.
    struct KeptTally {
        int fd;
        std::optional<Tally> value;
        ~KeptTally()
        {
            if (fd < 0)
                return;
            try {
                writeTally(fd, value);
            } catch (const std::exception&) {
            }
        }
    } kept{lockFile, std::nullopt};
    // A line longer than the whole limit would not fit even in an empty journal, so nothing is
    // evicted for it.
    if (total + length > maximumTotalBytes && length <= maximumTotalBytes) {
        evict(eventFile, root, total, length, maximumTotalBytes);
        // Eviction also grows the overflow records: measured again.
        total = measureJournal(root);
    }
    if (total + length > maximumTotalBytes) {
        // The total was measured in this call whenever this point is reached, so it can be kept
        // with a line count of 0.
        kept.value = Tally{total, 0};
        return DiagnosticAppendOutcome::totalByteLimitReached;
    }

    Descriptor file;
    if (!fs::itemExists(eventFile)) {
        try {
            // O_EXCL makes the open fail if something has appeared at this path since the test,
            // instead of writing into it.
            file.fd = fs::openNoFollow(eventFile, O_RDWR | O_CREAT | O_EXCL, 0600);
        } catch (const DiagnosticsKitError&) {
            throw;
        } catch (const std::exception&) {
            throw DiagnosticsKitError::storage(QStringLiteral("Could not create event file"));
        }
    } else {
        file.fd = fs::openNoFollow(eventFile, O_RDWR);
    }
    // Moves the write position to the end. The pread below does not move it, so both writes
    // continue from here.
    const off_t end = ::lseek(file.fd, 0, SEEK_END);
    if (end < 0)
        throw platform::posixError(errno, eventFile);
    // A line cut short by an interrupted write is closed first, so it cannot swallow this one.
    if (end > 0) {
        char last = '\n';
        if (::pread(file.fd, &last, 1, end - 1) != 1)
            throw platform::posixError(errno, eventFile);
        if (last != '\n') {
            writeAll(file.fd, "\n", 1, eventFile);
            ++total;
        }
    }
    writeAll(file.fd, line.constData(), line.size(), eventFile);
    // Waits until the data has reached the disk. appendNow asks for this from error level up,
    // where the event may be the last before a crash; lower levels leave the timing to the system.
    if (flush && ::fdatasync(file.fd) != 0)
        throw platform::posixError(errno, eventFile);
    // Reached only after everything succeeded. An earlier exception leaves the value empty, which
    // clears the tally in the destructor.
    kept.value = Tally{total + length, lines + 1};
    return DiagnosticAppendOutcome::written;
}

// Frees space in two passes over the other event files, oldest modification first: the first keeps
// only events of notice level and above, the second deletes whole files. Returns the estimated new
// total, which leaves out the growth of overflow records. It can stay above the target if files
// cannot be changed or too few exist.
qint64 DiagnosticStore::evict(const QString& currentEventFile, const QString& root, qint64 total,
                              qint64 neededSpace, qint64 maximumTotalBytes)
{
    // Frees at least a tenth of the limit so that the next few lines do not each cause an
    // eviction. With a limit of 1000 and a line of 30, the target is 900 and not 970.
    const qint64 amount = std::max(neededSpace, maximumTotalBytes / 10);
    const qint64 target = maximumTotalBytes - amount;
    const QString currentName = fs::lastPathComponent(currentEventFile);
    const QString currentFolder = fs::lastPathComponent(fs::parentPath(currentEventFile));

    std::vector<JournalFile> candidates;
    const QString events = eventsFolder(root);
    fs::walk(events, [&](const fs::Entry& entry) {
        if (!entry.info.isRegularFile || !entry.name.endsWith(kEventExtension))
            return;
        // The folder is compared as well as the name, because the same launch has files of the
        // same name under other days. The current file must stay as it is, since appendNow goes on
        // counting from its cached size.
        if (entry.name == currentName && fs::lastPathComponent(fs::parentPath(entry.path)) == currentFolder)
            return;
        candidates.push_back({entry.path, entry.info.size, entry.info.modificationDate});
    });
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const JournalFile& a, const JournalFile& b) { return a.date < b.date; });

    for (JournalFile& candidate : candidates) {
        if (total <= target)
            break;
        Compaction compaction;
        try {
            compaction = compact(candidate.url);
        } catch (const std::exception&) {
            continue;
        }
        // Nothing would be gained by rewriting a file that holds no removable events.
        if (compaction.keptContent.size() >= candidate.size)
            continue;
        try {
            fs::writeAtomically(candidate.url, compaction.keptContent);
        } catch (const std::exception&) {
            continue;
        }
        try {
            // Rewriting makes the file look new; with its old date back it keeps its place in the
            // order of later evictions. Failing to set the date does not undo the saving.
            fs::setModificationDate(candidate.url, candidate.date);
        } catch (const std::exception&) {
        }
        total -= candidate.size - compaction.keptContent.size();
        addEvictedEvents(candidate.url, compaction.lineCount - compaction.keptLineCount);
        // The second pass subtracts this size, so it must be what is left after thinning or the
        // same bytes would be counted twice.
        candidate.size = compaction.keptContent.size();
    }

    for (const JournalFile& candidate : candidates) {
        if (total <= target)
            break;
        qint64 lines = 0;
        try {
            // Counted before the file is deleted. If it cannot be read, it is still removed, but
            // no events are added to its record.
            lines = compact(candidate.url).lineCount;
        } catch (const std::exception&) {
        }
        try {
            fs::removeItem(candidate.url);
        } catch (const std::exception&) {
            continue;
        }
        total -= candidate.size;
        addEvictedEvents(candidate.url, lines);
    }
    return total;
}

// ---- the store's operations ---------------------------------------------------------

QCoro::Task<void> DiagnosticStore::prepare()
{
    return isolated([this]() -> QCoro::Task<void> {
        if (!m_isPrepared) {
            const QString root = m_configuration.rootDirectory;
            auto work1 = platform::runOn(platform::globalExecutor(), [root] { withStorageLock(root, [&] { makeFolders(root); }); });
            co_await work1;
            m_isPrepared = true;
        }
        co_await pruneNow();
    });
}

// Lets the first append work without a call to prepare; it creates the folders but does not prune.
QCoro::Task<void> DiagnosticStore::prepareOnDemand()
{
    if (m_isPrepared)
        co_return;
    const QString root = m_configuration.rootDirectory;
    auto work2 = platform::runOn(platform::globalExecutor(), [root] { withStorageLock(root, [&] { makeFolders(root); }); });
    co_await work2;
    // Set only after the folders exist, so a failed attempt is repeated by the next append.
    m_isPrepared = true;
}

QCoro::Task<DiagnosticAppendOutcome> DiagnosticStore::append(DiagnosticEvent event)
{
    return isolated([this, event = std::move(event)]() -> QCoro::Task<DiagnosticAppendOutcome> {
        // Each call takes the current tail and puts its own event in its place, with no suspension
        // in between, so every append waits for exactly the one before it. Without this queue, two
        // appends could read the same FileState across the awaits in appendNow, and one update
        // would be lost.
        platform::AsyncEvent previous = m_appendTail;
        platform::AsyncEvent mine;
        m_appendTail = mine;
        struct Release {
            platform::AsyncEvent event;
            // Also runs when the append throws; otherwise all later appends would wait forever.
            ~Release() { event.set(); }
        } release{mine};
        co_await previous;
        auto appending = appendNow(event);
        co_return co_await appending;
    });
}

QCoro::Task<DiagnosticAppendOutcome> DiagnosticStore::appendNow(DiagnosticEvent event)
{
    co_await prepareOnDemand();

    const DiagnosticDay day = dayKey(event.timestamp, m_configuration.calendar);
    // The file is measured only for the first event of a day; after that the cached numbers are
    // carried forward.
    if (!m_fileStatesByDay.contains(day)) {
        const QString url = eventFileURL(day);
        auto work3 = platform::runOn(platform::globalExecutor(), [url] { return measureEventFile(url); });
        const FileState measured = co_await work3;
        m_fileStatesByDay.insert(day, measured);
    }
    const FileState state = m_fileStatesByDay.value(day);

    const DiagnosticStoragePolicy& policy = m_configuration.storagePolicy;
    qint64 eventLimit = policy.maximumEventsPerFile;
    qint64 byteLimit = policy.maximumFileBytes;
    // Debug and info events may fill only seven eighths of a file: with a limit of 1000 events
    // they stop at 875, and the last 125 places are left for notice and above. A limit below 8 has
    // no such reserve, because the division gives 0.
    if (!isNoticeOrAbove(event.level)) {
        eventLimit -= eventLimit / 8;
        byteLimit -= byteLimit / 8;
    }
    if (state.events >= eventLimit)
        {
            auto dropping = recordDrop(DiagnosticAppendOutcome::fileEventLimitReached, event.level, day);
            co_return co_await dropping;
        }

    const QByteArray line = encodeLine(event);
    // A line that fills the file exactly to the limit is still accepted.
    if (state.bytes + line.size() > byteLimit)
        {
            auto dropping = recordDrop(DiagnosticAppendOutcome::fileByteLimitReached, event.level, day);
            co_return co_await dropping;
        }

    const QString url = eventFileURL(day);
    const QString root = m_configuration.rootDirectory;
    const qint64 totalLimit = policy.maximumTotalBytes;
    const bool flush = event.level >= DiagnosticLevel::error;
    auto work4 = platform::runOn(platform::globalExecutor(), [=] {
        DiagnosticAppendOutcome result = DiagnosticAppendOutcome::written;
        withStorageLock(root, [&](int lockFile) { result = writeLine(url, root, line, totalLimit, flush, lockFile); });
        return result;
    });
    const DiagnosticAppendOutcome outcome = co_await work4;
    // The storage lock has been released by now, so recordDrop can take it again.
    if (outcome == DiagnosticAppendOutcome::totalByteLimitReached)
        {
            auto dropping = recordDrop(outcome, event.level, day);
            co_return co_await dropping;
        }

    FileState& updated = m_fileStatesByDay[day];
    // The newline that closes a cut-off last line is already in state.bytes, added by
    // measureEventFile.
    updated.bytes = state.bytes + line.size();
    updated.events = state.events + 1;
    co_return DiagnosticAppendOutcome::written;
}

// Counts the refused event on disk and returns the outcome unchanged for the caller to pass on.
// The cached FileState stays as it was, since the event file did not grow.
QCoro::Task<DiagnosticAppendOutcome> DiagnosticStore::recordDrop(DiagnosticAppendOutcome outcome,
                                                                 DiagnosticLevel level, DiagnosticDay day)
{
    const QString url = overflowFileURL(day);
    const QString root = m_configuration.rootDirectory;
    // Uses the overload that clears the tally, because the overflow record is part of the measured
    // journal and changes size here.
    auto work5 = platform::runOn(platform::globalExecutor(), [=] { withStorageLock(root, [&] { countDrop(outcome, level, url); }); });
    co_await work5;
    co_return outcome;
}

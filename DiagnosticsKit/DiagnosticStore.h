#pragma once

#include "DiagnosticsKit/DiagnosticConfiguration.h"
#include "DiagnosticsKit/DiagnosticEvent.h"

#include "Platform/Concurrency/Actor.h"
#include "Platform/Concurrency/Task.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <functional>
#include <optional>
#include <memory>
#include <vector>

// The diagnostic journal of one launch: appends events to this launch's file
// of each day under the shared storage lock, keeps the per-file and total
// limits, and reads, exports, prunes and clears the journal. Both programs
// write the same tree at once; every write, drop count, eviction, prune and
// clear holds an exclusive lock on ".write.lock" in the root.
class DiagnosticStore : public platform::Actor {
public:
    using Now = std::function<QDateTime()>;

    DiagnosticStore(DiagnosticConfiguration configuration, QUuid launchID, Now now = defaultNow());
    static std::shared_ptr<DiagnosticStore> create(DiagnosticConfiguration configuration, QUuid launchID,
                                                   Now now = defaultNow());
    static Now defaultNow();

    const DiagnosticConfiguration& configuration() const { return m_configuration; }
    const QUuid& launchID() const { return m_launchID; }

    // Makes the folders once, then prunes (every time).
    virtual QCoro::Task<void> prepare();
    // Appends run in call order. Virtual so tests can slow or fail single appends.
    virtual QCoro::Task<DiagnosticAppendOutcome> append(DiagnosticEvent event);

    QCoro::Task<std::vector<DiagnosticDay>> days();
    QCoro::Task<DiagnosticDaySnapshot> daySnapshot(DiagnosticDay day);
    QCoro::Task<std::vector<DiagnosticEvent>> events(DiagnosticExportRange range);
    // Writes the events of the range, one journal line each, to `destination`; gives their number.
    QCoro::Task<qint64> exportEvents(DiagnosticExportRange range, QString destination);
    QCoro::Task<void> prune();
    QCoro::Task<void> clear();
    QCoro::Task<DiagnosticStorageSummary> summary();

    // ---- files on disk --------------------------------------------------------

    struct FileState {
        qint64 bytes = 0;
        qint64 events = 0;
        bool operator==(const FileState&) const = default;
    };
    struct JournalFile {
        QString url;
        qint64 size = 0;
        QDateTime date;
    };
    struct Compaction {
        QByteArray keptContent;
        qint64 keptLineCount = 0;
        qint64 lineCount = 0;
    };
    struct ReadResult {
        std::vector<DiagnosticEvent> events;
        DiagnosticDropCounts dropCounts;
        qint64 decodeFailureCount = 0;
        QStringList eventFileURLs;
    };

    static DiagnosticDay dayKey(const QDateTime& date, const DiagnosticCalendar& calendar);
    static QString fileNameComponent(const QString& text);
    QString fileNameStem() const;
    QString eventFileURL(const DiagnosticDay& day) const;
    QString overflowFileURL(const DiagnosticDay& day) const;

    static QByteArray encodeLine(const DiagnosticEvent& event);
    static platform::json::Sorted encodeTimestamp(const QDateTime& date);
    // Throws "Invalid diagnostic timestamp".
    static QDateTime decodeTimestamp(const platform::json::Sorted& json);
    static DiagnosticEvent decodeLine(QByteArrayView line);

    static FileState measureEventFile(const QString& url);
    static void countDrop(DiagnosticAppendOutcome outcome, DiagnosticLevel level, const QString& url);
    static Compaction compact(const QString& url);
    static void rejectSymbolicLink(const QString& url);

    // Runs `body` holding the exclusive storage lock of `root`. The journal's
    // size kept in the lock file is forgotten afterwards (the body may have
    // changed the journal), so the next line measures the journal again.
    static void withStorageLock(const QString& root, const std::function<void()>& body);
    // The same for a body that keeps that size true itself, given the lock
    // file's descriptor (see writeLine).
    static void withStorageLock(const QString& root, const std::function<void(int lockFile)>& body);

    // The journal's size as the last line written left it, kept in the lock
    // file so that every writing process sees it, and how many lines were
    // counted on it since the journal was last measured. A lock file
    // without one (empty, or from an earlier build) has none.
    struct Tally {
        qint64 bytes = 0;
        qint64 lines = 0;
    };
    static std::optional<Tally> readTally(int lockFile);
    static void writeTally(int lockFile, const std::optional<Tally>& tally);
    // Lines counted on a tally before the journal is measured again, which
    // bounds what a writer that does not keep the tally adds unseen.
    static constexpr qint64 kLinesPerMeasure = 256;

    // Under the storage lock: write one line, evicting old files when the total would pass its limit.
    static DiagnosticAppendOutcome writeLine(const QString& eventFile, const QString& root, const QByteArray& line,
                                             qint64 maximumTotalBytes, bool flush, int lockFile = -1);
    static qint64 evict(const QString& currentEventFile, const QString& root, qint64 total, qint64 neededSpace,
                        qint64 maximumTotalBytes);
    static qint64 measureJournal(const QString& root);

    static ReadResult readDay(const DiagnosticDay& day, const QString& root);
    static void trimToTotalLimit(const QString& root, const DiagnosticDay& keepingDay, qint64 maximumTotalBytes);
    static void removeEmptyDayFolders(const QString& root);
    static void makeFolders(const QString& root);
    // The folder of the day folders under the journal root.
    static QString eventsFolder(const QString& root);
    // Events ascending by timestamp, then by identifier text; stable.
    static void sortEvents(std::vector<DiagnosticEvent>& events);

private:
    QCoro::Task<void> prepareOnDemand();
    QCoro::Task<DiagnosticAppendOutcome> appendNow(DiagnosticEvent event);
    QCoro::Task<DiagnosticAppendOutcome> recordDrop(DiagnosticAppendOutcome outcome, DiagnosticLevel level,
                                                    DiagnosticDay day);
    QCoro::Task<std::vector<DiagnosticDay>> listDays();
    QCoro::Task<std::vector<DiagnosticEvent>> collectEvents(DiagnosticExportRange range);
    QCoro::Task<void> pruneNow();

    DiagnosticConfiguration m_configuration;
    QUuid m_launchID;
    Now m_now;
    bool m_isPrepared = false;
    QHash<DiagnosticDay, FileState> m_fileStatesByDay;
    // Appends run one after another, also while one waits for its file work.
    platform::AsyncEvent m_appendTail;
};

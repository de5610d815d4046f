// The cloud inventory scan: every record name of the zone, by type, without fields.
#include "Cumulet/InventoryScan.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncLogger.h"

#include "Platform/Concurrency/Task.h"

using namespace platform;
using namespace platform::cloud;

namespace {

std::optional<QDateTime> later(const std::optional<QDateTime>& a, const std::optional<QDateTime>& b)
{
    // A missing date loses to a present one, two missing dates give nullopt, and on a tie `a` is
    // returned.
    if (!a)
        return b;
    if (!b)
        return a;
    return *b > *a ? b : a;
}

qint64 distinctCount(const QMap<QString, QSet<QString>>& found)
{
    qint64 n = 0;
    // A name counts once per type, but again under another type: {Note: {a, b}, Tag: {a}} gives 3.
    for (const auto& names : found)
        n += names.size();
    return n;
}

const char* caseName(CloudInventoryScanError::Case kind)
{
    switch (kind) {
    case CloudInventoryScanError::Case::stalled: return "stalled";
    case CloudInventoryScanError::Case::noProgress: return "noProgress";
    case CloudInventoryScanError::Case::cancelled: return "cancelled";
    }
    return "";
}

} // namespace

Error CloudInventoryScanError::toError() const
{
    // The case becomes the error code and the count goes into the user info, so `from` can rebuild
    // the value after it has travelled as a plain Error.
    Error e(ErrorDomain, qint64(kind),
            QStringLiteral("The cloud inventory scan ended (%1) after %2 records").arg(QLatin1String(caseName(kind))).arg(scannedRecords));
    e.setUserInfoValue(QStringLiteral("scannedRecords"), scannedRecords);
    return e;
}

std::optional<CloudInventoryScanError> CloudInventoryScanError::from(const Error& error)
{
    // The code is checked before the cast so that no unknown value becomes a Case. The nullopt for
    // foreign errors is how callers tell a deliberate end of the scan from, say, a network
    // failure.
    if (error.domain() != ErrorDomain || error.code() < 0 || error.code() > 2)
        return std::nullopt;
    return CloudInventoryScanError{Case(error.code()), error.userInfoValue(QStringLiteral("scannedRecords")).toLongLong()};
}

// Gathers what one page fetch delivers on top of the totals of earlier pages, so progress
// continues instead of restarting at zero. The stop reason has a lock because the watchdog and a
// cancel set it from outside the operation's callbacks.
ZoneIdentifierCollector::ZoneIdentifierCollector(QMap<QString, qint64> baseCounts,
                                                 std::optional<QDateTime> baseModificationDate, qint64 baseBatchCount)
    : latestModificationDate(std::move(baseModificationDate))
    , m_baseCounts(std::move(baseCounts))
    , m_baseBatchCount(baseBatchCount)
{
}

qsizetype ZoneIdentifierCollector::record(const QString& recordType, const QString& recordName,
                                          const std::optional<QDateTime>& modified)
{
    // Repeats aren't filtered here; the sets in scanCloudInventory remove them. The returned size
    // covers this page only and paces the progress reports.
    identifiers.append({recordType, recordName});
    m_pageCounts[recordType] += 1;
    if (modified && (!latestModificationDate || *modified > *latestModificationDate))
        latestModificationDate = modified;
    return identifiers.size();
}

CloudScanProgress ZoneIdentifierCollector::progress() const
{
    CloudScanProgress p;
    p.countsByRecordType = m_baseCounts;
    // Base {Note: 10} plus page {Note: 3, Tag: 2} gives {Note: 13, Tag: 2} and 15 scanned. Names
    // aren't compared with earlier pages, so this interim total can exceed the distinct count
    // reported after the page.
    for (auto it = m_pageCounts.cbegin(); it != m_pageCounts.cend(); ++it)
        p.countsByRecordType[it.key()] += it.value();
    for (const qint64 n : std::as_const(p.countsByRecordType))
        p.scannedRecords += n;
    p.latestModificationDate = latestModificationDate;
    p.serverBatchCount = m_baseBatchCount + pageBatchCount;
    return p;
}

bool ZoneIdentifierCollector::stop(StopReason reason)
{
    std::lock_guard lock(m_stopLock);
    // The first reason wins. A stall noticed just after a cancel can't change what is reported,
    // and the result tells the caller whether its reason was taken.
    if (m_stopReason)
        return false;
    m_stopReason = reason;
    return true;
}

std::optional<ZoneIdentifierCollector::StopReason> ZoneIdentifierCollector::stopReason() const
{
    std::lock_guard lock(m_stopLock);
    return m_stopReason;
}

void ScanActivityMonitor::recordActivity(Clock::Duration at)
{
    std::lock_guard lock(m_lock);
    // Callbacks may get the lock in a different order than they read the clock. Taking the maximum
    // keeps the time from moving backwards, which could make the watchdog see a stall too early.
    m_lastActivity = std::max(m_lastActivity, at);
}

Clock::Duration ScanActivityMonitor::lastActivity() const
{
    std::lock_guard lock(m_lock);
    return m_lastActivity;
}

namespace InventoryScan {

namespace {
std::optional<Error> stopError(const ZoneIdentifierCollector& collector)
{
    const auto reason = collector.stopReason();
    if (!reason)
        return std::nullopt;
    // The count includes the base from earlier pages. The noProgress case can't arise here, as it
    // takes a comparison of tokens between pages.
    const qint64 scanned = collector.progress().scannedRecords;
    return reason == ZoneIdentifierCollector::StopReason::stalled ? CloudInventoryScanError::stalled(scanned).toError()
                                                                  : CloudInventoryScanError::cancelled(scanned).toError();
}
} // namespace

ZoneIdentifierPage buildPage(const ZoneIdentifierCollector& collector)
{
    ZoneIdentifierPage page;
    page.identifiers = collector.identifiers;
    // If the fetch broke off before the final token, the last intermediate one lets the scan
    // resume partway through the page.
    page.changeToken = collector.finalToken ? collector.finalToken : collector.intermediateToken;
    // After an error the zone can't be regarded as finished, whatever the zone result said before.
    page.moreComing = collector.error ? true : collector.moreComing;
    // The stop reason takes precedence over the operation's error: a cancelled operation may
    // report an error of its own, which would hide whether a stall or a cancel caused it.
    page.failure = stopError(collector);
    if (!page.failure)
        page.failure = collector.error;
    page.latestModificationDate = collector.latestModificationDate;
    page.serverBatchCount = collector.pageBatchCount;
    return page;
}

std::optional<CloudInventoryScanError> progressCheck(const ZoneIdentifierPage& page,
                                                     const std::optional<ChangeToken>& current, qint64 distinct)
{
    if (!page.moreComing)
        return std::nullopt;
    // More records announced with no token, or with the one the request started from, would repeat
    // the same request endlessly. On the first page `current` is empty, so any token passes.
    if (!page.changeToken || (current && *page.changeToken == *current))
        return CloudInventoryScanError::noProgress(distinct);
    return std::nullopt;
}

} // namespace InventoryScan

// Pages through the zone from its beginning, carrying the token forward. Names from a failed page
// are kept as well, and since a resumed fetch may deliver them again, they are collected in sets.
QCoro::Task<QMap<QString, QSet<QString>>>
CoreDataSyncEngine::scanCloudInventory(std::function<void(const CloudScanProgress&)> onProgress, TaskContext context)
{
    QMap<QString, QSet<QString>> found;
    std::optional<ChangeToken> token;
    std::optional<QDateTime> latest;
    qint64 batches = 0;
    // Clears a cancel left from before this scan. The flag covers the time between pages, when
    // there is no running operation to cancel, including the wait before a retry.
    m_inventoryScanCancelled = false;
    for (;;) {
        if (m_inventoryScanCancelled)
            throw CloudInventoryScanError::cancelled(distinctCount(found)).toError();
        // The next page starts from distinct counts, so repeats counted in the last page's
        // progress don't carry over.
        QMap<QString, qint64> counts;
        for (auto it = found.cbegin(); it != found.cend(); ++it)
            counts.insert(it.key(), it.value().size());
        auto fetching = fetchZoneIdentifierPage(token, counts, latest, batches, onProgress);
        const ZoneIdentifierPage page = co_await fetching;

        for (const auto& [type, name] : page.identifiers)
            found[type].insert(name);
        latest = later(latest, page.latestModificationDate);
        batches += page.serverBatchCount;
        const qint64 distinct = distinctCount(found);
        // Page callbacks report only at intervals, so this report adds the remainder of the page
        // and replaces the interim total with the distinct one.
        if (onProgress) {
            CloudScanProgress progress;
            for (auto it = found.cbegin(); it != found.cend(); ++it)
                progress.countsByRecordType.insert(it.key(), it.value().size());
            progress.scannedRecords = distinct;
            progress.latestModificationDate = latest;
            progress.serverBatchCount = batches;
            onProgress(progress);
        }
        qCInfo(syncLogger, "Cloud inventory page done: %lld records, %lld batches, moreComing: %d",
               static_cast<long long>(distinct), static_cast<long long>(batches), int(page.moreComing));

        if (page.failure) {
            // A stall or cancel ends the scan at once, without the retry offered to other errors.
            if (CloudInventoryScanError::from(*page.failure))
                throw *page.failure;
            // Advancing before the wait makes a retry continue after the part already received.
            // Without a new token the same stretch is fetched again, and the sets absorb the
            // repeats.
            if (page.changeToken)
                token = page.changeToken;
            qCWarning(syncLogger, "Cloud inventory scan interrupted at %lld records: %s", static_cast<long long>(distinct),
                      qUtf8Printable(page.failure->localizedDescription()));
            auto waiting = waitIfRecoverable(*page.failure, context);
            if (co_await waiting)
                continue;
            throw *page.failure;
        }
        if (!page.moreComing)
            co_return found;
        // `token` still holds what this page was requested with, so the check must come before the
        // assignment below.
        if (const auto stop = InventoryScan::progressCheck(page, token, distinct))
            throw stop->toError();
        token = page.changeToken;
    }
}

void CoreDataSyncEngine::cancelInventoryScan()
{
    // Set before the handle test so that a cancel between two pages is still seen at the top of
    // the scan loop.
    m_inventoryScanCancelled = true;
    if (!m_inventoryScan)
        return;
    qCInfo(syncLogger, "Cancelling the cloud inventory scan");
    // The reason must be recorded before the operation is cancelled, because its completion may
    // follow at once and buildPage reads the reason there.
    m_inventoryScan->collector->stop(ZoneIdentifierCollector::StopReason::cancelled);
    m_inventoryScan->box->cancel();
}

// Runs a single fetch operation and waits for it. The callbacks fill the collector, the completion
// block turns it into a page, and the event wakes this coroutine. Fetch errors come back in the
// page's `failure` instead of being thrown, so names received before the error aren't lost.
QCoro::Task<ZoneIdentifierPage>
CoreDataSyncEngine::fetchZoneIdentifierPage(std::optional<ChangeToken> since, QMap<QString, qint64> baseCounts,
                                            std::optional<QDateTime> baseModificationDate, qint64 baseBatchCount,
                                            std::function<void(const CloudScanProgress&)> onProgress)
{
    const ZoneID zone = zoneID();
    auto collector = std::make_shared<ZoneIdentifierCollector>(baseCounts, baseModificationDate, baseBatchCount);
    Clock* const clock = m_clock;
    // Starting at the current time gives the server the full stall limit for its first answer. The
    // watchdog and `touch` must read the same clock kind, or the difference would mean nothing.
    auto monitor = std::make_shared<ScanActivityMonitor>(clock->now(ClockKind::Boot));
    auto box = std::make_shared<CancellableOperationBox>();
    // Published before the operation starts, so a cancel can already reach this page.
    m_inventoryScan = InventoryScanHandle{box, collector};

    // Detached with a context of its own, so it runs until it finds a stall or is cancelled below.
    // It captures the shared objects but not the engine.
    const TaskHandle<void> watchdog =
        detach(TaskContext(), [monitor, clock, collector, box](const TaskContext& c) -> QCoro::Task<void> {
            for (;;) {
                try {
                    auto sleeping = sleepFor(InventoryScan::watchdogInterval, c.token(), SleepOptions{clock, ClockKind::Boot});
                    co_await sleeping;
                } catch (const Error&) {
                    co_return;
                }
                if (c.isCancelled())
                    co_return;
                // Silence is noticed at the first check past the limit, so up to about one
                // interval late: with a limit of 60 s and checks every 10 s, between 60 and 70 s.
                if (clock->now(ClockKind::Boot) - monitor->lastActivity() < InventoryScan::stallAfter)
                    continue;
                collector->stop(ZoneIdentifierCollector::StopReason::stalled);
                box->cancel();
                co_return;
            }
        });

    struct Outcome {
        std::mutex mutex;
        std::optional<ZoneIdentifierPage> page;
        AsyncEvent done;
    };
    // Shared ownership lets the completion block store its page even if this coroutine is already
    // gone.
    auto outcome = std::make_shared<Outcome>();
    const auto touch = [monitor, clock] { monitor->recordActivity(clock->now(ClockKind::Boot)); };

    ZoneConfiguration configuration;
    configuration.previousServerChangeToken = since;
    // An empty list requests no field values. The type, name and modification date used below
    // belong to the record itself.
    configuration.desiredKeys = QStringList();
    auto operation = std::make_shared<FetchRecordZoneChangesOperation>(QList<ZoneID>{zone},
                                                                      QMap<ZoneID, ZoneConfiguration>{{zone, configuration}});
    operation->recordWasChangedBlock = [collector, touch, onProgress](const RecordID& id, const Result<Record>& result) {
        // Comes before the result test because a record that failed is still a sign of life from
        // the server.
        touch();
        if (!result.value)
            return;
        const QDateTime modified = result.value->modificationDate();
        const qsizetype n = collector->record(result.value->recordType(), id.recordName,
                                              modified.isValid() ? std::optional<QDateTime>(modified) : std::nullopt);
        // The count restarts with each page, so reports fall on multiples within the page, not
        // within the whole scan.
        if (n % InventoryScan::progressEvery == 0 && onProgress)
            onProgress(collector->progress());
    };
    // Deletions add nothing to the inventory, but a long run of them must not look like a stall.
    operation->recordWithIDWasDeletedBlock = [touch](const RecordID&, const QString&) { touch(); };
    operation->recordZoneChangeTokensUpdatedBlock = [collector, touch](const ZoneID&, const std::optional<ChangeToken>& token,
                                                                       const QByteArray&) {
        touch();
        ++collector->pageBatchCount;
        // An update without a token counts as a batch but leaves the previous resume point in
        // place.
        if (token)
            collector->intermediateToken = token;
    };
    operation->recordZoneFetchResultBlock = [collector, touch](const ZoneID&,
                                                               const Result<FetchRecordZoneChangesOperation::ZoneResult>& result) {
        touch();
        if (result.value) {
            collector->finalToken = result.value->serverChangeToken;
            collector->moreComing = result.value->moreComing;
        } else {
            // The final token stays unset here, so buildPage falls back to the intermediate one.
            collector->error = result.error;
        }
    };
    operation->fetchRecordZoneChangesResultBlock = [collector, outcome](const std::optional<Error>& error) {
        // An error already given for the zone is kept, and the operation's overall error only
        // fills the gap.
        if (error && !collector->error)
            collector->error = error;
        ZoneIdentifierPage page = InventoryScan::buildPage(*collector);
        {
            std::lock_guard lock(outcome->mutex);
            outcome->page = std::move(page);
        }
        // Signalled after the page is stored and the lock released, since the waiting coroutine
        // may resume at once and takes the same mutex.
        outcome->done.set();
    };
    operation->qualityOfService = 25; // user-initiated

    // An operation that never started calls no completion block, so the page has to be supplied
    // here or the wait below would not end.
    if (!box->start(operation, m_privateDatabase)) {
        ZoneIdentifierPage page;
        page.moreComing = true;
        page.latestModificationDate = baseModificationDate;
        page.failure = InventoryScan::buildPage(*collector).failure;
        // Uses the recorded stop reason if there is one; otherwise the refused start is reported
        // as a cancel.
        if (!page.failure || !CloudInventoryScanError::from(*page.failure))
            page.failure = CloudInventoryScanError::cancelled(0).toError();
        std::lock_guard lock(outcome->mutex);
        outcome->page = std::move(page);
        outcome->done.set();
    }
    co_await outcome->done;
    watchdog.cancel();
    // From here until the next page, a cancel finds no handle and works through the flag alone.
    m_inventoryScan.reset();
    std::lock_guard lock(outcome->mutex);
    co_return std::move(*outcome->page);
}

// The total is optional for the sync: an Error from the scan becomes a log entry and nullopt, and
// the download goes ahead without it.
QCoro::Task<std::optional<qint64>> CoreDataSyncEngine::countCloudRecordsForInitialSync(TaskContext context)
{
    qCInfo(syncLogger, "Initial sync: counting cloud records first");
    // Holding a value marks the count as running. Once it is reset, progress tasks that arrive
    // late are ignored.
    m_publishedCountingProgress = 0;
    publishFetchProgress(SyncFetchProgress::countingCloudRecords(0));
    // A weak pointer keeps the progress callback, which the fetch operation holds, from extending
    // the engine's life.
    const std::weak_ptr<CoreDataSyncEngine> weak = std::static_pointer_cast<CoreDataSyncEngine>(shared_from_this());
    const auto onProgress = [weak](const CloudScanProgress& progress) {
        const auto engine = weak.lock();
        if (!engine)
            return;
        const qint64 scanned = progress.scannedRecords;
        engine->spawnIsolated(TaskContext(), [raw = engine.get(), scanned](const TaskContext&) {
            // Progress tasks may run late or out of order, so only a higher number is published:
            // after 400, a delayed 200 is dropped.
            if (raw->m_publishedCountingProgress && *raw->m_publishedCountingProgress < scanned) {
                raw->m_publishedCountingProgress = scanned;
                raw->publishFetchProgress(SyncFetchProgress::countingCloudRecords(scanned));
            }
        });
    };
    std::optional<Error> failure;
    try {
        auto scanning = scanCloudInventory(onProgress, context);
        const QMap<QString, QSet<QString>> found = co_await scanning;
        const qint64 total = distinctCount(found);
        qCInfo(syncLogger, "Initial sync: expecting %lld records", static_cast<long long>(total));
        m_publishedCountingProgress.reset();
        co_return total;
    } catch (const Error& e) {
        failure = e;
    }
    qCWarning(syncLogger, "Initial sync: counting cloud records failed, downloading without a total: %s",
              qUtf8Printable(failure->localizedDescription()));
    QString line = QStringLiteral("Couldn't count records at the sync location, downloading without a total\u2026");
    // Errors other than a stall or cancel, noProgress among them, keep the general wording.
    if (const auto scan = CloudInventoryScanError::from(*failure)) {
        if (scan->kind == CloudInventoryScanError::Case::stalled)
            line = QStringLiteral("The sync location didn't respond while counting records, downloading without a total\u2026");
        else if (scan->kind == CloudInventoryScanError::Case::cancelled)
            line = QStringLiteral("Counting records at the sync location was cancelled, downloading without a total\u2026");
    }
    appendSyncLog(line, SyncLogEntry::Level::warning);
    m_publishedCountingProgress.reset();
    co_return std::nullopt;
}

QCoro::Task<std::optional<qint64>> CoreDataSyncEngine::expectedTotalForRound(TaskContext context)
{
    // A stored token means the round only fetches changes since then, so a count of the whole zone
    // would be no use as its total.
    if (CoreDataSyncState::restoreToken(m_state.zoneChangeToken) || !m_configuration.countsRecordsBeforeInitialSync)
        co_return std::nullopt;
    auto counting = countCloudRecordsForInitialSync(context);
    const std::optional<qint64> total = co_await counting;
    // The count turns errors, a cancellation among them, into nullopt, so the context is checked
    // here before the round goes on.
    context.checkCancellation();
    // Done after the count, which can take long enough for the account state to change.
    auto confirming = confirmAccountIfNeeded(context);
    co_await confirming;
    co_return total;
}

// The fetch round: the database change feed, then the zone's pages into the store.
#include "Cumulet/CoreDataSyncEngine.h"

#include "Cumulet/SyncLogger.h"

#include "StratovaCore/CloudKitHelpers.h"

using namespace platform;
using namespace platform::cloud;

namespace {

QString tokenText(const std::optional<ChangeToken>& token)
{
    return token ? token->description() : QStringLiteral("nil");
}

QString zonesText(const QList<ZoneID>& zones)
{
    QStringList names;
    for (const ZoneID& zone : zones)
        names << zone.description();
    return QLatin1Char('[') + names.join(QStringLiteral(", ")) + QLatin1Char(']');
}

// Translates the feed's reason into the engine's own. A reason that no case names gives nullopt,
// which fetchChanges reads as no removal, so local data is not deleted for it.
std::optional<ZoneRemovalReason> removalFor(ZoneDeletionReason reason)
{
    switch (reason) {
    case ZoneDeletionReason::Deleted: return ZoneRemovalReason::deleted;
    case ZoneDeletionReason::Purged: return ZoneRemovalReason::purged;
    case ZoneDeletionReason::EncryptedDataReset: return ZoneRemovalReason::encryptedDataReset;
    }
    return std::nullopt;
}

} // namespace

QCoro::Task<ZoneRecordPage> CoreDataSyncEngine::fetchZoneRecordPage(std::optional<ChangeToken> since,
                                                                    QStringList desiredKeys, TaskContext context)
{
    auto fetching = ZoneRecordPages::fetch(m_privateDatabase, zoneID(), since, desiredKeys, context);
    co_return co_await fetching;
}

QCoro::Task<void> CoreDataSyncEngine::fetchAllChanges()
{
    // The strong pointer keeps the engine alive while the pipeline works; the closure run on the
    // engine holds only a raw pointer.
    auto self = std::static_pointer_cast<CoreDataSyncEngine>(shared_from_this());
    return runInPipeline(TaskContext(), [self](const TaskContext& inside) -> QCoro::Task<void> {
        // Copied because `inside` is a reference, and a coroutine must not count on a reference
        // outliving its first suspension.
        const TaskContext context = inside;
        auto onThisEngine = self->onEngine([engine = self.get(), context]() -> QCoro::Task<void> {
            auto fetching = engine->performFetch(context);
            co_await fetching;
        });
        co_await onThisEngine;
    });
}

QCoro::Task<void> CoreDataSyncEngine::performFetch(TaskContext context)
{
    // Returns quietly, without an error, when syncing is off or the mode is not full. Callers
    // cannot tell this from a round that found nothing.
    if (!m_isSyncEnabled || m_mode != Mode::full)
        co_return;
    // Stands outside the reported operation: an open account decision throws here, before
    // fetchChanges runs or the status turns to syncing.
    auto confirming = confirmAccountIfNeeded(context);
    co_await confirming;
    auto reported = runReported(SyncOperationReport::Kind::fetch, context, [this](TaskContext bound) -> QCoro::Task<void> {
        auto round = fetchChanges(bound);
        co_await round;
    });
    co_await reported;
}

QCoro::Task<void> CoreDataSyncEngine::fetchChanges(TaskContext context)
{
    qCInfo(syncLogger, "FetchChanges started: %s",
           qUtf8Printable(tokenText(CoreDataSyncState::restoreToken(m_state.databaseChangeToken))));
    appendSyncLog(QStringLiteral("Fetching changes from the sync location\u2026"), SyncLogEntry::Level::progress,
                  QStringLiteral("fetch-phase"));
    updateSyncStatus(CloudSyncStatus::syncing());

    // Holds the error beyond the catch block, where co_await is not allowed, so that the relations
    // can still be replayed afterwards.
    std::optional<Error> failure;
    try {
        std::optional<qint64> expectedTotal;
        auto counting = expectedTotalForRound(context);
        expectedTotal = co_await counting;

        auto reading = fetchDatabaseChanges(context);
        const DatabaseChanges changes = co_await reading;
        // A removal takes precedence over listed modifications. The zone is then handled and read
        // anew, whether or not the feed also named it as changed.
        if (!changes.removal) {
            if (!changes.zones.isEmpty()) {
                auto zones = fetchZoneChanges(changes.zones, expectedTotal, context);
                co_await zones;
            }
        } else {
            // handleZoneRemoved may delete local data, so the account is confirmed once more
            // directly before it.
            auto confirming = confirmAccountIfNeeded(context);
            co_await confirming;
            auto removing = handleZoneRemoved(*changes.removal, context);
            co_await removing;
            // Reads the newly made zone from its start, as handleZoneRemoved dropped the zone
            // token. The expected total was worked out before the removal and no longer fits,
            // hence nullopt.
            auto zones = fetchZoneChanges({ZoneID(m_configuration.zoneName)}, std::nullopt, context);
            co_await zones;
        }
        // Only now: a zone read that failed is listed again by the next round's feed.
        if (changes.token) {
            m_state.databaseChangeToken = CoreDataSyncState::archiveToken(*changes.token);
            saveState();
        }
        // Comes after the zone pages, whose records may be the targets that waiting relations
        // need. True is passed after a complete round, false after a failed one.
        auto replaying = replayPendingRelations(true);
        co_await replaying;
        updateSyncStatus(CloudSyncStatus::idle());
        co_return;
    } catch (const Error& e) {
        failure = e;
    }

    qCWarning(syncLogger, "Fetch changes completed with error: %s", qUtf8Printable(failure->debugDescription()));
    // An error from this replay is only logged. Letting it out would hide the failure that ended
    // the round, and that one is recorded and thrown below.
    try {
        auto replaying = replayPendingRelations(false);
        co_await replaying;
    } catch (const Error& e) {
        qCWarning(syncLogger, "Pending relation replay after a failed fetch: %s", qUtf8Printable(e.localizedDescription()));
    }
    recordFailure(*failure);
    throw *failure;
}

QCoro::Task<CoreDataSyncEngine::DatabaseChanges> CoreDataSyncEngine::fetchDatabaseChanges(TaskContext context)
{
    DatabaseChanges changes;
    // Follows the feed page by page from the saved token and gathers the result in `changes`.
    // Apart from dropping an expired token it saves nothing; fetchChanges stores the final token
    // once the zones are read.
    std::optional<ChangeToken> since = CoreDataSyncState::restoreToken(m_state.databaseChangeToken);
    for (;;) {
        DatabaseChangesPage page;
        std::optional<Error> failure;
        try {
            auto request = m_privateDatabase.databaseChanges(since);
            page = co_await request;
            // Confirmed after the answer and before the page is used. If the account changed
            // during the request, this throws or verifies anew, and a page from another account is
            // not taken in.
            auto confirming = confirmAccountIfNeeded(context);
            co_await confirming;
        } catch (const Error& e) {
            failure = e;
        }
        if (failure) {
            if (isCancellation(*failure))
                throw *failure;
            // Else every later round would fail on the same token.
            if (CKError::contains(*failure, ErrorCode::ChangeTokenExpired) && since) {
                qCWarning(syncLogger, "Database change token expired, reading the database changes from the start");
                since.reset();
                m_state.databaseChangeToken.reset();
                saveState();
                continue;
            }
            auto waiting = waitIfRecoverable(*failure, context);
            if (co_await waiting)
                continue;
            throw *failure;
        }

        for (const ZoneID& zone : std::as_const(page.modifications)) {
            if (zone.zoneName != m_configuration.zoneName) {
                qCInfo(syncLogger, "The zone %s I'm not interested.", qUtf8Printable(zone.zoneName));
                continue;
            }
            // The zone can turn up on several pages, or again after a restart from the beginning;
            // it is still listed once, so fetchZoneChanges reads it once.
            if (!changes.zones.contains(zone))
                changes.zones.append(zone);
        }
        for (const cloud::ZoneDeletion& deletion : std::as_const(page.deletions)) {
            if (deletion.zoneID.zoneName == m_configuration.zoneName)
                changes.removal = removalFor(deletion.reason);
        }
        qCInfo(syncLogger, "Fetch database changes completed with token: %s", qUtf8Printable(page.changeToken.description()));
        // Each page's token replaces the one before and also starts the next request. With pages
        // ending in tokens A, B and C, the requests go out with the saved token, A and B, and C is
        // returned.
        changes.token = page.changeToken;
        since = page.changeToken;
        if (!page.moreComing)
            co_return changes;
    }
}

QCoro::Task<void> CoreDataSyncEngine::fetchZoneChanges(QList<ZoneID> zones, std::optional<qint64> expectedTotal,
                                                       TaskContext context)
{
    qCInfo(syncLogger, "fetchZoneChanges for id: %s", qUtf8Printable(zonesText(zones)));
    publishFetchProgress(SyncFetchProgress::fetching(0, expectedTotal));
    if (zones.isEmpty())
        co_return;
    qint64 fetched = 0;
    qsizetype current = 0;
    // The index moves on only when a zone has no further pages. Retries, expired tokens and
    // further pages all stay on the same zone.
    while (current < zones.size()) {
        const ZoneID zone = zones[current];
        // Read from the state on every turn, so it picks up the token saved after the last page,
        // or none if an expired one was just reset.
        const std::optional<ChangeToken> since = CoreDataSyncState::restoreToken(m_state.zoneChangeToken);
        std::optional<Error> failure;
        ZoneChangesPage page;
        QList<Record> records;
        try {
            auto request = m_privateDatabase.recordZoneChanges(zone, since);
            page = co_await request;
            // Between download and save: a page read while the account was changing is not written
            // to the store unless the account is confirmed.
            auto confirming = confirmAccountIfNeeded(context);
            co_await confirming;
            // An error on one record does not fail the page. The record is logged and left out of
            // both the save and the count.
            for (const auto& [id, result] : std::as_const(page.modificationResults)) {
                if (result.value)
                    records.append(*result.value);
                else
                    qCWarning(syncLogger, "Record %s changed with error: %s", qUtf8Printable(id.recordName),
                              qUtf8Printable(result.error ? result.error->localizedDescription() : QString()));
            }
            auto saving = saveZoneChanges(records, page.deletions);
            co_await saving;
        } catch (const Error& e) {
            failure = e;
        }
        if (failure) {
            if (isCancellation(*failure))
                throw *failure;
            // An expired token means reading the zone again from its start. This applies only when
            // a token was sent, which keeps the loop from repeating the same failing request for
            // ever.
            if (CKError::contains(*failure, ErrorCode::ChangeTokenExpired) && since) {
                qCWarning(syncLogger, "Change token expired, resetting token and trying again");
                m_state.zoneChangeToken.reset();
                saveState();
                continue;
            }
            qCWarning(syncLogger, "Fetch zone changes for %s error: %s", qUtf8Printable(zone.zoneName),
                      qUtf8Printable(failure->localizedDescription()));
            auto waiting = waitIfRecoverable(*failure, context);
            if (co_await waiting)
                continue;
            throw *failure;
        }

        // Counted after the save, so a page that failed and is read again counts once. Pages of
        // 200 and 50 records publish 200 and then 250.
        fetched += records.size();
        // There is a tracker only when the context belongs to a reported operation; without one,
        // the fetch goes on uncounted.
        if (auto tracker = SyncOperationTracker::current(context)) {
            tracker->addRecords(records.size());
            tracker->addDeletedRecords(page.deletions.size());
        }
        publishFetchProgress(SyncFetchProgress::fetching(fetched, expectedTotal));
        // Moves forward only after the page has been saved. If saving fails, the old token stays
        // and the same page is fetched again; the other order would lose its changes.
        m_state.zoneChangeToken = CoreDataSyncState::archiveToken(page.changeToken);
        saveState();
        if (!page.moreComing)
            ++current;
    }
}

// Saving records into the zone and deleting them, with the retry ladder of a
// failed batch: recreate records the cloud lost, merge conflicts by last
// writer (at most 3 rounds), wait out a retry-after, split into independent
// groups, give up with the most telling error.
#include "Cumulet/CoreDataSyncEngine.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/BatchSplitting.h"
#include "Cumulet/ConflictMerge.h"
#include "Cumulet/SyncLogger.h"

#include "StratovaCore/CloudKitHelpers.h"
#include "Platform/Core/Localization.h"

using namespace platform;
using platform::cloud::Record;
using platform::cloud::RecordID;

namespace {

// The most IDs that deleteCloudRecords puts into one request: 1000 deletions go out as 400, 400
// and 200.
constexpr qsizetype kDeletionChunkSize = 400;
// Counted per modifyRecords call. A conflict that remains after the third merge goes on to the
// wait, split and give-up steps.
constexpr int kMaxMergeRounds = 3;

// Removes the staged files of recreated records however the call ends.
struct StagedFiles {
    // As a member of ModifyCall these paths live in the coroutine's frame, so the files are
    // removed on return and on throw, but not before the last attempt has been sent.
    QSet<QString> paths;
    ~StagedFiles() { AssetStaging::removeStagedAssets(paths); }
};

// Looks at the error itself and at the one wrapped inside it, because uploadBatches packs a
// cancellation together with the records saved so far.
bool endsTheRun(const Error& error)
{
    const auto [saved, underlying] = CloudKitPartialModifyError::unpack(error);
    return BatchSplitting::isCancellation(error) || BatchSplitting::isCancellation(underlying);
}

// Only cloud errors are reduced to a representative one; any other error is passed on unchanged.
Error picked(const Error& error)
{
    return cloud::isCloudError(error) ? BatchSplitting::representativeError(error) : error;
}

// Made as a cancellation so that the loops over batches and groups stop at it, instead of noting a
// failure and sending the next batch.
Error waitCutShort() { return cancellationError(QStringLiteral("The retry wait was ended")); }

// What one request or nested call gave: a value, or the error it threw. The
// loops below await these, so no await sits in a try block of a loop.
struct Sent {
    QList<Record> saved;
    std::optional<Error> error;
};

// Only platform errors become a value; an exception of another type still passes through to the
// caller.
QCoro::Task<Sent> settled(QCoro::Task<QList<Record>> task)
{
    Sent sent;
    try {
        sent.saved = co_await task;
    } catch (const Error& e) {
        sent.error = e;
    }
    co_return std::move(sent);
}

// The same for tasks without a result: no error means success.
QCoro::Task<std::optional<Error>> settled(QCoro::Task<void> task)
{
    std::optional<Error> error;
    try {
        co_await task;
    } catch (const Error& e) {
        error = e;
    }
    co_return std::move(error);
}

// One atomic save request: the saved records, or the request's error, or one
// error made of the failed records.
QCoro::Task<Sent> saveOnce(cloud::Database database, QList<Record> records, cloud::SavePolicy savePolicy)
{
    Sent sent;
    try {
        auto request = database.modifyRecords(records, QList<RecordID>(), savePolicy, true);
        const cloud::ModifyRecordsOutcome answer = co_await request;
        cloud::PartialErrors failed;
        // A result holds either the saved record or the reason it failed. Failures are collected
        // with their record IDs, which the later steps need in order to match them to the batch.
        for (const auto& entry : answer.saveResults) {
            if (entry.second.value)
                sent.saved.append(*entry.second.value);
            else if (entry.second.error)
                failed.append(cloud::PartialError{entry.first, *entry.second.error});
        }
        // With no failures this leaves the error unset, which modifyRecords takes as success.
        sent.error = ConflictMerge::combinedModifyError(failed);
    } catch (const Error& e) {
        sent.error = e;
    }
    // An atomic request saves all records or none, so a partly filled list must not be reported as
    // saved.
    if (sent.error)
        sent.saved.clear();
    co_return std::move(sent);
}

// One atomic delete request: its error, or the error of the first failed ID.
QCoro::Task<std::optional<Error>> deleteOnce(cloud::Database database, QList<RecordID> recordIDs)
{
    std::optional<Error> error;
    try {
        auto request = database.modifyRecords(QList<Record>(), recordIDs, cloud::SavePolicy::IfServerRecordUnchanged, true);
        const cloud::ModifyRecordsOutcome answer = co_await request;
        // Keeps only the first failure, since in an atomic request one failed ID means that none
        // was deleted.
        for (const auto& entry : answer.deleteResults) {
            if (entry.second) {
                error = *entry.second;
                break;
            }
        }
    } catch (const Error& e) {
        error = e;
    }
    co_return std::move(error);
}

// The state of one modifyRecords call: the batch as it stands, the merge
// rounds taken, the names already offered for recreation and the staged files
// of the fresh records (removed however the call ends).
struct ModifyCall {
    // Shrinks or changes between rounds: recreation swaps records in it, and a merge leaves only
    // those worth sending again.
    QList<Record> current;
    int round = 0;
    // Grows with each offer and is never cleared during the call, so a record that stays missing
    // cannot keep the loop going.
    QSet<QString> recreatedNames;
    StagedFiles recreatedFiles;
    Sent sent;
    QList<RecordID> offered;
    QList<Record> fresh;
    std::optional<ConflictMerge::MergeResult> merge;
    bool waited = false;
    std::optional<QList<QList<Record>>> groups;
    QList<Record> saved;

    // Needs sent.error to be set, as it reads the missing IDs out of it.
    QList<RecordID> unofferedMissingIDs() const
    {
        QList<RecordID> ids;
        for (const RecordID& id : ConflictMerge::missingRecordIDs(current, *sent.error))
            if (!recreatedNames.contains(id.recordName))
                ids.append(id);
        return ids;
    }

    void takeFreshRecords()
    {
        // Marks all offered names, not just those that came back: with three offered and two
        // recreated, the third is not offered again either.
        for (const RecordID& id : std::as_const(offered))
            recreatedNames.insert(id.recordName);
        // Registers the staged files before the batch is rebuilt, so they are removed however the
        // call goes on.
        recreatedFiles.paths.unite(AssetStaging::stagedAssetURLs(fresh));
        current = ConflictMerge::replacingMissingRecords(current, offered, fresh);
        qCInfo(syncLogger, "Missing cloud records: recreating %lld of %lld record(s)",
               static_cast<long long>(fresh.size()), static_cast<long long>(offered.size()));
    }

    // Needs merge to be set. The tracker may be null, in which case the round still counts but no
    // totals are kept.
    void takeMerge(const std::shared_ptr<SyncOperationTracker>& tracker)
    {
        ++round;
        if (tracker) {
            tracker->addConflictRetry();
            tracker->addDroppedConflicts(merge->lost.size());
        }
        if (!merge->lost.isEmpty())
            qCInfo(syncLogger, "Upload conflicts: %lld record(s) lost to newer cloud copies",
                   static_cast<long long>(merge->lost.size()));
        if (!merge->resend.isEmpty())
            qCInfo(syncLogger, "Upload conflicts: retrying %lld record(s) after last-write-wins merge (round %d)",
                   static_cast<long long>(merge->resend.size()), round);
        // Records that lost to a newer cloud copy leave the batch here, so they are also absent
        // from the list that modifyRecords returns.
        current = merge->resend;
    }
};

} // namespace

QCoro::Task<QList<Record>> CoreDataSyncEngine::uploadRecords(QList<Record> records, cloud::SavePolicy savePolicy,
                                                             RecreateMissing recreateMissing, TaskContext task)
{
    // The count serves only the log entries; the split into batches is left to planUploadBatches,
    // which gets every record.
    const qsizetype oversized = BatchSplitting::oversizedRecordCount(records);
    if (oversized > 0) {
        for (const Record& record : std::as_const(records)) {
            if (!CKRecord::exceedsRecommendedInlinePayloadLimit(record))
                continue;
            qCCritical(syncLogger, "Record %s %s inline payload ~%lld bytes exceeds the sync location's limit; uploading alone",
                       qUtf8Printable(record.recordType()), qUtf8Printable(record.recordID().recordName),
                       static_cast<long long>(CKRecord::estimatedInlinePayloadSize(record)));
        }
        appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.uploading-%d-large-records"), QStringLiteral("Uploading %lld oversized record separately\u2026"), QStringLiteral("Uploading %lld oversized records separately\u2026"), oversized),
                      SyncLogEntry::Level::warning);
    }
    auto sending = uploadBatches(BatchSplitting::planUploadBatches(records, BatchSplitting::UploadBatchSize), savePolicy,
                                 std::move(recreateMissing), task);
    auto result = co_await sending;
    co_return std::move(result);
}

// Sends the batches one after another and goes on past a failed one. If the second of three fails,
// the first and third are still saved, and the error thrown at the end carries their records
// together with the second batch's error. Only a cancellation ends the loop early.
QCoro::Task<QList<Record>> CoreDataSyncEngine::uploadBatches(QList<QList<Record>> batches, cloud::SavePolicy savePolicy,
                                                             RecreateMissing recreateMissing, TaskContext task)
{
    QList<Record> saved;
    std::optional<Error> firstError;
    Sent sent;
    for (const QList<Record>& batch : std::as_const(batches)) {
        if (batch.isEmpty())
            continue;
        // The records saved so far travel inside the error, so the caller can still take note of
        // them.
        if (task.isCancelled())
            throw CloudKitPartialModifyError{saved, cancellationError()}.toError();
        auto sending = settled(modifyRecords(batch, savePolicy, recreateMissing, task));
        sent = co_await sending;
        if (!sent.error) {
            saved.append(sent.saved);
            continue;
        }
        const Error failure = *sent.error;
        // A batch that was split further throws an error that already carries saved records.
        // Unpacking adds them to this list and keeps only the inner error, so the wrapping stays
        // one level deep however often batches are split.
        const std::pair<QList<Record>, Error> unpacked = CloudKitPartialModifyError::unpack(failure);
        saved.append(unpacked.first);
        if (endsTheRun(failure))
            throw CloudKitPartialModifyError{saved, unpacked.second}.toError();
        if (!firstError)
            firstError = unpacked.second;
    }
    if (firstError)
        throw CloudKitPartialModifyError{saved, *firstError}.toError();
    co_return std::move(saved);
}

// Tries one batch until it is saved, emptied or given up. The steps run from the specific to the
// general: recreate, merge, wait, split, leave out, throw. Splitting goes through uploadBatches
// back into this method with smaller batches, and each of those calls starts with its own merge
// rounds and recreated names.
QCoro::Task<QList<Record>> CoreDataSyncEngine::modifyRecords(QList<Record> batch, cloud::SavePolicy savePolicy,
                                                             RecreateMissing recreateMissing, TaskContext task)
{
    if (batch.isEmpty())
        co_return QList<Record>();
    // Everything a round needs lives here, outside the loop's body.
    ModifyCall call;
    call.current = std::move(batch);
    for (;;) {
        auto sending = saveOnce(m_privateDatabase, call.current, savePolicy);
        call.sent = co_await sending;
        // Each request is atomic, so earlier rounds have saved nothing and the last answer is the
        // complete list.
        if (!call.sent.error)
            co_return std::move(call.sent.saved);

        // Records the cloud no longer has: offered once each to recreateMissing.
        call.offered = recreateMissing ? call.unofferedMissingIDs() : QList<RecordID>();
        if (!call.offered.isEmpty()) {
            auto recreating = recreateMissing(call.offered);
            call.fresh = co_await recreating;
            call.takeFreshRecords();
            appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.recreating-%d-records"), QStringLiteral("Re-creating %lld record missing from the sync location\u2026"), QStringLiteral("Re-creating %lld records missing from the sync location\u2026"), call.fresh.size()),
                          SyncLogEntry::Level::warning);
            // Nothing is left to send, which counts as success with no saved records.
            if (call.current.isEmpty())
                co_return QList<Record>();
            // Sends the changed batch without using up a merge round.
            continue;
        }

        // Gives none once the rounds are used up or when the error is not one that can be merged.
        call.merge = call.round < kMaxMergeRounds ? ConflictMerge::lastWriterWinsMerge(call.current, *call.sent.error)
                                                  : std::nullopt;
        if (call.merge) {
            call.takeMerge(SyncOperationTracker::current(task));
            if (!call.merge->lost.isEmpty())
                appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.skipped-%d-records"), QStringLiteral("Skipped uploading %lld record \u2014 its copy in the sync location is newer"), QStringLiteral("Skipped uploading %lld records \u2014 their copies in the sync location are newer"), call.merge->lost.size()),
                              SyncLogEntry::Level::warning);
            // Every record lost to a newer cloud copy, so there is nothing to send and no error to
            // report.
            if (call.current.isEmpty())
                co_return QList<Record>();
            continue;
        }

        // True means the wait ran to its end, and the same batch is sent again unchanged.
        auto waiting = waitIfRecoverable(*call.sent.error, task);
        call.waited = co_await waiting;
        if (call.waited)
            continue;
        // A wait cut short by stop() or cancellation: nothing is sent again.
        if (cloudKitRetryAfterSeconds(*call.sent.error))
            throw waitCutShort();

        // None means the batch cannot be divided any further, and the error is handled as final
        // below.
        call.groups = BatchSplitting::independentGroups(call.current, *call.sent.error);
        if (call.groups) {
            qCCritical(syncLogger, "Atomic/limit failure for %lld records, retrying %lld independent group(s)",
                       static_cast<long long>(call.current.size()), static_cast<long long>(call.groups->size()));
            appendSyncLog(QStringLiteral("The sync location rejected a ") + QString::number(call.current.size()) +
                              QStringLiteral("-record batch; retrying in smaller groups\u2026"),
                          SyncLogEntry::Level::warning);
            const auto tracker = SyncOperationTracker::current(task);
            if (tracker)
                tracker->addBatchSplit();
            auto sendingGroups = uploadBatches(*call.groups, savePolicy, recreateMissing, task);
            // Awaited here rather than handed to the caller, so that this call's staged files stay
            // on disk until the groups have been sent.
            call.saved = co_await sendingGroups;
            co_return std::move(call.saved);
        }

        // A record refused for its own size, sent alone, never holds back the
        // others: the operation leaves it out and goes on.
        if (call.current.size() == 1 && CKError::contains(*call.sent.error, cloud::ErrorCode::LimitExceeded)) {
            if (const auto tracker = SyncOperationTracker::current(task)) {
                const Record& record = call.current.first();
                qCCritical(syncLogger, "Record %s %s is too large to sync; left out", qUtf8Printable(record.recordType()),
                           qUtf8Printable(record.recordID().recordName));
                appendSyncLog(QStringLiteral("Left out a record too large to sync: ") + record.recordType() +
                                  QLatin1Char(' ') + record.recordID().recordName,
                              SyncLogEntry::Level::warning);
                tracker->addLeftOut(record.recordID());
                co_return QList<Record>();
            }
        }
        const Error failure = picked(*call.sent.error);
        qCCritical(syncLogger, "Modify records error: %s", qUtf8Printable(failure.localizedDescription()));
        throw failure;
    }
}

// The account is confirmed before the first deletion. Chunks run in order and the first failing
// one ends the run: later chunks are not sent, while those already deleted stay deleted.
QCoro::Task<void> CoreDataSyncEngine::deleteCloudRecords(QList<RecordID> recordIDs, TaskContext context)
{
    return isolated([this, recordIDs, context]() -> QCoro::Task<void> {
        auto confirming = confirmAccountIfNeeded(context);
        co_await confirming;
        for (const QList<RecordID>& chunk : BatchSplitting::chunked(recordIDs, kDeletionChunkSize)) {
            auto deleting = deleteRecords(chunk, context);
            co_await deleting;
        }
    });
}

// Follows the same ladder as modifyRecords, without the recreate and merge steps: send, wait,
// split, throw.
QCoro::Task<void> CoreDataSyncEngine::deleteRecords(QList<RecordID> recordIDs, TaskContext task)
{
    std::optional<Error> error;
    bool waited = false;
    for (;;) {
        // Checked before each attempt, so a cancellation that arrives during a wait stops the next
        // request.
        task.checkCancellation();
        auto deleting = deleteOnce(m_privateDatabase, recordIDs);
        error = co_await deleting;
        if (!error)
            co_return;

        auto waiting = waitIfRecoverable(*error, task);
        waited = co_await waiting;
        if (waited)
            continue;
        if (cloudKitRetryAfterSeconds(*error))
            throw waitCutShort();

        const std::optional<QList<QList<RecordID>>> groups = BatchSplitting::independentGroups(recordIDs, *error);
        if (groups) {
            qCCritical(syncLogger, "Atomic/limit failure for %lld deletions, retrying %lld independent group(s)",
                       static_cast<long long>(recordIDs.size()), static_cast<long long>(groups->size()));
            const auto tracker = SyncOperationTracker::current(task);
            if (tracker)
                tracker->addBatchSplit();
            // Each group comes back through deleteRecords and may be split again there.
            auto deleting = deleteRecordGroups(*groups, task);
            co_await deleting;
            co_return;
        }

        const Error failure = picked(*error);
        qCCritical(syncLogger, "Delete records error: %s", qUtf8Printable(failure.localizedDescription()));
        throw failure;
    }
}

// Goes on past a failed group so that one bad ID does not keep the others from being deleted. If
// groups 1 and 3 fail, group 2 is still deleted and the error of group 1 is thrown.
QCoro::Task<void> CoreDataSyncEngine::deleteRecordGroups(QList<QList<RecordID>> groups, TaskContext task)
{
    std::optional<Error> firstError;
    std::optional<Error> failure;
    for (const QList<RecordID>& group : std::as_const(groups)) {
        if (group.isEmpty())
            continue;
        auto deleting = settled(deleteRecords(group, task));
        failure = co_await deleting;
        if (!failure)
            continue;
        // A cancellation is passed on at once, and the remaining groups are not sent.
        if (endsTheRun(*failure))
            throw *failure;
        if (!firstError)
            firstError = CloudKitPartialModifyError::unpack(*failure).second;
    }
    if (firstError)
        throw *firstError;
}

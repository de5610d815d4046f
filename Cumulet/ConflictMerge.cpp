/*
 * Turns failed record uploads into an error to report and records to send again.
 * combinedModifyError folds per-item failures into one error; the other functions read such an
 * error against the batch that was sent. For missing records, missingRecordIDs names them and
 * replacingMissingRecords moves the sent changes onto fresh copies supplied by the caller.
 * Conflicts are settled by update date. Nothing is fetched or sent here.
 */
#include "Cumulet/ConflictMerge.h"

#include "Cumulet/Syncable.h"

#include <QHash>
#include <QSet>

using platform::Error;
using platform::cloud::FieldValue;
using platform::cloud::PartialErrors;
using platform::cloud::Record;
using platform::cloud::RecordID;
namespace cloud = platform::cloud;
namespace Code = platform::cloud::ErrorCode;

namespace ConflictMerge {

QDateTime recordDate(const Record& record)
{
    const FieldValue v = record.value(Syncable::updateDateKey);
    // A missing, mistyped or invalid date counts as year 1, so such a record loses to one with a
    // later date and ties with another undated one.
    if (v.type() == FieldValue::Type::Date && v.toDate().isValid())
        return v.toDate();
    // The distant past.
    return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

std::optional<Error> combinedModifyError(const PartialErrors& failures)
{
    if (failures.isEmpty())
        return std::nullopt;
    if (failures.size() == 1)
        return failures.first().error;
    // BatchRequestFailed marks an item rejected because of others in its batch. When every failure
    // is of that kind, the first can stand for them all.
    const bool allCasualties = std::all_of(failures.cbegin(), failures.cend(), [](const cloud::PartialError& f) {
        return cloud::isCloudError(f.error) && f.error.code() == Code::BatchRequestFailed;
    });
    if (allCasualties)
        return failures.first().error;
    // The transport keeps retry-after on the items; the combined error carries
    // the largest of them so the caller waits once before resending.
    Error combined = cloud::makePartialFailure(failures);
    // Waits of 3 and 10 seconds give 10. If no item carries a wait, the key is not set here.
    std::optional<double> wait;
    for (const cloud::PartialError& f : failures) {
        if (!cloud::isCloudError(f.error))
            continue;
        if (const auto seconds = cloud::retryAfterSeconds(f.error); seconds && (!wait || *seconds > *wait))
            wait = seconds;
    }
    if (wait)
        combined.setUserInfoValue(cloud::ErrorRetryAfterKey, *wait);
    return combined;
}

QList<RecordID> missingRecordIDs(const QList<Record>& batch, const Error& error)
{
    if (!cloud::isCloudError(error))
        return {};
    // This error is about a single record but is not read for an ID, so the record is certain only
    // in a batch of one.
    if (error.code() == Code::UnknownItem)
        return batch.size() == 1 ? QList<RecordID>{batch.first().recordID()} : QList<RecordID>{};
    const auto items = cloud::partialErrors(error);
    if (!items)
        return {};
    // Only IDs from this batch are accepted, each listed once and in the order of the errors.
    QSet<RecordID> inBatch;
    for (const Record& r : batch)
        inBatch.insert(r.recordID());
    QList<RecordID> out;
    for (const auto& item : *items) {
        const RecordID* id = std::get_if<RecordID>(&item.itemID);
        if (id && inBatch.contains(*id) && cloud::isCloudError(item.error) && item.error.code() == Code::UnknownItem
            && !out.contains(*id))
            out.append(*id);
    }
    return out;
}

QList<Record> replacingMissingRecords(const QList<Record>& batch, const QList<RecordID>& missingIDs,
                                      const QList<Record>& freshRecords)
{
    const QSet<RecordID> missing(missingIDs.cbegin(), missingIDs.cend());
    QHash<RecordID, Record> fresh;
    for (const Record& r : freshRecords)
        fresh.insert(r.recordID(), r);
    QList<Record> out;
    for (const Record& sent : batch) {
        if (!missing.contains(sent.recordID())) {
            out.append(sent);
            continue;
        }
        auto it = fresh.find(sent.recordID());
        // A missing record without a fresh copy is dropped, so the result can be shorter than the
        // batch.
        if (it == fresh.end())
            continue;
        Record replacement = it.value();
        // Keys already changed on the fresh copy win: if it changed "a" and the sent record
        // changed "a" and "b", just "b" is carried over. The list is taken before setValue can add
        // to it.
        const QStringList freshKeys = replacement.changedKeys();
        for (const QString& key : sent.changedKeys())
            if (!freshKeys.contains(key))
                replacement.setValue(key, sent.value(key));
        out.append(replacement);
    }
    return out;
}

std::optional<MergeResult> lastWriterWinsMerge(const QList<Record>& batch, const Error& error)
{
    if (!cloud::isCloudError(error))
        return std::nullopt;
    // Keyed by record name without the zone, which relies on names being unique within a batch.
    QHash<QString, Error> conflicts;
    if (error.code() == Code::ServerRecordChanged) {
        if (auto client = cloud::clientRecord(error))
            conflicts.insert(client->recordID().recordName, error);
    } else if (auto items = cloud::partialErrors(error)) {
        for (const auto& item : *items) {
            const RecordID* id = std::get_if<RecordID>(&item.itemID);
            if (id && cloud::isCloudError(item.error) && item.error.code() == Code::ServerRecordChanged)
                conflicts.insert(id->recordName, item.error);
        }
    }
    // No result means there was no conflict to settle, so the error needs other handling.
    if (conflicts.isEmpty())
        return std::nullopt;

    MergeResult result;
    for (const Record& record : batch) {
        const QString name = record.recordID().recordName;
        auto it = conflicts.constFind(name);
        if (it == conflicts.cend()) {
            // Records without a conflict of their own are resent as they are.
            result.resend.append(record);
            continue;
        }
        auto server = cloud::serverRecord(it.value());
        // Without the server's copy there is nothing to merge onto, so the record is given up as
        // lost.
        if (!server) {
            result.lost.append(name);
            continue;
        }
        // The copy in the error is preferred; the batch's record fills in when there is none.
        const Record local = cloud::clientRecord(it.value()).value_or(record);
        // A tie goes to the local record. If local is 10:05 and the server 10:00, the local
        // changed keys are laid over the server's copy and its other fields survive. Starting from
        // that copy also keeps the server's change tag, without which the resend would conflict
        // again.
        if (recordDate(local) >= recordDate(*server)) {
            Record merged = *server;
            for (const QString& key : local.changedKeys())
                merged.setValue(key, local.value(key));
            result.resend.append(merged);
        } else {
            // The server's copy is newer, so the local changes are not resent and the name is
            // reported.
            result.lost.append(name);
        }
    }
    return result;
}

} // namespace ConflictMerge

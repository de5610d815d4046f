/*
 * Examines and builds cloud errors, estimates how large a record is, and wraps uploads that failed
 * half-way. The error questions test the domain first, so errors from elsewhere give false, an
 * empty list or nullopt. The per-record lists all come from causalPartialErrorPairs(), which keeps
 * IDs and errors in step.
 */
#include "StratovaCore/CloudKitHelpers.h"

using platform::Error;
using namespace platform::cloud;

namespace CKError {

bool isCloudKitError(const Error& error) { return error.domain() == platform::cloud::ErrorDomain; }

// Searches depth-first: the error's own code, then its underlying error, then its items, each by
// the same function. A partial failure with one limit-exceeded item thus contains both codes.
bool contains(const Error& error, qint64 code)
{
    if (!isCloudKitError(error))
        return false;
    if (error.code() == code)
        return true;
    if (const Error* u = error.underlying(); u && isCloudKitError(*u) && contains(*u, code))
        return true;
    if (error.code() == ErrorCode::PartialFailure || error.code() == ErrorCode::BatchRequestFailed) {
        if (auto items = partialErrors(error)) {
            for (const auto& item : *items) {
                if (isCloudKitError(item.error) && contains(item.error, code))
                    return true;
            }
        }
    }
    return false;
}

namespace {
// Marks the errors built by recordsLeftOutError(). The item codes could not tell them apart, as
// other partial failures may carry the same ones.
const QString kRecordsLeftOutKey = QStringLiteral("StratovaRecordsLeftOut");
} // namespace

Error recordsLeftOutError(const QList<RecordID>& ids, const QList<std::pair<RecordID, QString>>& unreadable)
{
    platform::cloud::PartialErrors items;
    for (const RecordID& id : ids)
        items.append({id, platform::cloud::makeError(ErrorCode::LimitExceeded, QStringLiteral("The record is too large"))});
    for (const auto& [id, what] : unreadable)
        items.append({id, platform::cloud::makeError(ErrorCode::AssetFileNotFound,
                                                     QStringLiteral("Its data cannot be read on this device (%1)").arg(what))});
    // Each list adds its part only when it has entries, and "; " joins them. Two large records and
    // one unreadable give "2 record(s) too large to sync were left out; 1 record(s) whose data
    // cannot be read on this device were left unsent".
    QStringList parts;
    if (!ids.isEmpty())
        parts << QStringLiteral("%1 record(s) too large to sync were left out").arg(ids.size());
    if (!unreadable.isEmpty())
        parts << QStringLiteral("%1 record(s) whose data cannot be read on this device were left unsent").arg(unreadable.size());
    Error error = platform::cloud::makePartialFailure(items, parts.join(QStringLiteral("; ")));
    error.setUserInfoValue(kRecordsLeftOutKey, true);
    return error;
}

bool isRecordsLeftOut(const Error& error)
{
    return isCloudKitError(error) && error.userInfoValue(kRecordsLeftOutKey).toBool();
}

QList<std::pair<RecordID, Error>> causalPartialErrorPairs(const Error& error)
{
    QList<std::pair<RecordID, Error>> out;
    if (!isCloudKitError(error))
        return out;
    const auto items = partialErrors(error);
    if (!items)
        return out;
    for (const auto& item : *items) {
        const RecordID* id = std::get_if<RecordID>(&item.itemID);
        // Drops items that are no records, foreign errors and records that failed only with their
        // batch. Of one limit-exceeded and two batch-failed items, just the first remains.
        if (!id || !isCloudKitError(item.error) || item.error.code() == ErrorCode::BatchRequestFailed)
            continue;
        out.append({*id, item.error});
    }
    return out;
}

QList<Error> causalPartialCKErrors(const Error& error)
{
    QList<Error> out;
    for (const auto& pair : causalPartialErrorPairs(error))
        out << pair.second;
    return out;
}

QList<RecordID> causalPartialRecordIDs(const Error& error)
{
    QList<RecordID> out;
    for (const auto& pair : causalPartialErrorPairs(error))
        out << pair.first;
    return out;
}

} // namespace CKError

std::optional<double> cloudKitRetryAfterSeconds(const Error& error)
{
    if (!CKError::isCloudKitError(error))
        return std::nullopt;
    return retryAfterSeconds(error);
}

namespace CKRecord {

namespace {

// Gives a rough size in bytes. Text counts as UTF-8 and not in characters, so "é" is 2, and an
// asset counts 0 because its data is not inline.
qint64 valueSize(const FieldValue& v)
{
    switch (v.type()) {
    case FieldValue::Type::Null:
    case FieldValue::Type::Asset:
        return 0;
    case FieldValue::Type::String:
        return v.toString().toUtf8().size();
    case FieldValue::Type::Bytes:
        return v.toBytes().size();
    case FieldValue::Type::Reference:
    case FieldValue::Type::Date:
    case FieldValue::Type::Int:
    case FieldValue::Type::Double:
        // Flat estimates: 128 for a reference, 8 for a date or a number.
        return v.type() == FieldValue::Type::Reference ? 128 : 8;
    case FieldValue::Type::List: {
        const FieldList items = v.toList();
        auto all = [&](FieldValue::Type t) {
            return std::all_of(items.begin(), items.end(), [t](const FieldValue& i) { return i.type() == t; });
        };
        // An empty list counts as a list of texts: 0 bytes.
        if (all(FieldValue::Type::String)) {
            qint64 n = 0;
            for (const auto& i : items)
                n += i.toString().toUtf8().size();
            return n;
        }
        if (all(FieldValue::Type::Bytes)) {
            qint64 n = 0;
            for (const auto& i : items)
                n += i.toBytes().size();
            return n;
        }
        // Three references count 384.
        if (all(FieldValue::Type::Reference))
            return 128 * items.size();
        // Lists of other or mixed types get a flat 256, whatever their length.
        return 256;
    }
    }
    return 256;
}

} // namespace

qint64 estimatedInlinePayloadSize(const Record& record)
{
    qint64 total = 0;
    // The name of a field counts as well: "name" holding "abc" adds 4 + 3 = 7.
    for (const QString& key : record.allKeys())
        total += key.toUtf8().size() + valueSize(record.value(key));
    return total;
}

bool exceedsRecommendedInlinePayloadLimit(const Record& record)
{
    // The limit itself is still allowed: 900000 does not exceed it, 900001 does.
    return estimatedInlinePayloadSize(record) > maxRecommendedInlinePayloadBytes;
}

bool containsAssets(const Record& record)
{
    for (const QString& key : record.allKeys()) {
        const FieldValue v = record.value(key);
        if (v.type() == FieldValue::Type::Asset)
            return true;
        if (v.type() == FieldValue::Type::List) {
            const FieldList items = v.toList();
            if (std::all_of(items.begin(), items.end(),
                            [](const FieldValue& i) { return i.type() == FieldValue::Type::Asset; }))
                return true;
        }
    }
    return false;
}

QByteArray encodedSystemFields(const Record& record) { return record.encodedSystemFields(); }

std::optional<Record> decoded(const QByteArray& systemFields) { return Record::fromSystemFields(systemFields); }

Record make(const QString& recordType, const RecordID& recordID, const std::optional<QByteArray>& systemFields)
{
    if (systemFields) {
        // ID and type must both match; fields kept for another record would otherwise bring back
        // that record instead of the one asked for. Fields that cannot be decoded lead to a fresh
        // record too.
        if (auto r = decoded(*systemFields); r && r->recordID() == recordID && r->recordType() == recordType)
            return *r;
    }
    return Record(recordType, recordID);
}

} // namespace CKRecord

namespace {
const QString kSavedRecordsKey = QStringLiteral("savedRecords");
}

// The wrapper shows the description of its cause, so a user reads the real reason. The saved
// records travel as a QVariant under the key that from() reads.
Error CloudKitPartialModifyError::toError() const
{
    Error e(ErrorDomain, 1,
            QVariantMap{{Error::LocalizedDescriptionKey, underlying.localizedDescription()},
                        {kSavedRecordsKey, QVariant::fromValue(savedRecords)}});
    e.setUnderlying(underlying);
    return e;
}

std::optional<CloudKitPartialModifyError> CloudKitPartialModifyError::from(const Error& error)
{
    if (error.domain() != ErrorDomain || !error.underlying())
        return std::nullopt;
    // A saved-records entry that is absent or of another type gives an empty list, not a failure.
    return CloudKitPartialModifyError{error.userInfoValue(kSavedRecordsKey).value<QList<Record>>(), *error.underlying()};
}

std::pair<QList<Record>, Error> CloudKitPartialModifyError::unpack(const Error& error)
{
    // Goes inward one wrapper at a time. A wrapper with [a] around a wrapper with [b] around E
    // gives [a, b] and E; an error that is no wrapper comes back unchanged with an empty list.
    auto wrapper = from(error);
    if (!wrapper)
        return {{}, error};
    auto inner = unpack(wrapper->underlying);
    return {wrapper->savedRecords + inner.first, inner.second};
}

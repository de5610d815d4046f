/*
 * Applies the rules of a cloud record database to a Storage: zones, subscriptions, record saves
 * with conflict checks, and paged change feeds. Each StoreBackend call passes a lambda to
 * transact(), which does its reads and writes there and fills a result declared outside. Zone and
 * record changes take their number from nextSeq(); that number becomes a record's change tag,
 * places the change in the feeds and is what change tokens point to. modifyZones() and
 * modifyRecords() call didCommitChange() once transact() has returned, if something was written.
 * Cancel and push callbacks run outside the locks that guard them.
 */
#include "Platform/CloudDatabase/CloudBackend.h"

#include "Platform/Concurrency/Executor.h"

#include <QFileInfo>
#include <QHash>
#include <QSet>

#include <limits>

namespace platform::cloud {

// ---- CancelState ----

void CancelState::cancel()
{
    // Filled under the lock but called after its release, so a callback that calls back into this
    // object, for example clearOnCancel(), does not deadlock on m_mutex.
    std::function<void()> fn;
    {
        std::lock_guard lock(m_mutex);
        // exchange() returns the old value, so among several threads cancelling at once only the
        // first goes on to the callback.
        if (m_cancelled.exchange(true))
            return;
        fn = std::move(m_onCancel);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        m_onCancel = nullptr;
    }
    if (fn)
        fn();
}

// Checks the flag under the mutex that cancel() holds while setting it. A callback registered
// during a cancel is therefore either stored in time for cancel() to take it, or finds the flag
// set and runs here, on the caller's thread. It cannot fall between the two.
void CancelState::onCancel(std::function<void()> fn)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_cancelled.load()) {
            m_onCancel = std::move(fn);
            return;
        }
    }
    fn();
}

void CancelState::clearOnCancel()
{
    // Declared before the lock and so destroyed after it: whatever the callback owns is released
    // with the mutex free, and a destructor that reaches this object again does not deadlock.
    std::function<void()> dropped;
    std::lock_guard lock(m_mutex);
    dropped.swap(m_onCancel);
}

// ---- Backend ----

void Backend::gate(OperationKind, const std::shared_ptr<CancelState>&,
                   std::function<void(std::optional<Injection>)> proceed)
{
    // This default ignores the operation kind and the cancel state; nullopt tells the operation
    // that no failure was injected.
    globalExecutor()->post([proceed = std::move(proceed)] { proceed(std::nullopt); });
}

void Backend::setPushHandler(std::function<void(const QString&)> handler)
{
    std::lock_guard lock(m_pushMutex);
    m_push = std::move(handler);
}

void Backend::deliverPush(const QString& subscriptionID)
{
    // Calling a copy leaves m_pushMutex free, so the handler may itself call setPushHandler(). A
    // handler replaced in the meantime can still receive this one push.
    std::function<void(const QString&)> push;
    {
        std::lock_guard lock(m_pushMutex);
        push = m_push;
    }
    if (push)
        push(subscriptionID);
}

// ---- StoreBackend ----

QStringList storedAssetNames(const Record& record)
{
    QStringList out;
    for (const FieldValue& v : record.fields()) {
        if (v.type() == FieldValue::Type::Asset)
            out.append(v.toAsset().filePath);
        for (const FieldValue& item : v.toList()) {
            if (item.type() == FieldValue::Type::Asset)
                out.append(item.toAsset().filePath);
        }
    }
    return out;
}

namespace {

// The feed name stored in a zone's tokens. The newline keeps the two parts apart: zone "ab" of
// owner "c" and zone "a" of owner "bc" get different names. It also means that no zone feed equals
// the empty name used for the database feed.
QString zoneFeed(const ZoneID& z) { return z.zoneName + QLatin1Char('\n') + z.ownerName; }

// The owner is replaced whatever it was, so ids that differ only in the owner lead to the same
// stored zone. Ids from callers pass through here before they reach the Storage.
ZoneID normalised(const ZoneID& z)
{
    // The signed-in user's own name and the placeholder name the same zone.
    return ZoneID(z.zoneName, CurrentUserDefaultName);
}

RecordID normalised(const RecordID& r) { return RecordID(r.recordName, normalised(r.zoneID)); }

bool isDefaultZone(const ZoneID& z) { return z.zoneName == DefaultZoneName; }

std::optional<ZoneState> lookupZone(Storage& s, const ZoneID& id)
{
    // The default zone is made up on the spot instead of being read, so it exists from the start,
    // with epoch 0. For other zones callers must handle both an empty result and a state whose
    // exists is false.
    if (isDefaultZone(id)) {
        ZoneState z;
        z.zoneID = id;
        z.exists = true;
        return z;
    }
    return s.zone(id);
}

// Stored asset names become readable paths; desired keys filter the fields.
Record presented(Storage& s, const Record& stored, const std::optional<QStringList>& desiredKeys)
{
    QMap<QString, FieldValue> fields;
    const ZoneID zone = stored.recordID().zoneID;
    auto mapValue = [&](const FieldValue& v) -> FieldValue {
        if (v.type() == FieldValue::Type::Asset)
            return FieldValue(Asset{s.assetPath(zone, v.toAsset().filePath)});
        return v;
    };
    for (auto it = stored.fields().begin(); it != stored.fields().end(); ++it) {
        // No list of desired keys keeps every field, while an empty list keeps none.
        if (desiredKeys && !desiredKeys->contains(it.key()))
            continue;
        if (it.value().type() == FieldValue::Type::List) {
            FieldList items;
            for (const FieldValue& item : it.value().toList())
                items.append(mapValue(item));
            fields.insert(it.key(), FieldValue::list(items));
        } else {
            fields.insert(it.key(), mapValue(it.value()));
        }
    }
    Record r = stored;
    r.setFieldsUnchanged(fields);
    return r;
}

// Gives the zone the number of the record change just made, which moves it forward in the database
// feed so that databaseChanges() reports it again. The default zone has no stored state to move,
// so its record changes show up only through zoneChanges().
void touchZone(Storage& s, const ZoneID& id, qint64 seq)
{
    if (isDefaultZone(id))
        return;
    std::optional<ZoneState> z = s.zone(id);
    if (!z)
        return;
    z->changeSeq = seq;
    s.putZone(*z);
}

// Records that refer to a deleted record with delete-self go in the same
// change, and so do the records referring to those.
void deleteReferrers(Storage& s, const QList<RecordID>& deletedIDs)
{
    if (deletedIDs.isEmpty())
        return;
    // A work list: each referrer deleted below is appended and later becomes a target itself. If C
    // refers to B and B to A, deleting A removes B in the first round and C in the second. Circles
    // end because s.record() no longer finds a record that is already deleted.
    QList<RecordID> deleted = deletedIDs;
    // Maps each target to its referrers, built on first need because it takes a scan of the whole
    // zone. Only the zone of the deleted record is searched. The map is not updated as records go;
    // the s.record() check in the loop skips those already gone, including a record listed twice
    // because two of its fields name the same target.
    QHash<ZoneID, QHash<RecordID, QList<RecordID>>> referrersByZone;
    const auto referrersIn = [&](const ZoneID& zone) -> const QHash<RecordID, QList<RecordID>>& {
        auto it = referrersByZone.find(zone);
        if (it != referrersByZone.end())
            return *it;
        QHash<RecordID, QList<RecordID>> referrers;
        for (const ChangeEntry& entry : s.changesAfter(zone, 0, std::numeric_limits<int>::max())) {
            if (!entry.record)
                continue;
            for (const FieldValue& field : entry.record->fields()) {
                // A single value is wrapped in a one-item list, so lists of references and single
                // ones share the loop.
                const FieldList values = field.type() == FieldValue::Type::List ? field.toList() : FieldList{field};
                for (const FieldValue& v : values) {
                    if (v.type() == FieldValue::Type::Reference && v.toReference().action == Reference::Action::DeleteSelf)
                        referrers[normalised(v.toReference().recordID)].append(normalised(entry.recordID));
                }
            }
        }
        return *referrersByZone.insert(zone, referrers);
    };
    while (!deleted.isEmpty()) {
        const RecordID target = deleted.takeFirst();
        for (const RecordID& referrer : referrersIn(target.zoneID).value(target)) {
            if (std::optional<Record> existing = s.record(referrer)) {
                const qint64 seq = s.nextSeq();
                s.deleteRecord(referrer, existing->recordType(), seq);
                touchZone(s, referrer.zoneID, seq);
                deleted.append(referrer);
            }
        }
    }
}

Error tokenExpired() { return makeError(ErrorCode::ChangeTokenExpired); }

// Turns a token into the number after which to read; without a token that is 0, the beginning. A
// token from another store, from an earlier life of the zone (other epoch) or from beyond the
// current number counts as expired, which tells the client to start again. A token of another feed
// is a mistake by the caller and gets a different error.
qint64 tokenPosition(Storage& s, const std::optional<ChangeToken>& token, const QString& feed, qint64 epoch)
{
    if (!token)
        return 0;
    const auto parts = token->parts();
    if (!parts || parts->storeID != s.storeID())
        throw tokenExpired();
    if (parts->feed != feed)
        throw makeError(ErrorCode::InvalidArguments, QStringLiteral("The change token belongs to another feed"));
    if (parts->epoch != epoch || parts->position > s.currentSeq())
        throw tokenExpired();
    // Changes before the horizon are gone, unless the token was given after
    // they went (a page of a fetch that began below the horizon).
    if (parts->position < s.tokenHorizon() && parts->horizon != s.tokenHorizon())
        throw tokenExpired();
    // With the horizon at 50, position 30 gets here if the token itself carries horizon 50, and
    // counts as expired if it carries 40.
    return parts->position;
}

} // namespace

Error StoreBackend::zoneMissingError(const std::optional<ZoneState>& zone)
{
    // A zone without stored state and one deleted in the ordinary way give the same plain
    // ZoneNotFound; only a purge and an encrypted data reset are told apart.
    if (zone && !zone->exists) {
        if (zone->deletionReason == ZoneDeletionReason::Purged)
            return makeError(ErrorCode::UserDeletedZone);
        if (zone->deletionReason == ZoneDeletionReason::EncryptedDataReset) {
            Error e = makeError(ErrorCode::ZoneNotFound);
            e.setUserInfoValue(UserDidResetEncryptedDataKey, true);
            return e;
        }
    }
    return makeError(ErrorCode::ZoneNotFound);
}

ModifyZonesOutcome StoreBackend::modifyZones(const QList<Zone>& saving, const QList<ZoneID>& deleting)
{
    // The limit counts saves and deletions together and is checked before a transaction is opened.
    if (saving.size() + deleting.size() > MaxItemsPerModifyRequest)
        throw makeError(ErrorCode::LimitExceeded);
    ModifyZonesOutcome out;
    bool changed = false;
    transact(true, [&](Storage& s) {
        // Results are reset at the start of the lambda, so a second run of it would not add to
        // those of the first.
        out = {};
        changed = false;
        for (const Zone& zone : saving) {
            const ZoneID id = normalised(zone.zoneID);
            if (id.zoneName.isEmpty()) {
                out.saveResults.append({zone.zoneID, Result<Zone>::failure(makeError(ErrorCode::InvalidArguments))});
                continue;
            }
            if (auto injected = injectedZoneError(zone.zoneID)) {
                out.saveResults.append({zone.zoneID, Result<Zone>::failure(*injected)});
                continue;
            }
            std::optional<ZoneState> z = lookupZone(s, id);
            // Saving a zone that already exists writes nothing and still succeeds.
            if (!z || !z->exists) {
                ZoneState made;
                made.zoneID = id;
                made.exists = true;
                // A zone made again after a deletion gets the next epoch, for example 2 after 1,
                // so tokens from its earlier life expire in tokenPosition() instead of skipping
                // the new contents.
                made.epoch = z ? z->epoch + 1 : 1;
                made.changeSeq = s.nextSeq();
                s.putZone(made);
                changed = true;
            }
            out.saveResults.append({zone.zoneID, Result<Zone>::success(Zone{zone.zoneID})});
        }
        for (const ZoneID& raw : deleting) {
            const ZoneID id = normalised(raw);
            if (isDefaultZone(id)) {
                out.deleteResults.append({raw, makeError(ErrorCode::PermissionFailure)});
                continue;
            }
            std::optional<ZoneState> z = s.zone(id);
            if (z && z->exists) {
                // The contents go, but the zone's state stays with exists set to false:
                // databaseChanges() reports the deletion from it, and a later save reads its epoch
                // to count on.
                s.clearZone(id);
                z->exists = false;
                z->deletionReason = ZoneDeletionReason::Deleted;
                z->changeSeq = s.nextSeq();
                s.putZone(*z);
                changed = true;
            }
            // Deleting a zone that does not exist succeeds without using up a change number.
            out.deleteResults.append({raw, std::nullopt});
        }
    });
    if (changed)
        didCommitChange();
    return out;
}

QList<QPair<ZoneID, Result<Zone>>> StoreBackend::fetchZones(const QList<ZoneID>& ids)
{
    QList<QPair<ZoneID, Result<Zone>>> out;
    transact(false, [&](Storage& s) {
        out.clear();
        if (ids.isEmpty()) {
            // Added by hand, because the default zone gets no stored state from this code.
            out.append({ZoneID(DefaultZoneName), Result<Zone>::success(Zone{ZoneID(DefaultZoneName)})});
            for (const ZoneState& z : s.zones()) {
                if (z.exists)
                    out.append({z.zoneID, Result<Zone>::success(Zone{z.zoneID})});
            }
            return;
        }
        for (const ZoneID& raw : ids) {
            const std::optional<ZoneState> z = lookupZone(s, normalised(raw));
            if (z && z->exists)
                out.append({raw, Result<Zone>::success(Zone{raw})});
            else
                out.append({raw, Result<Zone>::failure(zoneMissingError(z))});
        }
    });
    return out;
}

ModifySubscriptionsOutcome StoreBackend::modifySubscriptions(const QList<Subscription>& saving,
                                                             const QStringList& deleting)
{
    if (saving.size() + deleting.size() > MaxItemsPerModifyRequest)
        throw makeError(ErrorCode::LimitExceeded);
    ModifySubscriptionsOutcome out;
    transact(true, [&](Storage& s) {
        out = {};
        for (const Subscription& sub : saving) {
            if (sub.subscriptionID.isEmpty()) {
                out.saveResults.append({sub.subscriptionID, Result<Subscription>::failure(makeError(ErrorCode::InvalidArguments))});
                continue;
            }
            s.putSubscription(sub);
            out.saveResults.append({sub.subscriptionID, Result<Subscription>::success(sub)});
        }
        // Read after the saves and before the deletions. An id both saved and deleted in one
        // request is thus known and ends up deleted, and an id listed twice for deletion succeeds
        // both times.
        const QList<Subscription> existing = s.subscriptions();
        for (const QString& id : deleting) {
            const bool known = std::any_of(existing.begin(), existing.end(),
                                           [&](const Subscription& x) { return x.subscriptionID == id; });
            // Unlike zones and records, an unknown subscription is an error for its deletion.
            if (!known) {
                out.deleteResults.append({id, makeError(ErrorCode::UnknownItem)});
                continue;
            }
            s.deleteSubscription(id);
            out.deleteResults.append({id, std::nullopt});
        }
    });
    return out;
}

QList<Subscription> StoreBackend::fetchSubscriptions()
{
    QList<Subscription> out;
    transact(false, [&](Storage& s) { out = s.subscriptions(); });
    return out;
}

DatabaseChangesPage StoreBackend::databaseChanges(const std::optional<ChangeToken>& since, int resultsLimit)
{
    DatabaseChangesPage page;
    transact(false, [&](Storage& s) {
        page = {};
        // The database feed goes by the empty name and epoch 0; the token made below must carry
        // the same two values to be accepted here next time.
        const qint64 from = tokenPosition(s, since, QString(), 0);
        const int limit = resultsLimit > 0 ? resultsLimit : 400;
        // Asks for one more than the limit to learn whether another page follows. With limit 2 and
        // zones changed at 5, 8 and 9, three come back, moreComing is set and the third is cut
        // off.
        QList<ZoneState> zones = s.zonesChangedAfter(from, limit + 1);
        page.moreComing = zones.size() > limit;
        if (page.moreComing)
            zones = zones.mid(0, limit);
        for (const ZoneState& z : zones) {
            if (z.exists)
                page.modifications.append(z.zoneID);
            else
                page.deletions.append(ZoneDeletion{z.zoneID, z.deletionReason});
        }
        // A cut page resumes after its last zone, at 8 in that example, so the next one begins
        // with 9; this needs the zones in rising order of changeSeq. The last page moves on to the
        // current number, even if no zone changed there.
        const qint64 position = page.moreComing ? zones.last().changeSeq : s.currentSeq();
        page.changeToken = ChangeToken::make({s.storeID(), QString(), 0, position, s.tokenHorizon()});
    });
    return page;
}

ZoneChangesPage StoreBackend::zoneChanges(const ZoneID& rawZone, const std::optional<ChangeToken>& since,
                                          const std::optional<QStringList>& desiredKeys, int resultsLimit)
{
    const ZoneID zone = normalised(rawZone);
    ZoneChangesPage page;
    transact(false, [&](Storage& s) {
        page = {};
        const std::optional<ZoneState> z = lookupZone(s, zone);
        // A missing or deleted zone fails the whole call, as there is no feed left to page
        // through.
        if (!z || !z->exists)
            throw zoneMissingError(z);
        const qint64 from = tokenPosition(s, since, zoneFeed(zone), z->epoch);
        const int limit = resultsLimit > 0 ? resultsLimit : m_batchSize.load();
        // Pages are cut as in databaseChanges(): one extra entry is requested, and its presence
        // sets moreComing.
        QList<ChangeEntry> entries = s.changesAfter(zone, from, limit + 1);
        page.moreComing = entries.size() > limit;
        if (page.moreComing)
            entries = entries.mid(0, limit);
        for (const ChangeEntry& e : entries) {
            RecordID id = e.recordID;
            id.zoneID = rawZone;
            // A record that cannot be read fails alone; the page carries on and the token moves
            // past it.
            if (e.error) {
                page.modificationResults.append({id, Result<Record>::failure(*e.error)});
            } else if (e.record) {
                Record r = presented(s, *e.record, desiredKeys);
                page.modificationResults.append({r.recordID(), Result<Record>::success(r)});
            } else {
                page.deletions.append(RecordDeletion{id, e.recordType});
            }
        }
        const qint64 position = page.moreComing ? entries.last().seq : s.currentSeq();
        page.changeToken = ChangeToken::make({s.storeID(), zoneFeed(zone), z->epoch, position, s.tokenHorizon()});
    });
    return page;
}

// Works in two passes inside one transaction. The first finds, for every item, either its error or
// the record to store, and writes nothing; the second writes the items without an error. With
// `atomically`, any error ends the call between the two. An exception in the second pass, such as
// one from storeAsset(), leaves through transact(), which then keeps none of the writes.
ModifyRecordsOutcome StoreBackend::modifyRecords(const QList<Record>& saving, const QList<RecordID>& deleting,
                                                 SavePolicy policy, bool atomically)
{
    if (saving.size() + deleting.size() > MaxItemsPerModifyRequest)
        throw makeError(ErrorCode::LimitExceeded,
                        QStringLiteral("At most %1 items per request").arg(MaxItemsPerModifyRequest));

    ModifyRecordsOutcome out;
    bool changed = false;
    transact(true, [&](Storage& s) {
        out = {};
        changed = false;
        // Check every item first, then write.
        struct Planned {
            Record result;           // the record as it will be stored
            QSet<QString> newAssets; // keys whose asset files are copied in
            bool existed = false;
        };
        // saveErrors and plans get one entry for each item of `saving`, failed ones too, so that
        // index i means the same item in all three lists.
        QList<std::optional<Error>> saveErrors;
        QList<Planned> plans;
        QSet<RecordID> seen;
        bool anyFailure = false;
        for (const Record& client : saving) {
            Planned plan;
            std::optional<Error> err;
            const RecordID id = normalised(client.recordID());
            const std::optional<ZoneState> zone = lookupZone(s, id.zoneID);
            // A second save of the same record in one request is refused: nothing is written
            // during this pass, so both would be checked against, and merged into, the same stored
            // record.
            if (client.recordType().isEmpty() || id.recordName.isEmpty() || seen.contains(id)) {
                err = makeError(ErrorCode::InvalidArguments);
            } else if (!zone || !zone->exists) {
                err = zoneMissingError(zone);
            } else if (auto injected = injectedRecordError(client.recordID())) {
                err = injected;
            }
            seen.insert(id);
            std::optional<Record> server;
            if (!err) {
                server = s.record(id);
                plan.existed = server.has_value();
                if (policy == SavePolicy::IfServerRecordUnchanged) {
                    // The client must hold the tag of the stored record, or someone has saved it
                    // since. The error carries the stored record, the client's own and, if it can
                    // be decoded, the one the client started from, which is what a three-way merge
                    // needs.
                    if (server && server->recordChangeTag() != client.recordChangeTag()) {
                        Error e = makeError(ErrorCode::ServerRecordChanged);
                        e.setUserInfoValue(ServerRecordKey, QVariant::fromValue(presented(s, *server, std::nullopt)));
                        e.setUserInfoValue(ClientRecordKey, QVariant::fromValue(client));
                        if (auto ancestor = Record::fromSystemFields(client.encodedSystemFields()))
                            e.setUserInfoValue(AncestorRecordKey, QVariant::fromValue(*ancestor));
                        err = e;
                    } else if (!server && !client.recordChangeTag().isEmpty()) {
                        // A tag without a stored record means that the record was deleted after
                        // the client got it. This policy does not bring it back; under the other
                        // policies the save makes it anew.
                        err = makeError(ErrorCode::UnknownItem, QStringLiteral("Record to update not found"));
                    }
                }
                if (server && !err && server->recordType() != client.recordType())
                    err = makeError(ErrorCode::InvalidArguments, QStringLiteral("The record type cannot change"));
            }
            if (!err) {
                // The base on which the client's keys are laid. With title and note stored and
                // only note changed by the client, the result keeps the stored title and takes the
                // new note. AllKeys starts from nothing instead, so stored keys that the client
                // lacks disappear.
                QMap<QString, FieldValue> fields =
                    (policy == SavePolicy::AllKeys || !server) ? QMap<QString, FieldValue>() : server->fields();
                const QStringList keys = policy == SavePolicy::AllKeys ? client.allKeys() : client.changedKeys();
                for (const QString& key : keys) {
                    const FieldValue v = client.value(key);
                    // A null value means that the client removed the key, so it must go from the
                    // merged fields too.
                    if (v.isNull()) {
                        fields.remove(key);
                        continue;
                    }
                    fields.insert(key, v);
                    bool hasAsset = v.type() == FieldValue::Type::Asset;
                    for (const FieldValue& item : v.toList())
                        hasAsset = hasAsset || item.type() == FieldValue::Type::Asset;
                    // Only keys set by the client hold paths of client files. Assets merged in
                    // from the stored record already hold stored names and must be neither looked
                    // for on disk nor copied again.
                    if (hasAsset)
                        plan.newAssets.insert(key);
                }
                for (const QString& key : std::as_const(plan.newAssets)) {
                    const FieldValue v = fields.value(key);
                    const FieldList items = v.type() == FieldValue::Type::List ? v.toList() : FieldList{v};
                    for (const FieldValue& item : items) {
                        // Checked in this pass so that a missing file becomes the error of its own
                        // item, not an exception from storeAsset() halfway through the writes.
                        if (item.type() == FieldValue::Type::Asset && !QFileInfo(item.toAsset().filePath).isFile())
                            err = makeError(ErrorCode::AssetFileNotFound);
                    }
                }
                plan.result = Record(client.recordType(), id);
                // The second pass takes the creation date of an existing record from here.
                if (server)
                    plan.result.setSystemFields(server->recordChangeTag(), server->creationDate(), server->modificationDate());
                plan.result.setFieldsUnchanged(fields);
                // Measured on the merged record, so even a small change can fail when the stored
                // fields already fill most of the limit.
                if (!err && recordPayloadSize(plan.result) > MaxRecordPayloadBytes)
                    err = makeError(ErrorCode::LimitExceeded, QStringLiteral("The record is too large"));
            }
            anyFailure = anyFailure || err.has_value();
            saveErrors.append(err);
            plans.append(plan);
        }
        QList<std::optional<Error>> deleteErrors;
        QList<RecordID> deleted;
        for (const RecordID& raw : deleting) {
            // Deletions compare no change tags: whatever the policy, a record is deleted even if
            // it changed since the client last saw it.
            std::optional<Error> err;
            const RecordID id = normalised(raw);
            const std::optional<ZoneState> zone = lookupZone(s, id.zoneID);
            if (!zone || !zone->exists)
                err = zoneMissingError(zone);
            else if (auto injected = injectedRecordError(raw))
                err = injected;
            anyFailure = anyFailure || err.has_value();
            deleteErrors.append(err);
        }

        // Items with an error of their own keep it, and the rest report BatchRequestFailed.
        // Nothing has been written yet and `changed` is still false, so no commit is announced.
        if (atomically && anyFailure) {
            const Error casualty = makeError(ErrorCode::BatchRequestFailed);
            for (int i = 0; i < saving.size(); ++i)
                out.saveResults.append({saving[i].recordID(), Result<Record>::failure(saveErrors[i].value_or(casualty))});
            for (int i = 0; i < deleting.size(); ++i)
                out.deleteResults.append({deleting[i], deleteErrors[i].value_or(casualty)});
            return;
        }

        // One time for the whole batch, so records saved together carry equal dates.
        const QDateTime now = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < saving.size(); ++i) {
            if (saveErrors[i]) {
                out.saveResults.append({saving[i].recordID(), Result<Record>::failure(*saveErrors[i])});
                continue;
            }
            Planned& plan = plans[i];
            QMap<QString, FieldValue> fields = plan.result.fields();
            const ZoneID zone = plan.result.recordID().zoneID;
            for (const QString& key : std::as_const(plan.newAssets)) {
                const FieldValue v = fields.value(key);
                if (v.type() == FieldValue::Type::Asset) {
                    // The client's path gives way to the name under which the store keeps its
                    // copy; presented() turns that name back into a path for readers.
                    fields.insert(key, FieldValue(Asset{s.storeAsset(zone, v.toAsset().filePath)}));
                } else {
                    FieldList items = v.toList();
                    for (FieldValue& item : items) {
                        if (item.type() == FieldValue::Type::Asset)
                            item = FieldValue(Asset{s.storeAsset(zone, item.toAsset().filePath)});
                    }
                    fields.insert(key, FieldValue::list(items));
                }
            }
            const qint64 seq = s.nextSeq();
            Record stored(plan.result.recordType(), plan.result.recordID());
            // The tag is the change number in base 36, so number 100 gives "2s". Each save thus
            // changes the tag, and clients that hold the older one fail the unchanged check. An
            // existing record keeps its creation date.
            stored.setSystemFields(QString::number(seq, 36), plan.existed ? plan.result.creationDate() : now, now);
            stored.setFieldsUnchanged(fields);
            s.putRecord(stored, seq);
            // The zone gets the same number as the record, so both feeds agree on where the change
            // lies.
            touchZone(s, zone, seq);
            changed = true;
            Record answer = presented(s, stored, std::nullopt);
            // The answer goes out under the id the client sent, whose zone owner may be written
            // differently from the stored one, so that the client can match it to its own record.
            RecordID answerID = saving[i].recordID();
            answer = [&] {
                Record r(answer.recordType(), answerID);
                r.setSystemFields(answer.recordChangeTag(), answer.creationDate(), answer.modificationDate());
                r.setFieldsUnchanged(answer.fields());
                return r;
            }();
            out.saveResults.append({saving[i].recordID(), Result<Record>::success(answer)});
        }
        // Deletions follow the saves, so a record named in both lists is first stored and then
        // deleted.
        for (int i = 0; i < deleting.size(); ++i) {
            if (deleteErrors[i]) {
                out.deleteResults.append({deleting[i], deleteErrors[i]});
                continue;
            }
            const RecordID id = normalised(deleting[i]);
            // Only a record that is really there uses a change number and gets its referrers
            // looked up.
            if (std::optional<Record> existing = s.record(id)) {
                const qint64 seq = s.nextSeq();
                s.deleteRecord(id, existing->recordType(), seq);
                touchZone(s, id.zoneID, seq);
                changed = true;
                deleted.append(id);
            }
            // A record the cloud no longer has counts as deleted.
            out.deleteResults.append({deleting[i], std::nullopt});
        }
        // Runs after all the writes, so it sees references as this batch leaves them: a record
        // saved here with its reference removed survives. Referrers deleted this way are not
        // listed in the outcome; clients learn of them from the zone's changes.
        deleteReferrers(s, deleted);
    });
    if (changed)
        didCommitChange();
    return out;
}

QList<QPair<RecordID, Result<Record>>> StoreBackend::fetchRecords(const QList<RecordID>& ids,
                                                                  const std::optional<QStringList>& desiredKeys)
{
    if (ids.size() > MaxItemsPerModifyRequest)
        throw makeError(ErrorCode::LimitExceeded);
    QList<QPair<RecordID, Result<Record>>> out;
    transact(false, [&](Storage& s) {
        out.clear();
        // Answers follow the order of `ids`, one for each, and a missing zone or record fails only
        // its own entry.
        for (const RecordID& raw : ids) {
            const RecordID id = normalised(raw);
            const std::optional<ZoneState> zone = lookupZone(s, id.zoneID);
            if (!zone || !zone->exists) {
                out.append({raw, Result<Record>::failure(zoneMissingError(zone))});
                continue;
            }
            std::optional<Record> r = s.record(id);
            if (!r) {
                out.append({raw, Result<Record>::failure(makeError(ErrorCode::UnknownItem))});
                continue;
            }
            Record shown = presented(s, *r, desiredKeys);
            // Rebuilt under the id as requested, because the stored record carries the normalised
            // one.
            Record answer(shown.recordType(), raw);
            answer.setSystemFields(shown.recordChangeTag(), shown.creationDate(), shown.modificationDate());
            answer.setFieldsUnchanged(shown.fields());
            out.append({raw, Result<Record>::success(answer)});
        }
    });
    return out;
}

} // namespace platform::cloud

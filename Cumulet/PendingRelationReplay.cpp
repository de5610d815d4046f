// Setting queued relations once their targets have arrived.
#include "Cumulet/PendingRelationReplay.h"

#include "Cumulet/CoreDataSyncEngine.h"
#include "Cumulet/SyncLogger.h"
#include "Cumulet/Syncable.h"

#include "StratovaCore/CloudSyncStatus.h"

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/Predicate.h"
#include "Platform/Core/Localization.h"

#include <QSet>

#include <cmath>
#include <limits>

using namespace platform;
using PrimaryValue = PendingRelation::PrimaryValue;

// These three hashes use the same fields as the matching operator==, so equal keys hash alike. The
// host key's hash builds on the group's and on that of the primary value, which keeps text and
// integer apart.
size_t qHash(const PendingRelationHostGroup& key, size_t seed) { return qHashMulti(seed, key.recordType, key.primaryKey); }
size_t qHash(const PendingRelationHostKey& key, size_t seed) { return qHashMulti(seed, key.group, key.primaryValue); }
size_t qHash(const PendingRelationTargetKey& key, size_t seed) { return qHashMulti(seed, key.entityName, key.recordName); }

namespace PendingRelationReplay {

namespace {

// Null both when the context has no coordinator and when the model lacks the name; callers skip
// the type in either case.
const EntityDescription* entityNamed(ManagedObjectContext& context, const QString& name)
{
    const auto* coordinator = context.persistentStoreCoordinator();
    return coordinator ? coordinator->model().entityNamed(name) : nullptr;
}

// The value as the attribute can be compared with; none when it never matches
// (a text value for a number key, or the other way round).
std::optional<QVariant> queryValue(const AttributeDescription& attribute, const PrimaryValue& value)
{
    switch (attribute.type) {
    case AttributeType::String:
        if (value.isString())
            return QVariant(std::get<QString>(value.value));
        return std::nullopt;
    case AttributeType::Int16:
    case AttributeType::Int32:
    case AttributeType::Int64: {
        if (value.isString())
            return std::nullopt;
        const qint64 n = std::get<qint64>(value.value);
        // A number outside the attribute's width cannot be stored there, so it is left out of the
        // query. For Int16 the bound is 32767: 40000 gives none, -32768 passes because the lower
        // limit is -bound - 1. Written that way, the limit does not overflow for Int64 either.
        const qint64 bound = attribute.type == AttributeType::Int16   ? std::numeric_limits<qint16>::max()
                             : attribute.type == AttributeType::Int32 ? std::numeric_limits<qint32>::max()
                                                                      : std::numeric_limits<qint64>::max();
        if (n > bound || n < -bound - 1)
            return std::nullopt;
        return QVariant(n);
    }
    case AttributeType::Double:
        if (value.isString())
            return std::nullopt;
        return QVariant(double(std::get<qint64>(value.value)));
    default:
        return std::nullopt;
    }
}

// The way back from queryValue: turns a fetched attribute into the form the entries use, so that
// host keys compare equal. A Double attribute holding 5.0 becomes the integer 5 and finds the
// entry with 5; 5.5 gives none.
std::optional<PrimaryValue> storedPrimaryValue(const QVariant& value)
{
    if (value.typeId() == QMetaType::QString)
        return PrimaryValue::string(value.toString());
    if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int)
        return PrimaryValue::int64(value.toLongLong());
    if (value.typeId() == QMetaType::Double) {
        const double d = value.toDouble();
        // Finite, whole and within range are all needed before the cast; 2^63 itself is excluded
        // because it does not fit.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return PrimaryValue::int64(qint64(d));
    }
    return std::nullopt;
}

// The to-one relationship of `entity` a pending pair may set, or none.
const RelationshipDescription* settableRelationship(const EntityDescription& entity, const QString& name)
{
    const RelationshipDescription* r = entity.relationshipNamed(name);
    if (!r || r->isToMany || r->destinationEntityName.isEmpty())
        return nullptr;
    return r;
}

std::optional<QDateTime> optionalDate(const QVariant& value)
{
    // The type must be a date already; text that could be converted to one is treated as no date.
    if (value.isValid() && !value.isNull() && value.typeId() == QMetaType::QDateTime)
        return value.toDateTime();
    return std::nullopt;
}

// Must be built just as fetchPendingRelationHosts builds its keys, or lookups would miss hosts
// that were fetched.
PendingRelationHostKey hostKey(const PendingRelation& entry)
{
    return {{entry.recordType, entry.primaryKey}, entry.primaryValue};
}

} // namespace

// Finds the local object of each entry with one fetch per pair of record type and primary key.
// Entries T/id/1, T/id/2 and T/id/1 form a single group with the values 1 and 2. An entry whose
// object is not found simply has no key in the result, which later reads as objectMissing.
QHash<PendingRelationHostKey, ObjectPtr> fetchPendingRelationHosts(const QList<PendingRelation>& entries,
                                                                  ManagedObjectContext& context)
{
    QHash<PendingRelationHostGroup, QSet<PrimaryValue>> groups;
    QList<PendingRelationHostGroup> groupOrder;
    for (const PendingRelation& entry : entries) {
        const PendingRelationHostGroup group{entry.recordType, entry.primaryKey};
        // Tested before groups[group], which would insert the group. The list keeps the order of
        // first appearance, which the hash does not.
        if (!groups.contains(group))
            groupOrder.append(group);
        groups[group].insert(entry.primaryValue);
    }

    QHash<PendingRelationHostKey, ObjectPtr> hosts;
    for (const PendingRelationHostGroup& group : std::as_const(groupOrder)) {
        const EntityDescription* entity = entityNamed(context, group.recordType);
        const AttributeDescription* attribute = entity ? entity->attributeNamed(group.primaryKey) : nullptr;
        // A type or key the model does not know yields no hosts, so its entries end as
        // objectMissing and leave the queue.
        if (!attribute)
            continue;
        QVariantList values;
        for (const PrimaryValue& value : groups.value(group)) {
            if (auto v = queryValue(*attribute, value))
                values.append(*v);
        }
        if (values.isEmpty())
            continue;
        FetchRequest request(group.recordType);
        request.predicate = Predicate::comparison(group.primaryKey, Predicate::Operator::In, values);
        for (const ObjectPtr& object : context.fetch(request)) {
            // The key comes from the stored value, not from the query, because one fetch returns
            // objects for many values in no promised order.
            const auto value = storedPrimaryValue(object->value(group.primaryKey));
            if (!value)
                continue;
            const PendingRelationHostKey key{group, *value};
            // If several objects share a primary value, the first one fetched is the host.
            if (!hosts.contains(key))
                hosts.insert(key, object);
        }
    }
    return hosts;
}

// Needs the hosts first: the entity to search is the destination of the host's relationship, which
// the entry itself does not record. Names are gathered per destination entity in a set, so a
// target wanted by many entries is asked for once.
QHash<PendingRelationTargetKey, ObjectPtr> fetchPendingRelationTargets(const QList<PendingRelation>& entries,
                                                                      const QHash<PendingRelationHostKey, ObjectPtr>& hosts,
                                                                      ManagedObjectContext& context)
{
    QMap<QString, QSet<QString>> wanted;
    for (const PendingRelation& entry : entries) {
        const ObjectPtr host = hosts.value(hostKey(entry));
        if (!host)
            continue;
        for (auto it = entry.relations.cbegin(); it != entry.relations.cend(); ++it) {
            if (const auto* r = settableRelationship(host->entity(), it.key()))
                wanted[r->destinationEntityName].insert(it.value());
        }
    }

    QHash<PendingRelationTargetKey, ObjectPtr> targets;
    for (auto it = wanted.cbegin(); it != wanted.cend(); ++it) {
        const EntityDescription* entity = entityNamed(context, it.key());
        if (!entity || !entity->attributeNamed(Syncable::recordIDKey))
            continue;
        const QStringList names(it.value().cbegin(), it.value().cend());
        // Entries come in chunks, but each may have several relations, so the names can exceed
        // chunkSize. 1200 names for one entity make three requests of 500, 500 and 200.
        for (qsizetype start = 0; start < names.size(); start += chunkSize) {
            QVariantList chunk;
            for (const QString& name : names.mid(start, chunkSize))
                chunk.append(name);
            FetchRequest request(it.key());
            request.predicate = Predicate::comparison(Syncable::recordIDKey, Predicate::Operator::In, chunk);
            for (const ObjectPtr& object : context.fetch(request)) {
                const QVariant recordID = object->value(Syncable::recordIDKey);
                if (recordID.typeId() != QMetaType::QString)
                    continue;
                // Keyed by the destination entity that was asked for, not by the object's own
                // entity, because resolvePendingRelation looks targets up under the relationship's
                // destination name.
                const PendingRelationTargetKey key{it.key(), recordID.toString()};
                if (!targets.contains(key))
                    targets.insert(key, object);
            }
        }
    }
    return targets;
}

// Checks come in order: no host, then local changes that win, then the relations. The first two
// return before anything is set, so a preserved host is left as it is.
EntryResolution resolvePendingRelation(const PendingRelation& entry, const ObjectPtr& host,
                                       const QHash<PendingRelationTargetKey, ObjectPtr>& targets)
{
    if (!host)
        return {PendingRelationOutcome::objectMissing(), {}};
    // Only an adopted host has the sync attributes read here. A host whose synced flag is not true
    // counts as unsent, and that, together with both update dates, decides whether the local state
    // is kept.
    if (Syncable::isAdoptedBy(*host)) {
        const bool unsent = !host->value(Syncable::syncedKey).toBool();
        if (LastWriterWins::keepsLocal(unsent, optionalDate(host->value(Syncable::updateDateKey)), entry.recordUpdateDate))
            return {PendingRelationOutcome::preservedLocal(), {}};
    }
    QStringList missing;
    for (auto it = entry.relations.cbegin(); it != entry.relations.cend(); ++it) {
        const RelationshipDescription* r = settableRelationship(host->entity(), it.key());
        // A relation the model lacks, or has as to-many, is passed over without counting as
        // missing, so it cannot hold the entry in the queue.
        if (!r)
            continue;
        const ObjectPtr target = targets.value({r->destinationEntityName, it.value()});
        // A missing target does not stop the loop: the others are still set, and the entry stays
        // unresolved for the rest. With two of three targets found, the outcome is unresolved(1)
        // and missing holds the third name.
        if (!target) {
            missing.append(it.key());
            continue;
        }
        // Leaving an equal target alone keeps a host that is already connected unchanged; the
        // replay saves only when the context has changes.
        if (host->toOne(r->name) != target)
            host->setToOne(r->name, target);
    }
    if (missing.isEmpty())
        return {PendingRelationOutcome::resolved(), {}};
    return {PendingRelationOutcome::unresolved(missing.size()), missing};
}

Resolution resolvePendingRelations(const QList<PendingRelation>& entries, ManagedObjectContext& context)
{
    Resolution resolution;
    // Hosts and targets are fetched anew for each chunk, which bounds the objects held at once.
    // Outcomes are still appended in the order of entries, as applyPendingRelationOutcomes pairs
    // the two lists by index.
    for (qsizetype start = 0; start < entries.size(); start += chunkSize) {
        const QList<PendingRelation> chunk = entries.mid(start, chunkSize);
        // The chunk's objects are let go when these maps go; changed ones stay with the context until its save.
        const auto hosts = fetchPendingRelationHosts(chunk, context);
        const auto targets = fetchPendingRelationTargets(chunk, hosts, context);
        for (const PendingRelation& entry : chunk) {
            // A host absent from the map comes back as a null pointer, which yields objectMissing.
            const EntryResolution result = resolvePendingRelation(entry, hosts.value(hostKey(entry)), targets);
            resolution.outcomes.append(result.outcome);
            for (const QString& relation : result.missing)
                ++resolution.missingCounts[entry.recordType + QLatin1Char('.') + relation];
        }
    }
    return resolution;
}

Remaining applyPendingRelationOutcomes(const QList<PendingRelationOutcome>& outcomes,
                                       const QList<PendingRelation>& entries, bool afterCompleteFetch,
                                       const QDateTime& now)
{
    Remaining remaining;
    // Outcome i belongs to entry i, so both lists must come from the same replay in the same
    // order.
    for (qsizetype i = 0; i < entries.size() && i < outcomes.size(); ++i) {
        switch (outcomes[i].kind) {
        case PendingRelationOutcome::Case::resolved:
            ++remaining.resolved;
            break;
        case PendingRelationOutcome::Case::objectMissing:
        case PendingRelationOutcome::Case::preservedLocal:
            break;
        case PendingRelationOutcome::Case::unresolved: {
            // The strike goes to a copy; the caller's list stays as loaded, and the copy is what
            // gets queued again.
            PendingRelation entry = entries[i];
            // Only a complete fetch says something about absent targets; after a partial one they
            // may still be on their way.
            if (afterCompleteFetch)
                ++entry.strikes;
            const qint64 ageMs = entry.createdAt.msecsTo(now);
            // Both conditions must hold. An entry ten days old with one strike stays, as does one
            // with two strikes after six days; two strikes at 604800000 ms or more drop it, even
            // in a replay that added no strike itself.
            if (entry.strikes > 1 && ageMs >= expirySeconds * 1000) {
                qCInfo(syncLogger, "Dropping pending relation for %s: targets absent from cloud after %lld complete fetch(es)",
                       qUtf8Printable(entry.description()), static_cast<long long>(entry.strikes));
                // Leaves the switch before the append below, which is what removes the entry.
                break;
            }
            remaining.entries.append(entry);
            break;
        }
        }
    }
    return remaining;
}

QString missingText(const QMap<QString, qint64>& counts)
{
    QStringList parts;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        parts << it.key() + QLatin1Char('=') + QString::number(it.value());
    return parts.join(QStringLiteral(", "));
}

} // namespace PendingRelationReplay

// With a clock other than the system's, dates follow that clock: 90 seconds elapsed on it give
// m_dateOrigin plus 90000 ms. Throttle and expiry both read the time here, so they move together
// with it. The result is right only if both origins mark the same moment.
QDateTime CoreDataSyncEngine::currentDate() const
{
    if (m_clock == &Clock::system())
        return QDateTime::currentDateTimeUtc();
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_clock->now(ClockKind::Boot) - m_clockOrigin);
    return m_dateOrigin.addMSecs(elapsed.count());
}

// Runs one replay: passes the throttle, loads the queue, resolves it on a context of its own, then
// writes back what still waits.
QCoro::Task<void> CoreDataSyncEngine::replayPendingRelations(bool afterCompleteFetch)
{
    using namespace PendingRelationReplay;
    const QDateTime now = currentDate();
    // Any one of three things lets a replay through: new records since the last one, no earlier
    // replay, or a full hour gone by. Ten minutes after a replay without new records, the call
    // returns here.
    if (!m_hasNewRecordsSincePendingRelationReplay && m_lastPendingRelationReplayDate
        && m_lastPendingRelationReplayDate->msecsTo(now) < throttleSeconds * 1000)
        co_return;
    const QList<PendingRelation> entries = loadPendingRelations();
    // An empty queue does not count as a replay, so the throttle date and the new-records flag
    // stay as they were.
    if (entries.isEmpty())
        co_return;
    // Before the work: a replay that fails still counts for the throttle.
    m_lastPendingRelationReplayDate = now;
    // Cleared before the co_await, so that a flag raised while this coroutine is suspended
    // survives and lets the next replay through.
    m_hasNewRecordsSincePendingRelationReplay = false;
    qCInfo(syncLogger, "Replaying %lld pending relation(s), afterCompleteFetch: %d", static_cast<long long>(entries.size()),
           int(afterCompleteFetch));

    const ContextPtr context = makeEngineContext();
    // The block holds the context by value but entries by reference. That works because entries is
    // a local of this coroutine and the result is awaited below, before it goes out of scope.
    auto resolving = context->perform([context, &entries] {
        Resolution resolution = resolvePendingRelations(entries, *context);
        // Saved inside the block, ahead of the queue's rewrite below, so resolved entries are
        // taken off only after the save of their relations.
        if (context->hasChanges())
            context->save();
        return resolution;
    });
    const Resolution resolution = co_await resolving;

    // The time is read again, so ages are measured after the work and not at its start.
    const Remaining remaining = applyPendingRelationOutcomes(resolution.outcomes, entries, afterCompleteFetch, currentDate());
    // Written even when nothing was resolved, since strikes may have risen and entries may have
    // left for other reasons.
    savePendingRelations(remaining.entries);
    if (remaining.resolved > 0) {
        qCInfo(syncLogger, "Resolved %lld deferred relation(s)", static_cast<long long>(remaining.resolved));
        appendSyncLog(platform::localizedCount(QStringLiteral("sync-log.reconnected-%d-relationships"), QStringLiteral("Reconnected %lld deferred relationship"), QStringLiteral("Reconnected %lld deferred relationships"), remaining.resolved),
                      SyncLogEntry::Level::info);
    }
    // The missing counts cover the whole replay, including entries just dropped for age, so they
    // can add up to more than the waiting entries account for.
    if (!remaining.entries.isEmpty())
        qCInfo(syncLogger, "%lld pending relation(s) still waiting for targets (missing: %s)",
               static_cast<long long>(remaining.entries.size()), qUtf8Printable(missingText(resolution.missingCounts)));
}

#pragma once

#include "Cumulet/PendingRelation.h"

#include "Platform/ObjectStore/ManagedObject.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

namespace platform {
class ManagedObjectContext;
}

// What a replay made of one pending relation.
struct PendingRelationOutcome {
    enum class Case { unresolved, resolved, objectMissing, preservedLocal };
    Case kind = Case::resolved;
    qint64 missing = 0; // unresolved: relations whose target was not found

    static PendingRelationOutcome unresolved(qint64 missing) { return {Case::unresolved, missing}; }
    static PendingRelationOutcome resolved() { return {Case::resolved, 0}; }
    static PendingRelationOutcome objectMissing() { return {Case::objectMissing, 0}; }
    static PendingRelationOutcome preservedLocal() { return {Case::preservedLocal, 0}; }
    bool operator==(const PendingRelationOutcome&) const = default;
};

struct PendingRelationHostGroup {
    QString recordType;
    QString primaryKey;
    bool operator==(const PendingRelationHostGroup&) const = default;
};
struct PendingRelationHostKey {
    PendingRelationHostGroup group;
    PendingRelation::PrimaryValue primaryValue;
    bool operator==(const PendingRelationHostKey&) const = default;
};
struct PendingRelationTargetKey {
    QString entityName;
    QString recordName;
    bool operator==(const PendingRelationTargetKey&) const = default;
};
size_t qHash(const PendingRelationHostGroup& key, size_t seed = 0);
size_t qHash(const PendingRelationHostKey& key, size_t seed = 0);
size_t qHash(const PendingRelationTargetKey& key, size_t seed = 0);

// The work of a replay on the context's queue, chunk by chunk; fetch errors throw.
namespace PendingRelationReplay {

inline constexpr qsizetype chunkSize = 500;
// Without new records, a replay runs at most this often.
inline constexpr qint64 throttleSeconds = 3600;
// An unresolved entry with two strikes leaves at this age.
inline constexpr qint64 expirySeconds = 604800;

struct Resolution {
    QList<PendingRelationOutcome> outcomes; // one per entry, in order
    // "<recordType>.<relation>" -> entries missing that relation's target.
    QMap<QString, qint64> missingCounts;
};

Resolution resolvePendingRelations(const QList<PendingRelation>& entries, platform::ManagedObjectContext& context);

QHash<PendingRelationHostKey, platform::ObjectPtr> fetchPendingRelationHosts(const QList<PendingRelation>& entries,
                                                                            platform::ManagedObjectContext& context);
QHash<PendingRelationTargetKey, platform::ObjectPtr>
fetchPendingRelationTargets(const QList<PendingRelation>& entries,
                            const QHash<PendingRelationHostKey, platform::ObjectPtr>& hosts,
                            platform::ManagedObjectContext& context);

struct EntryResolution {
    PendingRelationOutcome outcome;
    QStringList missing;
};
// Sets the relations whose targets are present (only where they differ).
EntryResolution resolvePendingRelation(const PendingRelation& entry, const platform::ObjectPtr& host,
                                       const QHash<PendingRelationTargetKey, platform::ObjectPtr>& targets);

struct Remaining {
    QList<PendingRelation> entries;
    qint64 resolved = 0;
};
// Resolved, missing and preserved entries leave; unresolved ones gain a
// strike after a complete fetch and leave with two strikes at seven days.
Remaining applyPendingRelationOutcomes(const QList<PendingRelationOutcome>& outcomes,
                                       const QList<PendingRelation>& entries, bool afterCompleteFetch,
                                       const QDateTime& now);

// "T.r=2, T.s=1": the counts sorted by key.
QString missingText(const QMap<QString, qint64>& counts);

} // namespace PendingRelationReplay

// The engine's pending-relation queue in the configuration's suite.
#include "Cumulet/CoreDataSyncEngine.h"

#include "Cumulet/SyncLogger.h"

#include <QSet>

using namespace platform;

namespace {
// The description with every debug description of the error chain.
QString describe(const Error& error)
{
    QString text = error.localizedDescription();
    // The walk starts at the error itself and follows underlying(), so the debug texts read from
    // the outermost error inwards.
    for (const Error* e = &error; e; e = e->underlying()) {
        const QString debug = e->userInfoValue(Error::DebugDescriptionKey).toString();
        if (!debug.isEmpty())
            text += QStringLiteral(" (") + debug + QLatin1Char(')');
    }
    return text;
}
} // namespace

// A store that fails to decode reads as an empty queue. Its bytes are not removed here; they stay
// until the next save replaces or removes them.
QList<PendingRelation> CoreDataSyncEngine::loadPendingRelations() const
{
    const auto bytes = m_configuration.userDefaults->data(pendingRelationsDefaultsKey);
    if (!bytes)
        return {};
    try {
        return PendingRelation::decodeList(*bytes);
    } catch (const Error& e) {
        qCWarning(syncLogger, "Decode pending relations failed, discarding store: %s", qUtf8Printable(describe(e)));
    } catch (const std::exception& e) {
        qCWarning(syncLogger, "Decode pending relations failed, discarding store: %s", e.what());
    }
    return {};
}

void CoreDataSyncEngine::savePendingRelations(const QList<PendingRelation>& relations) const
{
    // An empty queue is kept as a missing key, which loadPendingRelations reads back as an empty
    // list.
    if (relations.isEmpty()) {
        m_configuration.userDefaults->remove(pendingRelationsDefaultsKey);
        return;
    }
    try {
        // The list is encoded before setData is entered, so one that fails to encode leaves the
        // stored queue as it was.
        m_configuration.userDefaults->setData(pendingRelationsDefaultsKey, PendingRelation::encodeList(relations));
    } catch (const Error& e) {
        qCWarning(syncLogger, "Encode pending relations failed: %s", qUtf8Printable(e.localizedDescription()));
    }
}

void CoreDataSyncEngine::queuePendingRelations(const QList<PendingRelation>& relations) const
{
    if (relations.isEmpty())
        return;
    QList<PendingRelation> stored = loadPendingRelations();
    QSet<QString> keys;
    for (const auto& r : relations)
        keys.insert(r.description());
    // A relation queued again replaces the stored one with the same description and moves to the
    // end: stored A, B plus new B, C gives A, B, C. Only stored entries are filtered, so equal
    // entries within the new list both stay.
    stored.removeIf([&](const PendingRelation& r) { return keys.contains(r.description()); });
    stored.append(relations);
    savePendingRelations(stored);
    qCInfo(syncLogger, "Pending relations queued: +%lld, total %lld", static_cast<long long>(relations.size()),
           static_cast<long long>(stored.size()));
}

qint64 CoreDataSyncEngine::pendingRelationsCount() const { return loadPendingRelations().size(); }

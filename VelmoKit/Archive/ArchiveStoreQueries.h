#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QHash>
#include <QSet>
#include <QString>

// The store lookups an import needs beyond the model's. Each runs in the
// context's queue, finds unsaved objects of the context too, and reads a
// failed fetch as none.
namespace archivestore {

// The oldest list of type -1 (the All list), or none. Unlike the model's
// getOrCreateDefaultAllList it neither creates nor tidies All lists.
platform::ObjectPtr fetchAllList(platform::ManagedObjectContext& context);

// Finds objects of one entity by one text attribute, as a fetch with
// pending changes would, without scanning the context's pending objects on
// every lookup: those are indexed once, new objects are announced with
// add(), and everything else is one indexed store query per lookup. Valid
// while nothing but its user changes the context.
class KeyedLookup {
public:
    KeyedLookup(platform::ManagedObjectContext& context, QString entityName, QString key);

    platform::ObjectPtr find(const QString& value);
    void add(const platform::ObjectPtr& object);

private:
    platform::ManagedObjectContext& m_context;
    QString m_entityName;
    QString m_key;
    QHash<QString, platform::ObjectPtr> m_known;
    QSet<platform::ObjectID> m_stale;  // changed or deleted: stored rows may be out of date
};

} // namespace archivestore

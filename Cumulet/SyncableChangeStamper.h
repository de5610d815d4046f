#pragma once

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QMetaType>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>

// Keys of a context's userInfo.
inline const QString SyncEngineContextKey = QStringLiteral("Stratova.SyncEngineContext");
inline const QString SyncableChangeStamperKey = QStringLiteral("Stratova.SyncableChangeStamper");

// True when the context belongs to the sync engine (a Bool true under
// "Stratova.SyncEngineContext"). The engine writes that key itself.
bool isCloudSyncContext(platform::ManagedObjectContext& context);

// Whether saves of the context stamp the changed syncable objects.
bool automaticallySetsNeedsSyncOnSave(platform::ManagedObjectContext& context);
// true installs one stamper (never a second); false removes it.
void setAutomaticallySetsNeedsSyncOnSave(platform::ManagedObjectContext& context, bool on);

// Stamps the inserted and updated syncable objects of a saving context:
// record name on the first save, the save time as updateDate, synced cleared,
// the changed keys recorded as dirty keys. One per context, owned by the
// context's userInfo; made only by setAutomaticallySetsNeedsSyncOnSave.
class SyncableChangeStamper {
public:
    ~SyncableChangeStamper();
    SyncableChangeStamper(const SyncableChangeStamper&) = delete;
    SyncableChangeStamper& operator=(const SyncableChangeStamper&) = delete;

    // The five bookkeeping keys; they never count as changes.
    static const QSet<QString>& systemKeys();

    // The will-save handler.
    void contextWillSave(const platform::Notification& notification);

    static void stampChanges(platform::ManagedObjectContext& context);
    // The changed keys that matter to sync: without bookkeeping keys,
    // not-syncable keys, to-many relationships and transient attributes.
    static QStringList changedKeys(const platform::ManagedObject& object, const QVariantMap& changedValues);
    // The same from the changed keys alone (ManagedObject::changedKeys()),
    // so that no to-many relationship is loaded to be dropped.
    static QStringList changedKeys(const platform::ManagedObject& object, const QStringList& changedKeys);

private:
    friend void setAutomaticallySetsNeedsSyncOnSave(platform::ManagedObjectContext&, bool);
    SyncableChangeStamper() = default;
    void stopObserving();

    const platform::ManagedObjectContext* m_context = nullptr;
    platform::NotificationCenter::Observation m_observation;
};

Q_DECLARE_METATYPE(std::shared_ptr<SyncableChangeStamper>)

#pragma once

#include "Platform/ObjectStore/ManagedObject.h"

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

// How a stored entity takes part in sync. Objects are reached by key, so an
// entity adopts a protocol by declaring its members:
//  - Syncable: the attributes "synced" (Bool), "recordID" (String),
//    "recordData" (Data) and "updateDate" (Date); optionally a Bool attribute
//    or computed key "excludedFromSync".
//  - SyncableDirtyKeyTracking: Syncable plus the String attribute "dirtyKeys".
//  - ContainNotSyncable: a computed key "notSyncableKeys" giving a QStringList.
struct Syncable {
    static inline const QString syncedKey = QStringLiteral("synced");
    static inline const QString recordIDKey = QStringLiteral("recordID");
    static inline const QString recordDataKey = QStringLiteral("recordData");
    static inline const QString updateDateKey = QStringLiteral("updateDate");
    static inline const QString excludedFromSyncKey = QStringLiteral("excludedFromSync");

    static bool isAdoptedBy(const platform::EntityDescription& entity);
    static bool isAdoptedBy(const platform::ManagedObject& object) { return isAdoptedBy(object.entity()); }

    // True when the object answers "excludedFromSync" and that is true.
    static bool excludedFromSync(const platform::ManagedObject& object);

    // The object's "updateDate", or nullopt when it has none.
    static std::optional<QDateTime> updateDate(const platform::ManagedObject& object);

    // Queues the whole object for upload: updateDate = now, synced = false,
    // dirtyKeys cleared. Does not save.
    static void setNeedsSync(platform::ManagedObject& object);

    // Adds `keys` to the dirty keys (replaces them when the object is synced;
    // keeps them absent when the whole record is already pending). Touches
    // neither updateDate nor synced.
    static void markKeysDirty(platform::ManagedObject& object, const QStringList& keys);
};

struct SyncableDirtyKeyTracking {
    static inline const QString dirtyKeysKey = QStringLiteral("dirtyKeys");

    static bool isAdoptedBy(const platform::EntityDescription& entity);
    static bool isAdoptedBy(const platform::ManagedObject& object) { return isAdoptedBy(object.entity()); }

    // The set behind "dirtyKeys": absent for nil or "", else the pieces
    // between commas (empty pieces dropped).
    static std::optional<QSet<QString>> dirtyKeySet(const platform::ManagedObject& object);
    // Absent or empty stores nil; otherwise the sorted keys joined by ",".
    static void setDirtyKeySet(platform::ManagedObject& object, const std::optional<QSet<QString>>& keys);

    static std::optional<QSet<QString>> parse(const QVariant& stored);
    static QVariant storedForm(const std::optional<QSet<QString>>& keys);
};

struct ContainNotSyncable {
    static inline const QString notSyncableKeysKey = QStringLiteral("notSyncableKeys");

    static bool isAdoptedBy(const platform::EntityDescription& entity);
    static QStringList notSyncableKeys(const platform::ManagedObject& object);
};

#pragma once

#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"

#include <QVariantMap>

#include <atomic>
#include <memory>

// Counts the saves of other contexts of the view context's store that insert,
// change or delete items or lists, so that the item browser knows whether
// the store changed since it last brought its items up to date.
class StoreSaveTracker {
public:
    StoreSaveTracker();
    StoreSaveTracker(const StoreSaveTracker&) = delete;
    StoreSaveTracker& operator=(const StoreSaveTracker&) = delete;

    // Starts counting did-save notifications of every context except
    // `viewContext` that shares its store coordinator. The handler runs on the
    // saving context's thread and holds the counter, the view context and the
    // coordinator weakly: it does nothing once the tracker or the view
    // context is gone. The observation ends when the token is reset or dropped.
    [[nodiscard]] platform::NotificationCenter::Observation observeSaves(const platform::ContextPtr& viewContext);

    // Whether the inserted, updated or deleted objects of a did-save user info
    // hold a "PasteItem" or a "PasteList" (objects or object IDs).
    static bool saveTouchesItemsOrLists(const QVariantMap& userInfo);

    // The number of counted saves; any thread.
    quint64 currentVersion() const { return m_saveVersion->load(); }

private:
    std::shared_ptr<std::atomic<quint64>> m_saveVersion;
};

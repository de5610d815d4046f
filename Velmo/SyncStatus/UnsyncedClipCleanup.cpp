/*
 * Deletes never-synced clips and orphaned item data in one save, so both deletions are committed
 * together. The context overload does the work and reports the result; the store overload queues
 * it on a background context and drops the count, so there a failure shows only in the log.
 */
#include "Velmo/SyncStatus/UnsyncedClipCleanup.h"

#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObject.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

VELMO_LOGGING_CATEGORY(lcUnsyncedClipCleanup, "app.velmo.Velmo.CloudManager")

namespace UnsyncedClipCleanup {

int deleteUnsyncedOrphanItemData(platform::ManagedObjectContext& context)
{
    try {
        platform::FetchRequest request = PasteItem::fetchRequest();
        request.predicate = platform::Predicate::parse(QStringLiteral("%K == NO AND %K == nil"),
                                                       {QStringLiteral("synced"), QStringLiteral("recordData")});
        const QList<platform::ObjectPtr> items = context.fetch(request);
        qCDebug(lcUnsyncedClipCleanup) << "Fetch unsynced items count:" << items.size();
        for (const auto& item : items)
            context.deleteObject(item);
        if (const int orphans = pasteitemdata::deleteUnsyncedOrphans(context); orphans > 0)
            qCDebug(lcUnsyncedClipCleanup) << "Deleted unsynced orphan PasteItemData count:" << orphans;
        context.save();
        // Counts clips only; orphaned item data is just logged. 0 means that no clip matched.
        return int(items.size());
    } catch (const platform::Error& error) {
        qCCritical(lcUnsyncedClipCleanup).noquote() << "Fetch unsynced items error:" << error.localizedDescription();
        // Drops the pending deletions, so that a later save on this context cannot carry them out.
        context.rollback();
        return -1;
    }
}

void deleteUnsyncedOrphanItemData(PersistenceController& store)
{
    store.performBackgroundContext([](platform::ManagedObjectContext& context) {
        deleteUnsyncedOrphanItemData(context);
    });
}

} // namespace UnsyncedClipCleanup

#include "Velmo/Shell/StoreStartup.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"

VELMO_LOGGING_CATEGORY(lcStoreStartup, "app.velmo.Velmo.AppDelegate")

namespace storestartup {

platform::ObjectPtr getOrCreateDefaultAllList(PersistenceController& store)
{
    auto& context = *store.viewContext();
    platform::ObjectPtr list = pastelist::getOrCreateDefaultAllList(context);
    if (context.hasChanges()) {
        try {
            context.save();
        } catch (const platform::Error& e) {
            qCWarning(lcStoreStartup).noquote() << "Could not save the default All list:" << e.localizedDescription();
        }
    }
    return list;
}

void createDefaultExclusionRulesIfNeeded(platform::ManagedObjectContext& context)
{
    platform::ObjectPtr stats = pastestats::getOrCreatePasteStats(context);
    if (!stats)
        return;
    const QString flag = QStringLiteral("defaultExcludeRulesCreated");
    if (stats->value(flag).toBool())
        return;
    sourceapplications::createDefaultAppExclusionRules(context);
    stats->setValue(flag, true);
    if (!context.hasChanges())
        return;
    try {
        context.save();
    } catch (const platform::Error& e) {
        context.rollback();
        qCWarning(lcStoreStartup).noquote() << "Could not save the default exclusions:" << e.localizedDescription();
    }
}

} // namespace storestartup

#include "Velmo/Sync/SyncStoreUpkeep.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "VelmoKit/Model/FilterRule.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

namespace {
VELMO_LOGGING_CATEGORY(lcPasteSyncSupport, "app.velmo.Velmo.PasteSyncSupport")
} // namespace

using namespace platform;

namespace syncstoreupkeep {

namespace {

struct SmartListDefault {
    const char* key;
    const char* english;
    int listStyle;
    int sortWeight;
    PredicateType predicate;
};

void insertList(ManagedObjectContext& context, const QString& name, int listType, int listStyle, int sortWeight,
                const std::optional<FilterRule>& rule)
{
    ObjectPtr list = context.insertNewObject(PasteList::entityName);
    list->setValue(QStringLiteral("listType"), listType);
    list->setValue(QStringLiteral("listStyle"), listStyle);
    list->setValue(QStringLiteral("name"), name);
    list->setValue(QStringLiteral("sortWeight"), sortWeight);
    if (rule)
        list->setValue(QStringLiteral("filterRuleData"), rule->encode());
}

void createDefaultLists(ManagedObjectContext& context)
{
    const SmartListDefault smartLists[] = {
        {"common.image", "Image", 2, 3, PredicateType::uniformType(QStringLiteral("public.image"))},
        {"common.text", "Text", 0, 2, PredicateType::uniformType(QStringLiteral("public.text"))},
        {"common.link", "Link", 1, 4, PredicateType::uniformType(QStringLiteral("public.url"))},
        {"common.today", "Today", 1, 1,
         PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today))},
    };
    for (const SmartListDefault& row : smartLists) {
        // The rule keeps the English word whatever the language of the list's name.
        FilterRule rule{QString::fromLatin1(row.english), ComposeType::all, {row.predicate}};
        insertList(context, localized(QString::fromLatin1(row.key), QString::fromLatin1(row.english)), 1,
                   row.listStyle, row.sortWeight, rule);
    }
    insertList(context, QStringLiteral("\U0001F4CC"), 0, 1, 0, std::nullopt);
}

} // namespace

void createDefaultListsAndRulesIfNeeded(ManagedObjectContext& context)
{
    ObjectPtr stats = pastestats::getOrCreatePasteStats(context);
    if (!stats)
        return;
    const QString listsFlag = QStringLiteral("defaultListCreated");
    const QString rulesFlag = QStringLiteral("defaultExcludeRulesCreated");
    if (!stats->value(listsFlag).toBool()) {
        createDefaultLists(context);
        stats->setValue(listsFlag, true);
    }
    if (!stats->value(rulesFlag).toBool()) {
        sourceapplications::createDefaultAppExclusionRules(context);
        stats->setValue(rulesFlag, true);
    }
    if (!context.hasChanges())
        return;
    try {
        context.save();
    } catch (const Error&) {
        // Nothing stored, no flag either: the next call makes them.
        context.rollback();
    }
}

void deduplicateDefaultAllLists(ManagedObjectContext& context)
{
    pastelist::deduplicateDefaultAllLists(context);
    if (!context.hasChanges())
        return;
    try {
        context.save();
        qCInfo(lcPasteSyncSupport) << "Deduplicated default All lists";
    } catch (const Error& error) {
        qCCritical(lcPasteSyncSupport).noquote() << "Failed to deduplicate default All lists:"
                                                 << error.localizedDescription();
    }
}

QCoro::Task<void> runDeduplication(PersistenceController& store)
{
    // Callers are on the main thread, so runs start in the order asked; each
    // works on a context of its own.
    ContextPtr context = store.newBackgroundContext();
    ManagedObjectContext* raw = context.get();
    auto work = context->perform([raw] { deduplicateDefaultAllLists(*raw); });
    co_await work;
}

} // namespace syncstoreupkeep

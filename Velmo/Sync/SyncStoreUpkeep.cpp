/*
 * Gives a history store its default lists and exclusion rules once, and merges objects that
 * separate installs made for the same thing. runDeduplication runs the merges as three passes, one
 * after another, on one background context. The second and third pass group objects that stand for
 * one thing, pick one with survivorOf, move what the others hold onto it and delete the others.
 * The passes save separately, so what one has saved stays when a later one fails. The functions
 * that take a context work on it directly and must run on its queue.
 */
#include "Velmo/Sync/SyncStoreUpkeep.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentStoreCoordinator.h"
#include "Platform/ObjectStore/Predicate.h"
#include "Velmo/Monitor/SourceApplications.h"
#include "VelmoKit/Model/FilterRule.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <algorithm>

namespace {
VELMO_LOGGING_CATEGORY(lcPasteSyncSupport, "app.velmo.Velmo.PasteSyncSupport")
} // namespace

using namespace platform;

namespace syncstoreupkeep {

namespace {

// One default smart list. The key looks up the translated name; the English word is the fallback
// for that name and also the name inside the rule. The English word and the predicate together
// identify the list later on, so changing either makes lists stored earlier stop counting as this
// default.
struct SmartListDefault {
    const char* key;
    const char* english;
    int listStyle;
    int sortWeight;
    PredicateType predicate;
};

// Without a rule, filterRuleData is left unset, and defaultListKey relies on that to recognise the
// pin list.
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

const QList<SmartListDefault>& smartListDefaults()
{
    // The row order does not follow sortWeight: by ascending weight the lists run Today 1, Text 2,
    // Image 3, Link 4, behind the pin list with 0.
    static const QList<SmartListDefault> rows = {
        {"common.image", "Image", 2, 3, PredicateType::uniformType(QStringLiteral("public.image"))},
        {"common.text", "Text", 0, 2, PredicateType::uniformType(QStringLiteral("public.text"))},
        {"common.link", "Link", 1, 4, PredicateType::uniformType(QStringLiteral("public.url"))},
        {"common.today", "Today", 1, 1,
         PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today))},
    };
    return rows;
}

void createDefaultLists(ManagedObjectContext& context)
{
    for (const SmartListDefault& row : smartListDefaults()) {
        // The rule keeps the English word whatever the language of the list's name.
        FilterRule rule{QString::fromLatin1(row.english), ComposeType::all, {row.predicate}};
        // The 1 is the listType that defaultListKey and listKey treat as a smart list.
        insertList(context, localized(QString::fromLatin1(row.key), QString::fromLatin1(row.english)), 1,
                   row.listStyle, row.sortWeight, rule);
    }
    // The name is a fixed sign and not translated, because defaultListKey finds this list by
    // exactly this name, listType 0 and the lack of a rule.
    insertList(context, QStringLiteral("\U0001F4CC"), 0, 1, 0, std::nullopt);
}

// The kept one of duplicates that stand for one default: of those the cloud
// has seen (they carry its system fields), else of all, the one with the
// smallest record name; the first when none has a name. A default made here
// and not sent yet thus gives way to one other installs already have.
ObjectPtr survivorOf(const QList<ObjectPtr>& duplicates)
{
    const auto seenByTheCloud = [](const ObjectPtr& object) {
        const QVariant fields = object->value(QStringLiteral("recordData"));
        return fields.isValid() && !fields.isNull();
    };
    const bool anySeen = std::any_of(duplicates.begin(), duplicates.end(), seenByTheCloud);
    ObjectPtr survivor;
    QString survivorName;
    // Example: A has no system fields, C and D have them. A is skipped and C is kept; if none had
    // them, A would be kept. The comparison does not depend on the language or on the order of the
    // objects, so installs that see the same named duplicates keep the same one instead of
    // deleting each other's choice.
    for (const ObjectPtr& object : duplicates) {
        const QString name = object->value(QStringLiteral("recordID")).toString();
        if (name.isEmpty() || (anySeen && !seenByTheCloud(object)))
            continue;
        if (!survivor || name < survivorName) {
            survivor = object;
            survivorName = name;
        }
    }
    // The fallback needs at least one element, so callers must not pass an empty list; they call
    // with two or more.
    return survivor ? survivor : duplicates.first();
}

// Which default a list stands for: its rule (smart lists) or the pin; empty for any other list.
QString defaultListKey(const ManagedObject& list, const QList<FilterRule>& defaultRules)
{
    const qint64 type = list.value(QStringLiteral("listType")).toLongLong();
    const QVariant data = list.value(QStringLiteral("filterRuleData"));
    // A missing listType reads as 0 here. A list that has this name but also carries a rule is not
    // the pin.
    if (type == 0 && list.value(QStringLiteral("name")).toString() == QStringLiteral("\U0001F4CC")
        && (!data.isValid() || data.isNull() || data.toByteArray().isEmpty()))
        return QStringLiteral("pin");
    if (type != 1 || !data.isValid() || data.isNull())
        return {};
    try {
        // The decoded rule is compared, not the list's name, so an Image list with a translated
        // name still gets the key "rule:Image". Data that cannot be decoded is no default; listKey
        // then falls back on its raw bytes.
        const FilterRule rule = FilterRule::decode(data.toByteArray());
        if (defaultRules.contains(rule))
            return QStringLiteral("rule:") + rule.ruleName;
    } catch (const Error&) {
    }
    return {};
}

// Which list a list stands for on every install: a default by its rule
// (smart lists) or the pin, another list by its name (as an archive import
// matches lists) and, for a smart list, its rule; empty for a list without
// a name and the All list.
QString listKey(const ManagedObject& list, const QList<FilterRule>& defaultRules)
{
    // Defaults come first, so that two copies of one default match even when their names are in
    // different languages. The name counts only for the remaining lists.
    const QString key = defaultListKey(list, defaultRules);
    if (!key.isEmpty())
        return key;
    const qint64 type = list.value(QStringLiteral("listType")).toLongLong();
    const QString name = list.value(QStringLiteral("name")).toString();
    if ((type != 0 && type != 1) || name.isEmpty())
        return {};
    if (type == 0)
        return QStringLiteral("list:") + name;
    // Base64 contains no colon, so the first colon after the prefix ends the rule, and two
    // different pairs of rule and name cannot share a key. A list named Work without rule data
    // gives "smart::Work".
    return QStringLiteral("smart:") + QString::fromLatin1(list.value(QStringLiteral("filterRuleData")).toByteArray().toBase64())
        + QLatin1Char(':') + name;
}

// These rules must be built just as createDefaultLists builds them, with the same name, compose
// type and predicate, or defaultListKey no longer finds the lists made there.
QList<FilterRule> defaultSmartListRules()
{
    QList<FilterRule> rules;
    for (const SmartListDefault& row : smartListDefaults())
        rules << FilterRule{QString::fromLatin1(row.english), ComposeType::all, {row.predicate}};
    return rules;
}

// Returns true when at least one list was deleted. Saving is left to deduplicateStoreDefaults.
bool deduplicateDefaultLists(ManagedObjectContext& context)
{
    const QList<FilterRule> rules = defaultSmartListRules();
    QMap<QString, QList<ObjectPtr>> byDefault;
    FetchRequest request(PasteList::entityName);
    // The order decides which duplicate is first, and survivorOf falls back on the first when it
    // finds no usable record name.
    request.sortDescriptors = {{QStringLiteral("sortWeight"), true}};
    for (const ObjectPtr& list : context.fetch(request)) {
        // Lists with an empty key stay out of the map; grouped under one empty key, unrelated
        // lists would be merged.
        if (const QString key = listKey(*list, rules); !key.isEmpty())
            byDefault[key].append(list);
    }
    bool changed = false;
    for (const QList<ObjectPtr>& duplicates : std::as_const(byDefault)) {
        if (duplicates.size() < 2)
            continue;
        const ObjectPtr survivor = survivorOf(duplicates);
        for (const ObjectPtr& list : duplicates) {
            if (list == survivor)
                continue;
            // The items move before the list is deleted, so that they belong to the survivor by
            // then and do not go with the old list.
            for (const ObjectPtr& item : list->toMany(QStringLiteral("items")))
                item->setToOne(QStringLiteral("list"), survivor);
            context.deleteObject(list);
            changed = true;
        }
    }
    return changed;
}

// All statistics objects of the store count as duplicates of one. The survivor gets the earliest
// launch date, a flag that is set in any of them, and the largest of each count. None of these
// depends on the order of merging or grows when a merge is repeated, as a sum would.
bool deduplicateStats(ManagedObjectContext& context)
{
    const QList<ObjectPtr> all = context.fetch(FetchRequest(PasteStats::entityName));
    if (all.size() < 2)
        return false;
    const ObjectPtr survivor = survivorOf(all);
    const auto setIfDifferent = [&](const QString& key, const QVariant& value) {
        if (survivor->value(key) != value)
            survivor->setValue(key, value);
    };
    for (const ObjectPtr& stats : all) {
        if (stats == survivor)
            continue;
        const QDateTime first = stats->value(QStringLiteral("firstLaunchDate")).toDateTime();
        const QDateTime kept = survivor->value(QStringLiteral("firstLaunchDate")).toDateTime();
        // A survivor without a valid date takes any valid one; after that only an earlier date
        // replaces it, so 3 May gives way to 1 May but not to 5 May.
        if (first.isValid() && (!kept.isValid() || first < kept))
            setIfDifferent(QStringLiteral("firstLaunchDate"), first);
        for (const char* flag : {"defaultListCreated", "defaultExcludeRulesCreated"}) {
            // Flags are only switched on here. If one install has made its defaults, the merged
            // object says so, and createDefaultListsAndRulesIfNeeded does not make them a second
            // time.
            if (stats->value(QLatin1String(flag)).toBool())
                setIfDifferent(QLatin1String(flag), true);
        }
        for (const char* count : {"totalCopyCount", "totalItemCount", "totalPasteCount"}) {
            const qint64 theirs = stats->value(QLatin1String(count)).toLongLong();
            if (theirs > survivor->value(QLatin1String(count)).toLongLong())
                setIfDifferent(QLatin1String(count), theirs);
        }
        context.deleteObject(stats);
    }
    return true;
}

// Keeps the larger count, not the sum: 3 and 5 leave 5, so merging the same pair again changes
// nothing. A missing count reads as 0 and gives way to any positive one.
void takeLargest(ManagedObject& survivor, const ManagedObject& other, const QString& key)
{
    const qint64 theirs = other.value(key).toLongLong();
    if (theirs > survivor.value(key).toLongLong())
        survivor.setValue(key, theirs);
}

// Applications of one bundle identifier: one is kept, with the items, the
// exclusion rule and the larger copy count of the others.
bool deduplicateApplications(ManagedObjectContext& context)
{
    const auto* coordinator = context.persistentStoreCoordinator();
    const EntityDescription* entity = coordinator->model().entityNamed(QStringLiteral("Application"));
    bool changed = false;
    for (const QVariantList& shared : coordinator->sharedValues(*entity, {QStringLiteral("bundleID")})) {
        FetchRequest request(QStringLiteral("Application"));
        request.predicate = Predicate::parse(QStringLiteral("bundleID == %@"), {shared.value(0)});
        const QList<ObjectPtr> duplicates = context.fetch(request);
        // The shared values come from the coordinator but the objects from this context, so fewer
        // than two may turn up; there is then nothing to merge.
        if (duplicates.size() < 2)
            continue;
        const ObjectPtr survivor = survivorOf(duplicates);
        for (const ObjectPtr& app : duplicates) {
            if (app == survivor)
                continue;
            for (const ObjectPtr& item : app->toMany(QStringLiteral("items")))
                item->setToOne(QStringLiteral("app"), survivor);
            // The survivor ends up with one exclusion rule: its own if it has one, in which case
            // the other is deleted, else the duplicate's, which is moved over before its
            // application goes.
            if (const ObjectPtr rule = app->toOne(QStringLiteral("excludeRule"))) {
                if (survivor->toOne(QStringLiteral("excludeRule")))
                    context.deleteObject(rule);
                else
                    rule->setToOne(QStringLiteral("app"), survivor);
            }
            takeLargest(*survivor, *app, QStringLiteral("copyCount"));
            context.deleteObject(app);
            changed = true;
        }
    }
    return changed;
}

// Items of one content (checksum and base type) made apart on two installs,
// such as a history moved with an archive before the new install met the
// old one's sync location: one is kept, with the older history of both (the
// larger copy count, the latest time, a list and content where it had none).
void mergeItems(ManagedObjectContext& context, const QList<ObjectPtr>& duplicates)
{
    const ObjectPtr survivor = survivorOf(duplicates);
    for (const ObjectPtr& item : duplicates) {
        if (item == survivor)
            continue;
        takeLargest(*survivor, *item, QStringLiteral("copyCount"));
        const QDateTime time = item->value(QStringLiteral("timestamp")).toDateTime();
        if (time.isValid() && time > survivor->value(QStringLiteral("timestamp")).toDateTime())
            survivor->setValue(QStringLiteral("timestamp"), time);
        // removedFromAll is copied only along with the list, so the two stay a matching pair. A
        // survivor that already has a list keeps its own value of both.
        if (!survivor->toOne(QStringLiteral("list")) && item->toOne(QStringLiteral("list"))) {
            survivor->setToOne(QStringLiteral("list"), item->toOne(QStringLiteral("list")));
            survivor->setValue(QStringLiteral("removedFromAll"), item->value(QStringLiteral("removedFromAll")));
        }
        if (!survivor->toOne(QStringLiteral("app")) && item->toOne(QStringLiteral("app")))
            survivor->setToOne(QStringLiteral("app"), item->toOne(QStringLiteral("app")));
        // Content the survivor already has is kept; otherwise the duplicate's is attached to it
        // before the duplicate is deleted.
        if (!survivor->toOne(QStringLiteral("itemData")) && item->toOne(QStringLiteral("itemData")))
            survivor->setToOne(QStringLiteral("itemData"), item->toOne(QStringLiteral("itemData")));
        context.deleteObject(item);
    }
}

bool deduplicateItems(ManagedObjectContext& context)
{
    const auto* coordinator = context.persistentStoreCoordinator();
    const EntityDescription* entity = coordinator->model().entityNamed(PasteItem::entityName);
    bool changed = false;
    // By checksum alone the store reads its index; the kinds are told apart here.
    for (const QVariantList& shared : coordinator->sharedValues(*entity, {QStringLiteral("checksum")})) {
        FetchRequest request(PasteItem::entityName);
        request.predicate = Predicate::parse(QStringLiteral("checksum == %@"), {shared.value(0)});
        QMap<QString, QList<ObjectPtr>> byKind;
        for (const ObjectPtr& item : context.fetch(request)) {
            const QVariant kind = item->value(QStringLiteral("baseUniformType"));
            // Items without a base type are left alone, since a checksum by itself does not make
            // two items the same here. Of two text items and one image item with one checksum,
            // only the two text items are merged.
            if (kind.isValid() && !kind.isNull())
                byKind[kind.toString()].append(item);
        }
        for (const QList<ObjectPtr>& duplicates : std::as_const(byKind)) {
            if (duplicates.size() > 1) {
                mergeItems(context, duplicates);
                changed = true;
            }
        }
    }
    return changed;
}

} // namespace

// Can be called again at no cost: the two flags in the statistics object record what was made,
// separately for lists and rules, so a store that lacks only the rules gets only those. The flags
// are saved together with the objects they stand for. A default list the user deletes later does
// not come back, because its flag stays set.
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
    // Without this check a run that found no duplicates would still save and log a merge.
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

void deduplicateStoreDefaults(ManagedObjectContext& context)
{
    try {
        // Both calls are made before the test; joined by || in one condition, the second would be
        // skipped whenever the first had changed something. They share one save, so an error in
        // either undoes both through the rollback.
        const bool lists = deduplicateDefaultLists(context);
        const bool stats = deduplicateStats(context);
        if (!lists && !stats)
            return;
        context.save();
        qCInfo(lcPasteSyncSupport) << "Deduplicated default lists and statistics";
    } catch (const Error& error) {
        qCCritical(lcPasteSyncSupport).noquote() << "Failed to deduplicate default lists and statistics:"
                                                 << error.localizedDescription();
        context.rollback();
    }
}

void deduplicateSharedContent(ManagedObjectContext& context)
{
    try {
        // Applications go first, so that the items' links already lead to the kept applications
        // when mergeItems looks at them.
        const bool apps = deduplicateApplications(context);
        const bool items = deduplicateItems(context);
        if (!apps && !items)
            return;
        context.save();
        qCInfo(lcPasteSyncSupport) << "Merged items or applications that two installs made apart";
    } catch (const Error& error) {
        qCCritical(lcPasteSyncSupport).noquote() << "Failed to merge items made apart:" << error.localizedDescription();
        context.rollback();
    }
}

QCoro::Task<void> runDeduplication(PersistenceController& store)
{
    // Callers are on the main thread, so runs start in the order asked; each
    // works on a context of its own.
    ContextPtr context = store.newBackgroundContext();
    // The work gets a plain pointer; the ContextPtr in this coroutine holds the context until the
    // co_await below has finished.
    ManagedObjectContext* raw = context.get();
    auto work = context->perform([raw] {
        deduplicateDefaultAllLists(*raw);
        deduplicateStoreDefaults(*raw);
        deduplicateSharedContent(*raw);
    });
    co_await work;
}

} // namespace syncstoreupkeep

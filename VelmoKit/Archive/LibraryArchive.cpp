/*
 * Turns a library store into archive bytes and merges an archive back into a store. Export
 * collects records from one list or the whole store and encodes them. Import decodes the file,
 * then adds applications, exclusion rules, lists and items in that order, since rules look up
 * applications and items look up both applications and lists. Records matching something stored by
 * bundle ID, list name or checksum are passed over, and one ArchiveImportReport handed from step
 * to step counts the outcome. The store steps share one context and leave their inserts pending
 * until applyListsAndItems saves, so that step comes last among them.
 */
#include "VelmoKit/Archive/LibraryArchive.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Logging.h"
#include "VelmoKit/Archive/ArchiveBuilders.h"
#include "VelmoKit/Archive/ArchiveImages.h"
#include "VelmoKit/Archive/ArchiveStoreQueries.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"
#include "VelmoKit/Model/ItemsPredicate.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QFile>
#include <QObject>
#include <QHash>
#include <QSet>

#include <atomic>
#include <memory>
#include <optional>

using namespace platform;

VELMO_LOGGING_CATEGORY(lcArchive, "app.velmo.Velmo.LibraryArchive")

namespace libraryarchive {

namespace {

// Gives nullptr for no ID, a failed lookup, an object of another entity or a deleted list.
// makeArchiveData reads nullptr as "the whole library", so an ID that no longer leads to a list
// exports everything.
ObjectPtr findList(const std::optional<ObjectID>& listID, ManagedObjectContext& context)
{
    if (!listID)
        return nullptr;
    try {
        ObjectPtr list = context.existingObject(*listID);
        if (list && list->entity().name() == PasteList::entityName && !list->isDeleted())
            return list;
    } catch (const Error&) {
    }
    return nullptr;
}

// Appends what `build` makes of the object, or nothing when it yields no record; one object
// without a record thus does not stop the export.
template<class T, class Builder>
void appendRecord(QList<T>& out, const ManagedObject& object, Builder build)
{
    if (auto record = build(object))
        out.append(std::move(*record));
}

} // namespace

// A call at 14:07 local time on 5 March 2026 gives "Velmo-Export-2026-03-05-14-07.json". Seconds
// are not part of it, so two calls within one minute give the same name.
QString proposedFileName(const QDateTime& now)
{
    return fileNamePrefix + now.toLocalTime().toString(QStringLiteral("yyyy-MM-dd-HH-mm")) + QStringLiteral(".json");
}

ArchiveExport makeArchiveData(const std::optional<ObjectID>& listID, ManagedObjectContext& context,
                              const ContentExcludeRuleStore* contentRules)
{
    VelmoStruct archive;
    ArchiveExport result;
    if (ObjectPtr list = findList(listID, context)) {
        archive.lists.append(pastelist::createPasteListStruct(*list));
        FetchRequest request = PasteItem::fetchRequest();
        request.predicate = pastelist::membershipPredicate(list);
        const auto items = context.fetch(request);
        result.itemCount = int(items.size());
        // Many items can share one application; its record is written once, where the first item
        // using it comes up.
        QSet<ObjectID> seen;
        for (const auto& item : items) {
            appendRecord(archive.items, *item, pasteitem::createPasteItemStruct);
            if (ObjectPtr app = item->toOne(QStringLiteral("app")); app && !seen.contains(app->objectID())) {
                seen.insert(app->objectID());
                appendRecord(archive.applications, *app, application::createApplicationStruct);
            }
        }
    } else {
        for (const auto& l : context.fetch(pastelist::listFetchRequestWithoutAll()))
            archive.lists.append(pastelist::createPasteListStruct(*l));
        for (const auto& app : context.fetch(Application::fetchRequest()))
            appendRecord(archive.applications, *app, application::createApplicationStruct);
        const auto items = context.fetch(PasteItem::fetchRequest());
        result.itemCount = int(items.size());
        for (const auto& item : items)
            appendRecord(archive.items, *item, pasteitem::createPasteItemStruct);
        for (const auto& rule : context.fetch(ExcludeRule::fetchRequest()))
            appendRecord(archive.excludeRuleStruct, *rule, excluderule::createExcludeRuleStruct);
        // Without a rule store the member is present but empty. The list branch above leaves it
        // unset instead, which applyContentExcludeRules takes as "nothing to import".
        archive.contentExcludeRules = contentRules ? contentRules->exportStructs() : QList<ContentExcludeRuleStruct>{};
    }
    result.data = archivecoding::encodeArchive(archive);
    return result;
}

QCoro::Task<ArchiveExport> makeArchiveData(PersistenceController& controller, std::optional<ObjectID> listID,
                                           const ContentExcludeRuleStore* contentRules)
{
    ContextPtr context = controller.newBackgroundContext();
    // The lambda holds the context by shared pointer and the list ID by value, so both last as
    // long as the work. `contentRules` is a bare pointer read on the context's queue: its owner
    // must keep it alive until the task is done.
    auto work = context->perform([context, listID, contentRules] {
        return makeArchiveData(listID, *context, contentRules);
    });
    co_return co_await work;
}

VelmoStruct readArchive(const QString& path)
{
    QFile file(path);
    // Checked before opening, so that readAll never allocates for an oversized file. A file of
    // exactly 1 GiB passes. A missing file has size 0 and is reported by the failed open below.
    if (file.size() > maximumArchiveFileSize) {
        // Cocoa's "file too large" code.
        Error e(ErrorDomain::Cocoa, 263,
                QStringLiteral("The file is too large to import: an archive may hold at most 1 GiB."));
        e.setUserInfoValue(Error::FilePathKey, path);
        throw e;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        const bool missing = !file.exists();
        Error e(ErrorDomain::Cocoa, missing ? CocoaError::FileReadNoSuchFile : CocoaError::FileReadUnknown,
                missing ? QStringLiteral("The file couldn\u2019t be opened because there is no such file.")
                        : QStringLiteral("The file couldn\u2019t be opened."));
        e.setUserInfoValue(Error::FilePathKey, path);
        throw e;
    }
    const QByteArray bytes = file.readAll();
    // readAll returns the bytes it got even when reading broke off, so only the file's error state
    // tells a partial read from a complete one. Without this check a cut-off archive would be
    // reported as malformed JSON.
    if (file.error() != QFileDevice::NoError) {
        Error e(ErrorDomain::Cocoa, CocoaError::FileReadUnknown, QStringLiteral("The file couldn\u2019t be read."));
        e.setUserInfoValue(Error::FilePathKey, path);
        throw e;
    }
    return archivecoding::decodeArchive(bytes);
}

void applyApplicationsAndRules(const VelmoStruct& archive, ManagedObjectContext& context, ArchiveImportReport& report)
{
    // One lookup serves both loops: the first fills it with the applications it inserts, the
    // second finds stored and new ones alike when it attaches rules.
    archivestore::KeyedLookup applications(context, Application::entityName, QStringLiteral("bundleID"));
    for (const auto& record : archive.applications) {
        if (applications.find(record.bundleID))
            continue;
        ObjectPtr app = context.insertNewObject(Application::entityName);
        app->setValue(QStringLiteral("name"), record.name);
        app->setValue(QStringLiteral("bundleID"), record.bundleID);
        // An empty icon is how the archive carries "no icon".
        QVariant icon;
        if (!record.icon.isEmpty()) {
            // A refused icon costs only the icon: the application is still added, with a null
            // icon, and the drop is counted.
            if (archiveimages::isAcceptable(record.icon))
                icon = record.icon;
            else
                ++report.imagesDropped;
        }
        app->setValue(QStringLiteral("icon"), icon);
        app->setValue(QStringLiteral("path"), record.path);
        // Without this a second record with the same bundle ID would not find the unsaved
        // application and would insert it twice.
        applications.add(app);
        ++report.applicationsAdded;
    }

    for (const auto& record : archive.excludeRuleStruct) {
        FetchRequest existing = ExcludeRule::fetchRequest();
        existing.predicate = Predicate::parse(QStringLiteral("app.bundleID = %@"), {record.appBundleID});
        existing.fetchLimit = 1;
        bool found = false;
        // A failed fetch counts as "no rule yet", and the import goes on with this record.
        try {
            found = !context.fetch(existing).isEmpty();
        } catch (const Error&) {
        }
        if (found)
            continue;
        ObjectPtr app = applications.find(record.appBundleID);
        if (!app) {
            // A rule without its application would exclude nothing.
            ++report.excludeRulesSkippedWithoutApplication;
            continue;
        }
        ObjectPtr rule = context.insertNewObject(ExcludeRule::entityName);
        rule->setValue(QStringLiteral("enabled"), record.enabled);
        rule->setToOne(QStringLiteral("app"), app);
        ++report.excludeRulesAdded;
    }
}

void applyContentExcludeRules(const VelmoStruct& archive, ContentExcludeRuleStore* contentRules,
                              ArchiveImportReport& report)
{
    // An absent member and an empty list differ: absent returns here, while an empty list is still
    // handed to the rule store.
    if (!archive.contentExcludeRules || !contentRules)
        return;
    report.contentExcludeRulesAdded += contentRules->importStructs(*archive.contentExcludeRules);
}

namespace {

// Saves the context, noting the IDs of the objects it inserted.
void saveNotingInserted(ManagedObjectContext& context, QList<ObjectID>& inserted)
{
    // The objects are listed before the save, while they still count as inserted, and their IDs
    // read after it, so that `inserted` holds the IDs they carry once stored. If the save throws,
    // nothing is appended.
    const QList<ObjectPtr> objects = context.insertedObjects();
    context.save();
    for (const auto& o : objects)
        inserted.append(o->objectID());
}

// Deletes saved objects again, newest first, `batchSize` per save, the context
// reset after each. Logged and given up at the first failure.
void deleteSaved(ManagedObjectContext& context, const QList<ObjectID>& saved, qsizetype batchSize)
{
    // Drops what the failed step left pending; otherwise the first save below would store it along
    // with the deletions.
    context.rollback();
    context.reset();
    try {
        // Walks back from the end. With 5000 IDs and a batch of 2000 the rounds cover indexes 4999
        // to 3000, 2999 to 1000 and 999 to 0; the max keeps the last, shorter round from running
        // below index 0.
        for (qsizetype end = saved.size(); end > 0; end -= batchSize) {
            for (qsizetype i = end - 1; i >= std::max<qsizetype>(0, end - batchSize); --i) {
                ObjectPtr o;
                try {
                    o = context.existingObject(saved[i]);
                } catch (const Error&) {
                    continue;  // gone already, with an object it belonged to
                }
                // An object may already be marked deleted within this round, through the deletion
                // of one it belonged to.
                if (!o->isDeleted())
                    context.deleteObject(o);
            }
            context.save();
            context.reset();
        }
    } catch (const Error& e) {
        qCWarning(lcArchive, "Removing a failed import's saved objects failed: %s", qUtf8Printable(e.debugDescription()));
        context.rollback();
        context.reset();
    }
}

// Lists and items; with `saveEvery` > 0 saved and the context reset every
// `saveEvery` new items, the saved objects' IDs noted in `saved`.
void applyListsAndItemsIn(const VelmoStruct& archive, ManagedObjectContext& context, ArchiveImportReport& report,
                          const std::function<void(qsizetype itemsDone)>& itemsDone, qsizetype saveEvery,
                          QList<ObjectID>& saved)
{
    // The three lookups are optionals so that they can be destroyed and built again around each
    // context reset.
    std::optional<archivestore::KeyedLookup> lists(std::in_place, context, PasteList::entityName, QStringLiteral("name"));
    for (const auto& record : archive.lists) {
        const auto type = pasteListTypeFromRawValue(record.listType);
        if (!type || !pasteListStyleFromRawValue(record.listStyle)) {
            ++report.listsSkippedUnknownKind;
            continue;
        }
        // Only an All list that exists already absorbs the record. In a store without one the
        // record goes on to the name check and is inserted; a second record of type -1 then finds
        // that unsaved list and is mapped to it.
        if (*type == PasteListType::defaultAll && archivestore::fetchAllList(context)) {
            ++report.allListsMapped;
            continue;
        }
        // A list of the same name stays as it is, and the archive's items naming it join it.
        if (lists->find(record.name))
            continue;
        ObjectPtr list = context.insertNewObject(PasteList::entityName);
        list->setValue(QStringLiteral("listType"), record.listType);
        list->setValue(QStringLiteral("listStyle"), record.listStyle);
        list->setValue(QStringLiteral("name"), record.name);
        list->setValue(QStringLiteral("sortWeight"), record.sortWeight);
        list->setValue(QStringLiteral("filterRuleData"),
                       record.filterRuleData ? QVariant(*record.filterRuleData) : QVariant());
        list->setValue(QStringLiteral("sortType"), record.sortType.value_or(0));
        lists->add(list);
        ++report.listsAdded;
    }

    // With `saveEvery` 2000, an archive of 2000 items is saved once at the end, one of 2001 goes
    // in batches. The record count decides, before it is known how many are already stored.
    const bool batched = saveEvery > 0 && archive.items.size() > saveEvery;
    // New unordered members go on top of their list in arrival order; in
    // batches each list reserves room for all it may get (by list name).
    QHash<QString, qsizetype> unordered;
    // An upper bound: records later skipped as already stored are counted too, so a list may
    // reserve more room than it uses but not less. An absent `sortOrder` counts as 0, as it does
    // in the item loop.
    if (batched)
        for (const auto& record : archive.items)
            if (record.sortOrder.value_or(0) == 0 && record.listName)
                ++unordered[*record.listName];
    // Kept for the whole import, hence keyed by name: the list objects are let go at each reset,
    // while the name finds the list's placement again in the next batch.
    QHash<QString, pastelist::ManualTopPlacement> placements;
    // Lists in the order their first new unordered member of the batch arrived.
    QList<ObjectPtr> placedLists;
    // Keyed by object ID, which holds because place() empties it before each save and reset.
    QHash<ObjectID, QList<ObjectPtr>> toPlace;
    std::optional<archivestore::KeyedLookup> applications(std::in_place, context, Application::entityName,
                                                          QStringLiteral("bundleID"));
    std::optional<archivestore::KeyedLookup> items(std::in_place, context, PasteItem::entityName,
                                                   QStringLiteral("checksum"));
    // Puts the members gathered since the last call on top of their lists. Unbatched, each list
    // gets all its members in one call. In batches, a ManualTopPlacement made with the list's
    // total at its first batch carries on through the later ones.
    const auto place = [&] {
        for (const auto& list : placedLists) {
            const auto members = toPlace.value(list->objectID());
            if (!batched) {
                pastelist::placeItemsOnTopForManualSort(*list, members);
                continue;
            }
            const QString name = list->value(QStringLiteral("name")).toString();
            auto it = placements.find(name);
            if (it == placements.end())
                it = placements.insert(name, pastelist::ManualTopPlacement(unordered.value(name)));
            it->place(*list, members);
        }
        placedLists.clear();
        toPlace.clear();
    };
    // About a hundred reports: 250 items give a step of 2, 50 items a step of 1. The max also
    // avoids a division by zero below.
    const qsizetype reportEvery = std::max<qsizetype>(1, archive.items.size() / 100);
    qsizetype done = 0;
    qsizetype inBatch = 0;
    for (const auto& record : archive.items) {
        // Records skipped as stored count as done as well, so progress moves on through an archive
        // already imported. The last record is not reported, since importArchive announces 1.0
        // itself.
        if (itemsDone && ++done % reportEvery == 0 && done < archive.items.size())
            itemsDone(done);
        // Matches stored items and those added earlier in this import, so a checksum repeated in
        // the archive is inserted once.
        if (items->find(record.checksum)) {
            ++report.itemsAlreadyStored;
            continue;
        }
        const ObjectPtr app = record.appBundleID ? applications->find(*record.appBundleID) : nullptr;
        // Null when the named list was skipped or was not in the archive; the item is created all
        // the same.
        const ObjectPtr list = record.listName ? lists->find(*record.listName) : nullptr;
        ObjectPtr item = pasteitem::create(record, context, app, list);
        items->add(item);
        item->setValue(QStringLiteral("removedFromAll"), record.removedFromAll);
        // The thumbnail is cleared after the item was created from the record, so a refused
        // picture costs the item its thumbnail and nothing else.
        if (record.thumbnailImage && !archiveimages::isAcceptable(*record.thumbnailImage)) {
            item->setValue(QStringLiteral("thumbnailImage"), QVariant());
            ++report.imagesDropped;
        }
        ++report.itemsAdded;
        if (record.sortOrder.value_or(0) == 0 && list) {
            auto& members = toPlace[list->objectID()];
            // No members yet means the first one of this batch, so each list enters `placedLists`
            // once.
            if (members.isEmpty())
                placedLists.append(list);
            members.append(item);
        }
        // Counts new items only. With 5000 new items and `saveEvery` 2000, saves come after items
        // 2000 and 4000, and the last 1000 go with the save after the loop. Placing comes before
        // the save, so that a batch is stored with its sort positions.
        if (batched && ++inBatch == saveEvery) {
            // The saved objects are let go; later lookups read them from the store.
            place();
            saveNotingInserted(context, saved);
            // The lookups hold pointers to objects of the context, so they go before the reset.
            // They are built anew after it, when nothing is pending and there is nothing to index.
            items.reset();
            applications.reset();
            lists.reset();
            context.reset();
            lists.emplace(context, PasteList::entityName, QStringLiteral("name"));
            applications.emplace(context, Application::entityName, QStringLiteral("bundleID"));
            items.emplace(context, PasteItem::entityName, QStringLiteral("checksum"));
            inBatch = 0;
        }
    }
    // Stores the last, partial batch, or everything when not batched. Applications and rules left
    // pending by applyApplicationsAndRules go with whichever save comes first, and their IDs are
    // noted with the rest.
    place();
    saveNotingInserted(context, saved);
}

} // namespace

void applyListsAndItems(const VelmoStruct& archive, ManagedObjectContext& context, ArchiveImportReport& report,
                        const std::function<void(qsizetype itemsDone)>& itemsDone, qsizetype saveEvery)
{
    // What batches saved, removed again when a later step fails.
    QList<ObjectID> saved;
    const auto undo = [&] {
        // With no IDs noted no save has succeeded, and dropping the pending changes is enough.
        // Otherwise a rollback cannot reach what is stored, and the noted objects have to be
        // deleted.
        if (saveEvery > 0 && !saved.isEmpty())
            deleteSaved(context, saved, saveEvery);
        else
            context.rollback();
    };
    try {
        applyListsAndItemsIn(archive, context, report, itemsDone, saveEvery, saved);
    } catch (const Error& e) {
        qCWarning(lcArchive, "Import save failed: %s", qUtf8Printable(e.debugDescription()));
        undo();
        throw;
    } catch (...) {
        // Covers what is not a platform error, such as an exception from `itemsDone`.
        undo();
        throw;
    }
    if (report.imagesDropped > 0)
        qCInfo(lcArchive, "Import dropped %d images that do not decode within limits", report.imagesDropped);
}

// Leaves `itemsDone` and `saveEvery` at their defaults: everything goes in with one save, and the
// caller's context is not reset, so objects held from it stay usable.
ArchiveImportReport applyArchive(const VelmoStruct& archive, ManagedObjectContext& context,
                                 ContentExcludeRuleStore* contentRules)
{
    ArchiveImportReport report;
    applyApplicationsAndRules(archive, context, report);
    applyContentExcludeRules(archive, contentRules, report);
    applyListsAndItems(archive, context, report);
    return report;
}

QCoro::Task<ArchiveImportReport> importArchive(QString path, PersistenceController& controller,
                                               ContentExcludeRuleStore* contentRules, ImportProgress progress)
{
    // Shared, because both steps on the context's queue and this coroutine use the same archive
    // and report. They are not used at the same time, as each step is awaited before the next use.
    auto archive = std::make_shared<VelmoStruct>();
    auto report = std::make_shared<ArchiveImportReport>();
    ContextPtr context = controller.newBackgroundContext();
    auto first = context->perform([context, archive, report, path] {
        *archive = readArchive(path);
        applyApplicationsAndRules(*archive, *context, *report);
    });
    co_await first;
    const qsizetype total =
        archive->applications.size() + archive->excludeRuleStruct.size() + archive->lists.size() + archive->items.size();
    // An archive without records would otherwise divide by zero.
    const double denominator = total > 0 ? double(total) : 1.0;
    if (progress)
        progress(double(archive->applications.size() + archive->excludeRuleStruct.size()) / denominator);
    // The share done while the items are applied, posted to this thread; a
    // share still on its way when the import has ended is dropped, so that
    // the caller is never told after it had its answer.
    QObject relay;
    // The relay lives on the awaiting thread, so calls queued to it run there. If a step throws,
    // the relay is destroyed with the coroutine's frame, and Qt drops the calls still queued for
    // it.
    auto reporting = std::make_shared<std::atomic<bool>>(true);
    // Items start after all other records. With 10 applications, 5 rules, 5 lists and 180 items
    // the total is 200 and `before` is 20, so 90 items done report 110/200 = 0.55.
    const qsizetype before = total - archive->items.size();
    // The bare relay pointer stays valid because `second` is awaited below while the relay is
    // still in scope.
    auto second = context->perform([context, archive, report, progress, relay = &relay, reporting, before, denominator] {
        std::function<void(qsizetype)> itemsDone;
        if (progress) {
            itemsDone = [progress, relay, reporting, before, denominator](qsizetype done) {
                QMetaObject::invokeMethod(relay, [progress, reporting, fraction = double(before + done) / denominator] {
                    // Tested on delivery, not when queued: a call may wait in the event loop until
                    // after the flag went down.
                    if (*reporting)
                        progress(fraction);
                }, Qt::QueuedConnection);
            };
        }
        applyListsAndItems(*archive, *context, *report, itemsDone, importBatchSize);
    });
    co_await second;
    applyContentExcludeRules(*archive, contentRules, *report);
    *reporting = false;
    // With the flag down no late fraction can follow this 1.0.
    if (progress)
        progress(1.0);
    co_return *report;
}

} // namespace libraryarchive

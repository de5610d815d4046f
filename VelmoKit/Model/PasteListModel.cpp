/*
 * Holds the logic of paste lists: the single All list, the display order of lists, manual ordering
 * of items within a list, and the rules of smart lists; at the end also the usage statistics
 * object. Lists are ordered by sortWeight, and items of a manually sorted list by sortOrder. A
 * listType of -1 means All and 1 means smart; other values are treated as user lists. Reordering
 * and placing on top take their numbers from ManualSortOrder and write them through
 * writeOrderValues, which touches just the items whose number changes.
 */
#include "VelmoKit/Model/PasteListModel.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Localization.h"
#include "VelmoKit/Model/ManualSortOrder.h"

#include <QDateTime>
#include <QHash>

using namespace platform;

namespace pastelist {

namespace {

const QString kListType = QStringLiteral("listType");
const QString kListStyle = QStringLiteral("listStyle");
const QString kSortType = QStringLiteral("sortType");
const QString kSortWeight = QStringLiteral("sortWeight");
const QString kSortOrder = QStringLiteral("sortOrder");
const QString kName = QStringLiteral("name");
const QString kFilterRuleData = QStringLiteral("filterRuleData");

// A missing value reads as 0, so a list without listType counts as a normal list and one without
// sortType as sorted by time.
qint64 number(const ManagedObject& o, const QString& key) { return o.value(key).toLongLong(); }

// Skips the write when nothing changes, so that repeated repair or renumbering does not mark
// untouched objects as modified.
void setIfDifferent(ManagedObject& o, const QString& key, const QVariant& value)
{
    if (o.value(key) != value)
        o.setValue(key, value);
}

QString allListName() { return localized(QStringLiteral("common.all"), QStringLiteral("All")); }

Predicate listTypePredicate(bool equal, int type)
{
    return Predicate::parse(QStringLiteral("listType %1 %2").arg(equal ? QStringLiteral("=") : QStringLiteral("!="))
                                .arg(type));
}

FetchRequest byWeight(std::optional<Predicate> predicate = std::nullopt)
{
    FetchRequest request(PasteList::entityName);
    if (predicate)
        request.predicate = *predicate;
    request.sortDescriptors = {{kSortWeight, true}};
    return request;
}

QList<ObjectPtr> fetchOrEmpty(ManagedObjectContext& context, const FetchRequest& request)
{
    try {
        return context.fetch(request);
    } catch (const Error&) {
        return {};
    }
}

// Leaves the fetch limit to the caller; what comes first is decided by the request's sort
// descriptors.
ObjectPtr fetchFirst(ManagedObjectContext& context, FetchRequest request)
{
    const auto found = fetchOrEmpty(context, request);
    return found.isEmpty() ? nullptr : found.first();
}

bool isUserList(const ManagedObject& list)
{
    const qint64 type = number(list, kListType);
    return type != 1 && type != -1;
}

// Pairs values with items from the first on; writes only changed values.
void writeOrderValues(const QList<ObjectPtr>& items, const QList<qint64>& values)
{
    const qsizetype n = std::min(items.size(), values.size());
    for (qsizetype i = 0; i < n; ++i) {
        if (number(*items[i], kSortOrder) != values[i])
            items[i]->setValue(kSortOrder, values[i]);
    }
}

} // namespace

PasteListType getPasteListType(const ManagedObject& list)
{
    switch (number(list, kListType)) {
    case -1: return PasteListType::defaultAll;
    case 1: return PasteListType::smart;
    default: return PasteListType::normal;
    }
}

PasteListSortType getPasteListSortType(const ManagedObject& list)
{
    return number(list, kSortType) == 1 ? PasteListSortType::manual : PasteListSortType::byTime;
}

// Brings the store down to one All list and repairs that one's fixed attributes, also when there
// was no duplicate. Returns null when no All list was found.
ObjectPtr deduplicateDefaultAllLists(ManagedObjectContext& context)
{
    FetchRequest request(PasteList::entityName);
    request.predicate = listTypePredicate(true, -1);
    request.sortDescriptors = {{QStringLiteral("updateDate"), true}};
    const QList<ObjectPtr> lists = fetchOrEmpty(context, request);
    if (lists.isEmpty())
        return nullptr;
    // The oldest list by updateDate is the default choice, but the first one without a recordID
    // takes precedence. With three lists dated 1, 2 and 3, of which 1 and 2 have a recordID, list
    // 3 survives.
    ObjectPtr survivor = lists.first();
    for (const auto& l : lists) {
        if (!l->value(QStringLiteral("recordID")).isValid()) {
            survivor = l;
            break;
        }
    }
    setIfDifferent(*survivor, kListType, qint64(-1));
    setIfDifferent(*survivor, kSortWeight, qint64(-1));
    setIfDifferent(*survivor, kName, allListName());
    setIfDifferent(*survivor, QStringLiteral("synced"), true);
    // Filled in only when missing: the date is the sort key of the choice above, so refreshing it
    // on each call would change which list counts as oldest.
    if (!survivor->value(QStringLiteral("updateDate")).isValid())
        survivor->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc());
    for (const auto& l : lists) {
        // The All list holds no members; its items are not moved anywhere.
        for (const auto& item : l->toMany(QStringLiteral("items")))
            item->setToOne(QStringLiteral("list"), nullptr);
        if (l->objectID() != survivor->objectID())
            context.deleteObject(l);
    }
    return survivor;
}

ObjectPtr getOrCreateDefaultAllList(ManagedObjectContext& context)
{
    if (auto list = deduplicateDefaultAllLists(context))
        return list;
    auto list = context.insertNewObject(PasteList::entityName);
    list->setValue(kListType, qint64(-1));
    list->setValue(kListStyle, qint64(1));
    list->setValue(kSortWeight, qint64(-1));
    list->setValue(kName, allListName());
    list->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc());
    list->setValue(QStringLiteral("synced"), true);
    return list;
}

// Turns positions into weights around the first All list, which is pinned at -1. For A, All, B, C
// the weights are synchronizedOrderBase + 0, -1, 0 and 1. Without an All list each weight is
// simply the index.
void applyDisplayOrder(const QList<ObjectPtr>& lists)
{
    qsizetype all = -1;
    for (qsizetype i = 0; i < lists.size(); ++i) {
        if (number(*lists[i], kListType) == -1) {
            all = i;
            break;
        }
    }
    for (qsizetype i = 0; i < lists.size(); ++i) {
        qint64 weight;
        if (all < 0)
            weight = i;
        else if (i < all)
            weight = synchronizedOrderBase + i;
        else if (i == all)
            weight = -1;
        else
            weight = i - all - 1;
        setIfDifferent(*lists[i], kSortWeight, weight);
    }
}

// Reads the lists in their present weight order and numbers them afresh, which closes gaps and
// separates equal weights.
void normalizeDisplayOrder(ManagedObjectContext& context)
{
    applyDisplayOrder(fetchOrEmpty(context, listFetchRequest()));
}

// One above the highest weight. With just the All list at -1 the answer is 0, the first place
// after it.
qint16 nextSortWeight(ManagedObjectContext& context)
{
    const auto lists = fetchOrEmpty(context, listFetchRequest());
    if (lists.isEmpty())
        return 0;
    const qint64 last = number(*lists.last(), kSortWeight);
    // Capped at the largest qint16, since adding 1 there would wrap to a negative weight. Lists
    // created at the cap share the same weight until the order is normalized.
    return last >= 32767 ? qint16(32767) : qint16(last + 1);
}

ObjectPtr firstList(ManagedObjectContext& context)
{
    FetchRequest request = listFetchRequest();
    request.fetchLimit = 1;
    return fetchFirst(context, request);
}

// The URI may name an object of another entity, so the entity is checked before the object is
// loaded. An ID whose object no longer exists makes existingObject throw, and that too ends as
// null.
ObjectPtr existingList(const QString& uriString, ManagedObjectContext& context)
{
    const QUrl url(uriString, QUrl::StrictMode);
    auto* coordinator = context.persistentStoreCoordinator();
    if (!url.isValid() || !coordinator)
        return nullptr;
    const auto id = coordinator->managedObjectID(url);
    if (!id || id->entityName() != PasteList::entityName)
        return nullptr;
    try {
        return context.existingObject(*id);
    } catch (const Error&) {
        return nullptr;
    }
}

ObjectPtr fetchListByName(const QString& name, ManagedObjectContext& context)
{
    FetchRequest request(PasteList::entityName);
    request.predicate = Predicate::parse(QStringLiteral("name = %@"), {name});
    return fetchFirst(context, request);
}

ObjectPtr fetchListByRecordID(const QString& recordID, ManagedObjectContext& context)
{
    FetchRequest request(PasteList::entityName);
    request.predicate = Predicate::parse(QStringLiteral("recordID = %@"), {recordID});
    return fetchFirst(context, request);
}

QList<ObjectPtr> fetchNormalList(ManagedObjectContext& context) { return fetchOrEmpty(context, createNormalListFetchRequest()); }
QList<ObjectPtr> fetchSmartList(ManagedObjectContext& context) { return fetchOrEmpty(context, createSmartListFetchRequest()); }

FetchRequest listFetchRequest() { return byWeight(); }
FetchRequest listFetchRequestWithoutAll() { return byWeight(listTypePredicate(false, -1)); }
FetchRequest createNormalListFetchRequest() { return byWeight(createNormalListPredicate()); }
FetchRequest createSmartListFetchRequest() { return byWeight(listTypePredicate(true, 1)); }
Predicate createNormalListPredicate() { return listTypePredicate(true, 0); }

QList<SortDescriptor> createItemSortDescriptors(const ObjectPtr& pasteList, const PasteItemSearchQuery& searchQuery)
{
    const SortDescriptor byTime{QStringLiteral("timestamp"), false};
    // A search falls back to time order even in a manually sorted list. The time descriptor in
    // second place settles the order of items that share a sortOrder.
    if (searchQuery.isEmpty() && pasteList && isManualSortEnabled(*pasteList))
        return {{kSortOrder, true}, byTime};
    return {byTime};
}

// The result follows the order of `ids`, not the display order, and IDs that are not on display
// drop out. The hash spares a scan of the whole list for each ID.
QList<int> displayIndexes(const QList<ObjectID>& ids, const QList<ObjectPtr>& displayedItems)
{
    QHash<ObjectID, int> positions;
    for (int i = 0; i < displayedItems.size(); ++i)
        positions.insert(displayedItems[i]->objectID(), i);
    QList<int> result;
    for (const auto& id : ids) {
        const auto it = positions.constFind(id);
        if (it != positions.constEnd())
            result.append(*it);
    }
    return result;
}

ObjectPtr createSmartList(const FilterRule& rule, ManagedObjectContext& context)
{
    auto list = context.insertNewObject(PasteList::entityName);
    list->setValue(kListType, qint64(1));
    list->setValue(kListStyle, qint64(1));
    list->setValue(kSortWeight, qint64(nextSortWeight(context)));
    updateFilterRule(*list, rule);
    return list;
}

bool isManualSortEnabled(const ManagedObject& list) { return isUserList(list) && number(list, kSortType) == 1; }

// Unlike isManualSortEnabled this does not ask for manual sorting to be on, because the first
// reorder of a time-sorted list is what turns it on. Searches are excluded: their results are a
// part of the list, and numbering needs the neighbours in full.
bool allowsManualReorder(const ManagedObject& list, const PasteItemSearchQuery& searchQuery)
{
    return searchQuery.isEmpty() && isUserList(list);
}

// `displayedItems` must be the whole list in its shown order, since neighbours and renumbering are
// taken from it alone. Whether the list may be reordered is not checked here; allowsManualReorder
// answers that. False means that nothing was written.
bool applyManualReorder(ManagedObject& list, const QList<ObjectPtr>& displayedItems, const QList<int>& movingIndexes,
                        int toGapIndex)
{
    const auto result = ManualSortOrder::reordered(displayedItems, movingIndexes, toGapIndex);
    if (!result)
        return false;
    const auto& [items, insertion] = *result;
    if (number(list, kSortType) == 1) {
        // Counts distinct positions, so a repeated index does not inflate the block. The optional
        // is read unchecked because reordered() has just produced a result from the same indexes
        // and count.
        const int n = int(ManualSortOrder::movingPositions(movingIndexes, displayedItems.size())->size());
        std::optional<qint64> previous, next;
        // Neighbours are read from the new arrangement, just outside the moved block. With a, b, c
        // at 1024, 2048, 3072 and c moved to gap 1, the block starts at 1, and c needs a value
        // between 1024 (a) and 2048 (b). At either end of the list that neighbour stays unset.
        if (insertion > 0)
            previous = number(*items[insertion - 1], kSortOrder);
        if (insertion + n < items.size())
            next = number(*items[insertion + n], kSortOrder);
        // Normally just the moved items are written. When the gap is used up, the whole list is
        // spread out again at 1024, 2048 and so on, which makes room for later moves.
        if (const auto values = ManualSortOrder::insertionValues(previous, next, n))
            writeOrderValues(items.mid(insertion, n), *values);
        else
            writeOrderValues(items, ManualSortOrder::renumberedValues(int(items.size())));
    } else {
        // While sorted by time, the items may carry no or outdated order values, so the shown
        // order is numbered in full before manual sorting is switched on.
        writeOrderValues(items, ManualSortOrder::renumberedValues(int(items.size())));
        list.setValue(kSortType, qint64(1));
    }
    return true;
}

namespace {

// Order values for `count` items above every member of the list but `items`.
QList<qint64> topValues(ManagedObject& list, const QList<ObjectPtr>& items, qsizetype count)
{
    std::optional<qint64> minimum;
    if (auto* context = list.managedObjectContext()) {
        QList<ObjectID> ids;
        for (const auto& i : items)
            ids.append(i->objectID());
        // The items being placed are left out of the search: their own old values would otherwise
        // count as the minimum and push the new ones needlessly lower. Ascending order with a
        // limit of 1 fetches just the lowest remaining member; if there is none, the minimum stays
        // unset.
        FetchRequest request(PasteItem::entityName);
        request.predicate = Predicate::parse(QStringLiteral("%K == %@ AND NOT (SELF IN %@)"),
                                             {QStringLiteral("list"), QVariant::fromValue(list.objectID()),
                                              QVariant::fromValue(ids)});
        request.sortDescriptors = {{kSortOrder, true}};
        request.fetchLimit = 1;
        if (auto lowest = fetchFirst(*context, request))
            minimum = number(*lowest, kSortOrder);
    }
    return ManualSortOrder::topInsertionValues(minimum, int(count));
}

} // namespace

// The values rise along `items`, so the first item ends up at the very top. Lists sorted by time
// are left alone, as they do not use order values.
void placeItemsOnTopForManualSort(ManagedObject& list, const QList<ObjectPtr>& items)
{
    if (!isUserList(list) || number(list, kSortType) != 1 || items.isEmpty())
        return;
    writeOrderValues(items, topValues(list, items, items.size()));
}

// Spreads one reservation over several batches so that they keep their sequence. With a total of 5
// and batches of 2, 2 and 1, the first call reserves five values and the calls take positions 0–1,
// 2–3 and 4. Placing each batch on top separately would put later batches above earlier ones. The
// reservation belongs to the list of the first effective call, so use one object per list.
void ManualTopPlacement::place(ManagedObject& list, const QList<ObjectPtr>& batch)
{
    if (!isUserList(list) || number(list, kSortType) != 1 || batch.isEmpty())
        return;
    if (!m_reserved) {
        // Room for every item to come, taken once, above the earlier members.
        m_values = topValues(list, batch, std::max(m_total, batch.size()));
        m_reserved = true;
    }
    if (m_used + batch.size() > m_values.size()) {
        // More came than announced: the rest go on top, as single placements do.
        writeOrderValues(batch, topValues(list, batch, batch.size()));
        return;
    }
    writeOrderValues(batch, m_values.mid(m_used, batch.size()));
    m_used += batch.size();
}

// The items keep their sortOrder values, which have no effect while sorting by time; the next
// manual reorder replaces them with a full renumbering.
void restoreTimeSort(ManagedObject& list)
{
    if (number(list, kSortType) == 1)
        list.setValue(kSortType, qint64(0));
}

// Data that cannot be decoded gives the same answer as no data, so a smart list with an unreadable
// rule looks like one without a rule.
std::optional<FilterRule> getFilterRule(const ManagedObject& list)
{
    const QVariant data = list.value(kFilterRuleData);
    if (!data.isValid())
        return std::nullopt;
    try {
        return FilterRule::decode(data.toByteArray());
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The rule's name is copied into the list's own name attribute, which fetchListByName searches;
// writing both here keeps them equal.
void updateFilterRule(ManagedObject& list, const FilterRule& rule)
{
    list.setValue(kName, rule.ruleName);
    list.setValue(kFilterRuleData, rule.encode());
}

} // namespace pastelist

namespace pastestats {

// Should there be several statistics objects, the one with the earliest first launch is used, so
// the choice stays the same from call to call.
ObjectPtr findPasteStats(ManagedObjectContext& context)
{
    FetchRequest request(PasteStats::entityName);
    request.sortDescriptors = {{QStringLiteral("firstLaunchDate"), true}};
    request.fetchLimit = 1;
    try {
        const auto found = context.fetch(request);
        return found.isEmpty() ? nullptr : found.first();
    } catch (const Error&) {
        return nullptr;
    }
}

ObjectPtr getOrCreatePasteStats(ManagedObjectContext& context)
{
    if (auto stats = findPasteStats(context))
        return stats;
    auto stats = context.insertNewObject(PasteStats::entityName);
    // Set once at creation; finding an existing object leaves its date alone.
    stats->setValue(QStringLiteral("firstLaunchDate"), QDateTime::currentDateTimeUtc());
    return stats;
}

} // namespace pastestats

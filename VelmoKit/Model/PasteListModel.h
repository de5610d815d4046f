#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Model/FilterRule.h"
#include "VelmoKit/Model/PasteItemSearchQuery.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QList>
#include <QString>

#include <optional>

// Model logic of lists (PasteList objects). Nothing here saves; fetch
// failures give nothing, an empty list or 0.
namespace pastelist {

// Weight of the first list shown before the All list.
inline constexpr qint16 synchronizedOrderBase = -16000;

// -1 defaultAll, 1 smart, anything else normal.
PasteListType getPasteListType(const platform::ManagedObject& list);
// 1 manual, anything else byTime.
PasteListSortType getPasteListSortType(const platform::ManagedObject& list);

// The clean-up, then a new All list when there is none.
platform::ObjectPtr getOrCreateDefaultAllList(platform::ManagedObjectContext& context);
// Keeps one All list (the oldest without a record ID, else the oldest),
// normalises it, empties every All list and deletes the others.
platform::ObjectPtr deduplicateDefaultAllLists(platform::ManagedObjectContext& context);

// Weights from the display order: before All -16000 + i, All -1, after it 0, 1, …
void applyDisplayOrder(const QList<platform::ObjectPtr>& lists);
void normalizeDisplayOrder(platform::ManagedObjectContext& context);
qint16 nextSortWeight(platform::ManagedObjectContext& context);

platform::ObjectPtr firstList(platform::ManagedObjectContext& context);
// The list named by an object-ID URI string, when it still exists.
platform::ObjectPtr existingList(const QString& uriString, platform::ManagedObjectContext& context);
platform::ObjectPtr fetchListByName(const QString& name, platform::ManagedObjectContext& context);
platform::ObjectPtr fetchListByRecordID(const QString& recordID, platform::ManagedObjectContext& context);
QList<platform::ObjectPtr> fetchNormalList(platform::ManagedObjectContext& context);
QList<platform::ObjectPtr> fetchSmartList(platform::ManagedObjectContext& context);

platform::FetchRequest listFetchRequest();
platform::FetchRequest listFetchRequestWithoutAll();
platform::FetchRequest createNormalListFetchRequest();
platform::FetchRequest createSmartListFetchRequest();
platform::Predicate createNormalListPredicate();

// "sortOrder" ascending then "timestamp" descending for a manually ordered
// normal list without search terms; "timestamp" descending otherwise.
QList<platform::SortDescriptor> createItemSortDescriptors(const platform::ObjectPtr& pasteList,
                                                          const PasteItemSearchQuery& searchQuery);
// Positions of the IDs among the displayed items, in the order of the IDs.
QList<int> displayIndexes(const QList<platform::ObjectID>& ids, const QList<platform::ObjectPtr>& displayedItems);

// Inserts a smart list holding the rule; throws the encoder's error (the list stays inserted).
platform::ObjectPtr createSmartList(const FilterRule& rule, platform::ManagedObjectContext& context);

bool isManualSortEnabled(const platform::ManagedObject& list);
bool allowsManualReorder(const platform::ManagedObject& list, const PasteItemSearchQuery& searchQuery);
// Moves the items at `movingIndexes` into the gap and writes order values;
// false (nothing written) for an empty or invalid move or one that changes nothing.
bool applyManualReorder(platform::ManagedObject& list, const QList<platform::ObjectPtr>& displayedItems,
                        const QList<int>& movingIndexes, int toGapIndex);
// Gives the items order values above every other member (first item first).
void placeItemsOnTopForManualSort(platform::ManagedObject& list, const QList<platform::ObjectPtr>& items);
// Places items arriving in batches above the members the list had before
// the first batch, each batch under the ones before it, in arrival order.
class ManualTopPlacement {
public:
    // `total`: how many items may arrive in all.
    explicit ManualTopPlacement(qsizetype total) : m_total(total) {}
    void place(platform::ManagedObject& list, const QList<platform::ObjectPtr>& batch);

private:
    qsizetype m_total;
    qsizetype m_used = 0;
    QList<qint64> m_values;
    bool m_reserved = false;
};
void restoreTimeSort(platform::ManagedObject& list);

// Nothing when there is no rule or it does not decode.
std::optional<FilterRule> getFilterRule(const platform::ManagedObject& list);
// Names the list after the rule, then stores it; throws the encoder's error.
void updateFilterRule(platform::ManagedObject& list, const FilterRule& rule);

} // namespace pastelist

namespace pastestats {
// The statistics record with the earliest first-launch date.
platform::ObjectPtr findPasteStats(platform::ManagedObjectContext& context);
platform::ObjectPtr getOrCreatePasteStats(platform::ManagedObjectContext& context);
} // namespace pastestats

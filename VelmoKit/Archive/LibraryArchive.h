#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/ObjectID.h"
#include "VelmoKit/Archive/ArchiveRecords.h"

#include <QByteArray>
#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

class ContentExcludeRuleStore;
class PersistenceController;

// The archive bytes and the number of items fetched for them (items left
// out for lack of a record included).
struct ArchiveExport {
    QByteArray data;
    int itemCount = 0;
};

// What an import did. Existing objects are never changed.
struct ArchiveImportReport {
    int applicationsAdded = 0;
    int excludeRulesAdded = 0;
    // Rules whose application is neither in the store nor in the archive.
    int excludeRulesSkippedWithoutApplication = 0;
    int contentExcludeRulesAdded = 0;
    int listsAdded = 0;
    // List records of type -1 taken as the store's own All list.
    int allListsMapped = 0;
    // List records whose type or style is not a known one.
    int listsSkippedUnknownKind = 0;
    int itemsAdded = 0;
    // Item records whose checksum was already stored.
    int itemsAlreadyStored = 0;
    // Icons and thumbnails refused because they do not decode within limits.
    int imagesDropped = 0;

    bool operator==(const ArchiveImportReport&) const = default;
};

namespace libraryarchive {

inline const QString fileNamePrefix = QStringLiteral("Velmo-Export-");

// "Velmo-Export-yyyy-MM-dd-HH-mm.json" for the local time of `now`.
QString proposedFileName(const QDateTime& now);

// Builds the archive in `context` (call on its queue). With the ID of a list
// found in the context: that list, its members (every item for the All list
// or a smart list), their applications, no application-exclusion rules and no
// content-exclusion rules. Otherwise the whole library, with the content rules
// of `contentRules` (none when null: an empty array). Throws the fetch or
// encoding error.
ArchiveExport makeArchiveData(const std::optional<platform::ObjectID>& listID, platform::ManagedObjectContext& context,
                              const ContentExcludeRuleStore* contentRules);

// The same on a new background context of the store, awaited from the main thread.
QCoro::Task<ArchiveExport> makeArchiveData(PersistenceController& controller, std::optional<platform::ObjectID> listID,
                                           const ContentExcludeRuleStore* contentRules);

// The largest archive file read: a larger one is refused before reading.
inline constexpr qint64 maximumArchiveFileSize = qint64(1) << 30;

// Reads and decodes an archive file; throws platform::Error when the file
// is larger than maximumArchiveFileSize, cannot be read or is not a valid
// archive.
VelmoStruct readArchive(const QString& path);

// The import steps, each on the context's queue, nothing saved before the last
// (but see applyListsAndItems' batches).
void applyApplicationsAndRules(const VelmoStruct& archive, platform::ManagedObjectContext& context,
                               ArchiveImportReport& report);
// Content-exclusion rules (any thread); the rule store is untouched when the
// archive has none.
void applyContentExcludeRules(const VelmoStruct& archive, ContentExcludeRuleStore* contentRules,
                              ArchiveImportReport& report);
// Lists and items, then the save. On a failure the context's changes are
// rolled back and the error is thrown. `itemsDone` (optional) hears how many
// item records were applied, now and then, on the context's queue. With
// `saveEvery` > 0, for a context of the import's own (objects held from it
// are let go): an archive of more items is saved and the context reset every
// `saveEvery` new items, so that memory holds one batch, and on a failure
// every object the import saved is deleted again before the error is thrown.
void applyListsAndItems(const VelmoStruct& archive, platform::ManagedObjectContext& context, ArchiveImportReport& report,
                        const std::function<void(qsizetype itemsDone)>& itemsDone = {}, qsizetype saveEvery = 0);

// The batch of new items importArchive saves at a time.
inline constexpr qsizetype importBatchSize = 2000;

// All steps in order on the calling thread, which must be the context's.
ArchiveImportReport applyArchive(const VelmoStruct& archive, platform::ManagedObjectContext& context,
                                 ContentExcludeRuleStore* contentRules);

// The share of an import done, from 0 to 1; called on the awaiting thread.
using ImportProgress = std::function<void(double fraction)>;

// Reads the file and applies it on a new background context of the store
// (reading and decoding there too); the content rules are imported on the
// calling (main) thread once the store's save succeeded, so a failed import
// changes nothing. `progress` hears the share done after each step and while
// the items are applied (about a hundred times), counted in applications,
// exclusion rules, lists and items. Throws the read, decode or save error.
QCoro::Task<ArchiveImportReport> importArchive(QString path, PersistenceController& controller,
                                               ContentExcludeRuleStore* contentRules, ImportProgress progress = {});

} // namespace libraryarchive

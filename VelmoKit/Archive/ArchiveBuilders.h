#pragma once

#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/Archive/ArchiveRecords.h"

#include <optional>

// Archive records made from stored objects, and items made back from their
// records. Each runs on the queue of the object's (or given) context and
// changes nothing unless it says so.

namespace application {
// No record only when the application has no bundle identifier; a missing
// icon, name or path is carried as empty bytes or text.
std::optional<ApplicationStruct> createApplicationStruct(const platform::ManagedObject& app);
} // namespace application

namespace excluderule {
// No record when the rule has no application or that has no bundle identifier.
std::optional<ExcludeRuleStruct> createExcludeRuleStruct(const platform::ManagedObject& rule);
} // namespace excluderule

namespace pastelist {
PasteListStruct createPasteListStruct(const platform::ManagedObject& list);
} // namespace pastelist

namespace pasteitem {
// No record when baseUniformType, checksum or timestamp is missing.
std::optional<PasteItemStruct> createPasteItemStruct(const platform::ManagedObject& item);

// Inserts a new item (with a new content object) made from its record:
// application and list looked up by bundle identifier and name in the
// context, sort order 0 when absent. removedFromAll keeps the entity default
// (the archive reader applies it itself).
// Does not save.
platform::ObjectPtr create(const PasteItemStruct& s, platform::ManagedObjectContext& context);
// The same with the application and list already looked up (either may be none).
platform::ObjectPtr create(const PasteItemStruct& s, platform::ManagedObjectContext& context,
                           const platform::ObjectPtr& app, const platform::ObjectPtr& list);
} // namespace pasteitem

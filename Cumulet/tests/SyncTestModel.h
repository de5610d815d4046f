/*
 * Supplies an object model whose entities differ in the sync attributes and computed keys they
 * declare, so tests can check how sync code treats an entity that has or lacks them. A shared
 * attribute list is extended per entity, then all entities go into one model that is built on
 * first use and shared by each caller.
 */
#pragma once

#include "Platform/ObjectStore/PersistentContainer.h"

#include <QStringList>

#include <memory>

namespace synctest {

inline std::vector<platform::AttributeDescription> bookkeeping(bool withDirtyKeys = true)
{
    using platform::AttributeType;
    std::vector<platform::AttributeDescription> a{
        {.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
        {.name = "recordID"},
        {.name = "recordData", .type = AttributeType::Data},
        {.name = "updateDate", .type = AttributeType::Date},
    };
    // Leaving the attribute out gives an entity that still counts as syncable but cannot track
    // single keys, as Plain does.
    if (withDirtyKeys)
        a.push_back({.name = "dirtyKeys"});
    return a;
}

inline std::shared_ptr<const platform::ManagedObjectModel> model()
{
    using namespace platform;
    // A function-local static is initialised once, even with several threads calling, so
    // containers made from it share one model instance.
    static const auto m = [] {
        std::vector<EntityDescription> entities;
        auto note = bookkeeping();
        note.push_back({.name = "title"});
        note.push_back({.name = "text"});
        note.push_back({.name = "scratch", .isTransient = true});
        note.push_back({.name = "secret"});
        entities.emplace_back(QStringLiteral("Note"), note,
                              std::vector<RelationshipDescription>{
                                  {.name = "folder", .destinationEntityName = "Folder", .inverseName = "notes"},
                              },
                              std::vector<ComputedKey>{
                                  {.name = "notSyncableKeys",
                                   .value = [](const ManagedObject&) { return QVariant(QStringList{"secret"}); }},
                              });
        auto folder = bookkeeping();
        folder.push_back({.name = "name"});
        folder.push_back({.name = "listType", .type = AttributeType::Int16, .isOptional = false, .defaultValue = 0});
        // The two relationships must name each other as inverse: Note.folder points to "notes",
        // Folder.notes to "folder".
        entities.emplace_back(QStringLiteral("Folder"), folder,
                              std::vector<RelationshipDescription>{
                                  {.name = "notes", .destinationEntityName = "Note", .inverseName = "folder", .isToMany = true},
                              },
                              std::vector<ComputedKey>{
                                  {.name = "excludedFromSync",
                                   .value = [](const ManagedObject& o) {
                                       // Only -1 excludes a folder; the default 0 gives false, and
                                       // so would an unset value, since an invalid QVariant
                                       // converts to 0.
                                       return QVariant(o.value(QStringLiteral("listType")).toLongLong() == -1);
                                   }},
                              });
        auto plain = bookkeeping(false);
        plain.push_back({.name = "name"});
        entities.emplace_back(QStringLiteral("Plain"), plain);
        // Has none of the bookkeeping attributes, which makes it the negative case for adoption
        // checks.
        entities.emplace_back(QStringLiteral("Unsynced"),
                              std::vector<AttributeDescription>{{.name = "name"}});
        return ManagedObjectModel::create(QStringLiteral("SyncTest"), std::move(entities));
    }();
    return m;
}

} // namespace synctest

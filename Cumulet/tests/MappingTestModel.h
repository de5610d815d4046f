/*
 * Builds one object model in memory and hands the same shared, read-only instance to its callers.
 * Small local helpers produce the attribute descriptions, and one of them adds the common sync
 * attributes to the list an entity passes in. Relationships refer to their destination and inverse
 * by name, so a rename has to be made on both sides. The finished entity list is moved into the
 * model at the end.
 */
#pragma once

// The six synced entities of the history store as the mapping sees them
// (same attributes, types, external-storage flags and delete rules).

#include "Platform/ObjectStore/ManagedObject.h"
#include "Platform/ObjectStore/Model.h"

#include <memory>

namespace mappingtest {

// Being inline, the function shares its static model across the sources that include this header,
// so they compare and use the same entity descriptions.
inline std::shared_ptr<const platform::ManagedObjectModel> model()
{
    using namespace platform;
    // The lambda runs at the first call; the language makes this initialisation happen once, even
    // when several threads call together.
    static const auto m = [] {
        // Takes the entity's own attributes by value and appends the five sync attributes after
        // them, so ExcludeRule with its single flag ends up with six. An attribute that gives just
        // a name keeps the default type of AttributeDescription. "synced" is required and starts
        // as false, so a new object counts as unsynced until something sets it.
        const auto with = [](std::vector<AttributeDescription> a) {
            a.push_back({.name = "dirtyKeys"});
            a.push_back({.name = "recordData", .type = AttributeType::Data});
            a.push_back({.name = "recordID"});
            a.push_back({.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false});
            a.push_back({.name = "updateDate", .type = AttributeType::Date});
            return a;
        };
        // Required integers need a default, which is 0 unless given. It is held as qint64 for the
        // 16-bit and 32-bit types as well.
        const auto integer = [](const char* name, AttributeType type, qint64 value = 0) {
            return AttributeDescription{.name = name, .type = type, .isOptional = false, .defaultValue = value};
        };
        const auto flag = [](const char* name) {
            return AttributeDescription{.name = name, .type = AttributeType::Bool, .isOptional = false, .defaultValue = false};
        };
        // External storage is off unless asked for; the icon, the thumbnail and the item's main
        // data ask for it.
        const auto data = [](const char* name, bool external = false) {
            return AttributeDescription{.name = name, .type = AttributeType::Data, .allowsExternalBinaryDataStorage = external};
        };
        std::vector<EntityDescription> e;
        // An application has many items but a single exclude rule, so "excludeRule" leaves out
        // isToMany, as does "app" on the other side.
        e.emplace_back(QStringLiteral("Application"),
                       with({{.name = "bundleID"}, integer("copyCount", AttributeType::Int64), data("icon", true),
                             {.name = "name"}, {.name = "path"}}),
                       std::vector<RelationshipDescription>{
                           {.name = "excludeRule", .destinationEntityName = "ExcludeRule", .inverseName = "app"},
                           {.name = "items", .destinationEntityName = "PasteItem", .inverseName = "app", .isToMany = true},
                       });
        e.emplace_back(QStringLiteral("ExcludeRule"), with({flag("enabled")}),
                       std::vector<RelationshipDescription>{
                           {.name = "app", .destinationEntityName = "Application", .inverseName = "excludeRule"},
                       });
        // A new item starts with a copyCount of 1, while an application starts with 0. Deleting an
        // item also deletes its PasteItemData through the Cascade rule; the links to the
        // application and the list name no rule and keep the default.
        e.emplace_back(QStringLiteral("PasteItem"),
                       with({{.name = "appBundleID"}, {.name = "baseUniformType"}, {.name = "checksum"},
                             integer("colorHex", AttributeType::Int32), integer("copyCount", AttributeType::Int64, 1),
                             data("fileUrlData"), flag("removedFromAll"), data("rtfData"),
                             {.name = "secondaryUniformType"}, integer("sortOrder", AttributeType::Int64),
                             {.name = "text"}, data("thumbnailImage", true),
                             {.name = "timestamp", .type = AttributeType::Date}, {.name = "title"}, data("urlData"),
                             integer("textFormatPolicy", AttributeType::Int16)}),
                       std::vector<RelationshipDescription>{
                           {.name = "app", .destinationEntityName = "Application", .inverseName = "items"},
                           {.name = "itemData", .destinationEntityName = "PasteItemData", .inverseName = "pasteItem",
                            .deleteRule = DeleteRule::Cascade},
                           {.name = "list", .destinationEntityName = "PasteList", .inverseName = "items"},
                       },
                       std::vector<ComputedKey>{
                           {.name = "textLength", .value = [](const ManagedObject& o) {
                                // Computed from "text" on request instead of being stored as an
                                // attribute. The length is in UTF-16 units, so "abc" gives 3 and
                                // an emoji outside the basic plane gives 2; an item without text
                                // gives 0.
                                return QVariant(qint64(o.value(QStringLiteral("text")).toString().size()));
                            }},
                       });
        // This side of the pair names no delete rule, so the cascade is declared from the item to
        // its data and not the other way round.
        e.emplace_back(QStringLiteral("PasteItemData"), with({flag("compressed"), data("data", true)}),
                       std::vector<RelationshipDescription>{
                           {.name = "pasteItem", .destinationEntityName = "PasteItem", .inverseName = "itemData"},
                       });
        e.emplace_back(QStringLiteral("PasteList"),
                       with({data("filterRuleData"), integer("listStyle", AttributeType::Int16),
                             integer("listType", AttributeType::Int16), {.name = "name"},
                             integer("sortType", AttributeType::Int16), integer("sortWeight", AttributeType::Int16)}),
                       std::vector<RelationshipDescription>{
                           {.name = "items", .destinationEntityName = "PasteItem", .inverseName = "list", .isToMany = true},
                       });
        // The statistics stand alone, so the relationship list is left out.
        e.emplace_back(QStringLiteral("PasteStats"),
                       with({flag("defaultExcludeRulesCreated"), flag("defaultListCreated"),
                             {.name = "firstLaunchDate", .type = AttributeType::Date},
                             integer("totalCopyCount", AttributeType::Int64), integer("totalItemCount", AttributeType::Int64),
                             integer("totalPasteCount", AttributeType::Int64)}));
        return ManagedObjectModel::create(QStringLiteral("VelmoMapping"), std::move(e));
    }();
    return m;
}

} // namespace mappingtest

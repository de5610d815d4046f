/*
 * Supplies the store tests with one shared object model, loaded containers and fresh store paths.
 * A test normally calls tempStorePath, hands the path to makeContainer, which joins it to model()
 * and loads it, and then works with the container it now owns. The entities between them use the
 * options the tests rely on, such as external data, values kept in history after deletion,
 * defaults, inverses and a computed key.
 */
#include "TestModel.h"

#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QUuid>

using namespace platform;

namespace testmodel {

std::shared_ptr<const ManagedObjectModel> model()
{
    // Built on the first call and kept for the life of the process, so containers share one model.
    // Initialising a local static is thread-safe in C++.
    static const auto m = [] {
        std::vector<EntityDescription> entities;
        // Designated initialisers must follow the order in which the fields are declared, so new
        // options go in that order. The non-optional attributes carry defaults, which lets a test
        // insert an item and set only the text.
        entities.emplace_back(
            QStringLiteral("PasteItem"),
            std::vector<AttributeDescription>{
                {.name = "appBundleID"},
                {.name = "checksum"},
                {.name = "copyCount", .type = AttributeType::Int64, .isOptional = false, .defaultValue = 0},
                {.name = "colorHex", .type = AttributeType::Int32, .isOptional = false, .defaultValue = 0},
                {.name = "removedFromAll", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
                {.name = "sortOrder", .type = AttributeType::Int64, .isOptional = false, .defaultValue = 0},
                {.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
                {.name = "text", .foldedForSearch = true},
                {.name = "title"},
                {.name = "timestamp", .type = AttributeType::Date, .isIndexed = true},
                {.name = "thumbnailImage", .type = AttributeType::Data, .allowsExternalBinaryDataStorage = true},
                {.name = "recordData", .type = AttributeType::Data, .preservesValueInHistoryOnDeletion = true},
                {.name = "recordID", .preservesValueInHistoryOnDeletion = true},
                {.name = "score", .type = AttributeType::Double},
                {.name = "scratch", .isTransient = true},
            },
            std::vector<RelationshipDescription>{
                {.name = "app", .destinationEntityName = "Application", .inverseName = "items"},
                {.name = "itemData", .destinationEntityName = "PasteItemData", .inverseName = "pasteItem", .deleteRule = DeleteRule::Cascade},
                {.name = "list", .destinationEntityName = "PasteList", .inverseName = "items"},
            },
            std::vector<ComputedKey>{
                {.name = "listName", .value = [](const ManagedObject& o) -> QVariant {
                     // An item in no list gives an empty string and not an invalid QVariant, so
                     // the key has a string value in both cases.
                     const ObjectPtr list = o.toOne(QStringLiteral("list"));
                     return list ? list->value(QStringLiteral("name")).toString() : QString();
                 }},
            });
        // Each relationship names its inverse on the other entity, here "pasteItem" and
        // "itemData", so renaming one side means changing the other as well.
        entities.emplace_back(
            QStringLiteral("PasteItemData"),
            std::vector<AttributeDescription>{
                {.name = "compressed", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
                {.name = "data", .type = AttributeType::Data, .allowsExternalBinaryDataStorage = true},
                {.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
            },
            std::vector<RelationshipDescription>{
                {.name = "pasteItem", .destinationEntityName = "PasteItem", .inverseName = "itemData"},
            });
        entities.emplace_back(
            QStringLiteral("PasteList"),
            std::vector<AttributeDescription>{
                {.name = "name"},
                {.name = "listType", .type = AttributeType::Int16, .isOptional = false, .defaultValue = 0},
                {.name = "sortWeight", .type = AttributeType::Int16, .isOptional = false, .defaultValue = 0},
            },
            std::vector<RelationshipDescription>{
                {.name = "items", .destinationEntityName = "PasteItem", .inverseName = "list", .isToMany = true},
            });
        entities.emplace_back(
            QStringLiteral("Application"),
            std::vector<AttributeDescription>{
                {.name = "bundleID"},
                {.name = "name"},
                {.name = "icon", .type = AttributeType::Data, .allowsExternalBinaryDataStorage = true},
            },
            std::vector<RelationshipDescription>{
                {.name = "items", .destinationEntityName = "PasteItem", .inverseName = "app", .isToMany = true},
            });
        // Unlike the other non-optional attributes in this model, body has no default, so a new
        // note has none until it is set.
        entities.emplace_back(QStringLiteral("Note"),
                              std::vector<AttributeDescription>{
                                  {.name = "body", .isOptional = false},
                              });
        return ManagedObjectModel::create(QStringLiteral("Velmo"), std::move(entities));
    }();
    return m;
}

std::unique_ptr<PersistentContainer> makeContainer(const QString& path)
{
    auto c = std::make_unique<PersistentContainer>(QStringLiteral("Velmo"), model(), path);
    // Throws when the store cannot be opened, so a container that is returned is loaded. Tests
    // that expect a failure build the container themselves.
    c->loadPersistentStores();
    return c;
}

QString tempStorePath(const QString& name)
{
    // A folder of its own for each call keeps the log and the external-data folder, which lie
    // beside the store file, from mixing with those of another store.
    const QString dir = testsupport::homePath() + QStringLiteral("/stores/") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    // Only the folder is made here. It has to exist, because loading a store from a missing folder
    // fails, while the store file itself comes with the first load.
    QDir().mkpath(dir);
    return dir + u'/' + name + QStringLiteral(".sqlite");
}

} // namespace testmodel

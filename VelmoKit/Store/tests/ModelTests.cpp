/*
 * Pins down the object model and the behaviour its objects have in a context. The first test
 * compares the model's entities with a table by name, so a change to the schema has to be made in
 * both places. The fixture then loads a container on that model, and its tests create objects in
 * the view context to check default values, computed keys and the delete rule. The last test
 * covers the raw numbers and display strings of the list enumerations, whose numbers the model's
 * objects hold.
 */
#include "VelmoKit/Store/StoreModel.h"

#include "Cumulet/Syncable.h"
#include "Platform/ObjectStore/PersistentContainer.h"

#include <gtest/gtest.h>

using namespace platform;

namespace {

TEST(StoreModelTest, EntitiesAttributesAndRelationships)
{
    const auto model = velmoModel();
    EXPECT_EQ(model->name(), "Velmo");
    // The table leaves out the five attributes that syncable entities share; the loop adds them.
    // Relationships must be written here in sorted order, because the loop sorts just the model's
    // side of that comparison.
    const struct {
        const char* entity;
        QStringList attributes;
        QStringList relationships;
        bool syncable;
    } cases[] = {
        {"PasteItem",
         {"appBundleID", "baseUniformType", "checksum", "colorHex", "copyCount", "fileUrlData", "removedFromAll", "rtfData",
          "secondaryUniformType", "sortOrder", "text", "thumbnailImage", "timestamp", "title", "urlData", "textFormatPolicy"},
         {"app", "itemData", "list"}, true},
        {"PasteItemData", {"compressed", "data"}, {"pasteItem"}, true},
        {"PasteList", {"filterRuleData", "listStyle", "listType", "name", "sortType", "sortWeight"}, {"items"}, true},
        {"Application", {"bundleID", "copyCount", "icon", "name", "path"}, {"excludeRule", "items"}, true},
        {"ExcludeRule", {"enabled"}, {"app"}, true},
        {"PasteStats",
         {"defaultExcludeRulesCreated", "defaultListCreated", "firstLaunchDate", "totalCopyCount", "totalItemCount",
          "totalPasteCount"},
         {}, true},
        {"Action", {"identifier", "inputType", "name"}, {}, false},
    };
    // Equal counts, together with the lookup by name below, mean that an entity added to the model
    // needs a row of its own here.
    ASSERT_EQ(model->entities().size(), std::size(cases));
    for (const auto& c : cases) {
        const auto* e = model->entityNamed(c.entity);
        // Stops the test before a null entity is dereferenced further down.
        ASSERT_TRUE(e) << c.entity;
        QStringList expected = c.attributes;
        // These are the attributes sync tracking relies on. Action goes without them, and the
        // check for dirty key tracking below has to agree with that for the same row.
        if (c.syncable)
            expected << "dirtyKeys" << "recordData" << "recordID" << "synced" << "updateDate";
        QStringList actual = e->attributeNames();
        expected.sort();
        actual.sort();
        EXPECT_EQ(actual, expected) << c.entity;
        QStringList rels = e->relationshipNames();
        rels.sort();
        EXPECT_EQ(rels, c.relationships) << c.entity;
        EXPECT_EQ(SyncableDirtyKeyTracking::isAdoptedBy(*e), c.syncable) << c.entity;
        EXPECT_FALSE(ContainNotSyncable::isAdoptedBy(*e)) << c.entity;
    }
    const auto* item = model->entityNamed("PasteItem");
    EXPECT_EQ(item->attributeNamed("colorHex")->type, AttributeType::Int32);
    EXPECT_EQ(item->attributeNamed("textFormatPolicy")->type, AttributeType::Int16);
    // Cascade is what removes an item's content along with the item; the deletion test further
    // down depends on it.
    EXPECT_EQ(item->relationshipNamed("itemData")->deleteRule, DeleteRule::Cascade);
    // These three hold data that can grow large, such as images, so the store may keep the bytes
    // outside the database row.
    for (const auto& [entity, attribute] : {std::pair{"PasteItemData", "data"}, {"PasteItem", "thumbnailImage"}, {"Application", "icon"}})
        EXPECT_TRUE(model->entityNamed(entity)->attributeNamed(attribute)->allowsExternalBinaryDataStorage) << attribute;
    EXPECT_EQ(PasteItem::fetchRequest().entityName, "PasteItem");
    EXPECT_EQ(Action::fetchRequest().entityName, "Action");
}

class StoreObjectsTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no objects carry over from one to the
    // next. The null device as path means no store file is left behind.
    PersistentContainer container{QStringLiteral("Velmo"), velmoModel(), QStringLiteral("/dev/null")};
    ContextPtr context;
    void SetUp() override
    {
        // The store is loaded before a test gets the context, since the tests save and count
        // through it.
        container.loadPersistentStores();
        context = container.viewContext();
    }
};

TEST_F(StoreObjectsTest, ComputedKeysAndDefaults)
{
    auto item = context->insertNewObject(PasteItem::entityName);
    EXPECT_EQ(item->value("copyCount").toLongLong(), 1) << "a new item counts its first copy";
    EXPECT_FALSE(item->value("synced").toBool());
    // Computed keys have a value even when there is nothing to compute from: no text gives length
    // 0 and no list gives an empty name.
    EXPECT_EQ(item->value("textLength").toLongLong(), 0);
    EXPECT_EQ(item->value("listName").toString(), "");
    // The bytes CC 81 are a combining acute accent, so the string holds two code points but one
    // visible character. The length counts the latter.
    item->setValue("text", QString::fromUtf8("e\xCC\x81"));
    EXPECT_EQ(item->value("textLength").toLongLong(), 1);
    auto list = context->insertNewObject(PasteList::entityName);
    item->setToOne("list", list);
    // A list that has no name yet reads the same as no list. Once the name is set on the list, the
    // item shows it without a save, so the value follows the relationship and is not a copy taken
    // when the list was assigned.
    EXPECT_EQ(item->value("listName").toString(), "");
    list->setValue("name", "Work");
    EXPECT_EQ(item->value("listName").toString(), "Work");
    // Exclusion from sync follows from the list type: 0 and 1 take part, while -1, the raw value
    // of defaultAll, does not.
    for (int type : {0, 1}) {
        list->setValue("listType", type);
        EXPECT_FALSE(list->value("excludedFromSync").toBool());
    }
    list->setValue("listType", -1);
    EXPECT_TRUE(list->value("excludedFromSync").toBool());
}

TEST_F(StoreObjectsTest, DeletingAnItemDeletesItsContent)
{
    auto item = context->insertNewObject(PasteItem::entityName);
    auto data = context->insertNewObject(PasteItemData::entityName);
    item->setToOne("itemData", data);
    // Saving first puts both objects into the store, so the deletion has to reach saved content
    // and not just two pending inserts. Only the item is deleted by hand.
    context->save();
    context->deleteObject(item);
    context->save();
    EXPECT_EQ(context->count(PasteItemData::fetchRequest()), 0);
}

TEST(ListValueTypesTest, RawValues)
{
    // The raw value -1 is valid and must convert both ways. Numbers just outside the range give an
    // empty optional, so a stored value that is unknown does not turn into some list type.
    EXPECT_EQ(pasteListTypeFromRawValue(-1), PasteListType::defaultAll);
    EXPECT_EQ(qint16(PasteListType::defaultAll), -1);
    for (int raw : {2, -2})
        EXPECT_FALSE(pasteListTypeFromRawValue(raw)) << raw;
    EXPECT_FALSE(pasteListStyleFromRawValue(3));
    EXPECT_FALSE(pasteListSortTypeFromRawValue(2));
    EXPECT_EQ(pasteListSortTypeFromRawValue(1), PasteListSortType::manual);
    EXPECT_EQ(description(PasteListStyle::grid), "Grid View");
    EXPECT_EQ(description(PasteListStyle::plainList), "Plain List");
    EXPECT_EQ(getIconName(PasteListStyle::richList), "text.badge.star");
    EXPECT_EQ(getIconName(PasteListStyle::grid), "square.grid.2x2");
    // The order of this list matters as well as its members: the plain list comes first.
    EXPECT_EQ(allPasteListStyles.front(), PasteListStyle::plainList);
}

} // namespace

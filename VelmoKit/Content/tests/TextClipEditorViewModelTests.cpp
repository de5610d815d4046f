/*
 * Tests TextClipEditorViewModel against a store in a temporary folder: how a model starts, what it
 * takes for an unsaved change, and what save and saveAsNewItem leave in the store and in the
 * model. The usual course is to build a model for a new clip or a stored item, save through the
 * view context, and read back the item with its data and application records. A successful save
 * turns a model that creates into one that edits, which later steps rely on. SaveFailure makes
 * saves throw, to show that the model undoes its own changes and leaves other pending ones alone.
 */
#include "VelmoKit/Content/TextClipEditorViewModel.h"
#include "Platform/RichText/TextDocument.h"

#include "Platform/Core/BundleInfo.h"
#include "Platform/Core/NotificationCenter.h"
#include "Platform/ObjectStore/ObjectStoreErrors.h"
#include "Platform/RichText/Rtf.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/PersistenceController.h"
#include "VelmoKit/Store/StoreModel.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

using namespace platform;
using platform::richtext::AttributedString;
using platform::richtext::Attributes;
using platform::richtext::Color;
using TextContent = TextClipEditorViewModel::TextContent;
using Kind = TextClipEditorViewModel::Mode::Kind;

namespace {

TextContent plain(const QString& text) { return TextContent(text); }
TextContent rich(const AttributedString& text) { return TextContent(text); }

// One run with an explicit colour, so it differs from plain text with the same characters; the
// tests see by it whether attributes are kept or lost.
AttributedString redText(const QString& text)
{
    Attributes a;
    a.foreground = Color::srgb(1, 0, 0);
    return AttributedString(text, a);
}

class TextClipEditorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        controller = std::make_unique<PersistenceController>(QStringLiteral("Velmo"), dir.filePath("Velmo.sqlite"));
        // Blocks until the store is set up, as the tests use viewContext() right away.
        controller->setupContainerAndWait();
    }

    ManagedObjectContext& context() { return *controller->viewContext(); }

    ObjectPtr storedItem(const QString& baseType, const std::optional<QString>& text,
                         const std::optional<QByteArray>& rtf = std::nullopt, const std::optional<QString>& title = {})
    {
        auto item = context().insertNewObject(PasteItem::entityName);
        item->setValue("baseUniformType", baseType);
        // Not a real hash, so a test can see whether a save computed a new checksum or a failed
        // save put this one back.
        item->setValue("checksum", "old");
        item->setValue("timestamp", QDateTime::currentDateTimeUtc());
        if (text)
            item->setValue("text", *text);
        if (rtf)
            item->setValue("rtfData", *rtf);
        if (title)
            item->setValue("title", *title);
        auto data = context().insertNewObject(PasteItemData::entityName);
        // Two types, so that a save has a set to replace: a public.html left over from here would
        // hold outdated content.
        pasteitemdata::savePasteboardData(*data, {{"public.html", "<b>x</b>"}, {"public.utf8-plain-text", "x"}});
        item->setToOne("itemData", data);
        // Saved at once, so a later changedValues() lists only what the test or the model changed.
        context().save();
        return item;
    }

    // Each entry of memberOrders becomes the sortOrder of one member, in the order given, so the
    // top of the list need not be inserted first.
    ObjectPtr storedList(const QString& name, PasteListSortType sort, QList<qint64> memberOrders = {})
    {
        auto list = context().insertNewObject(PasteList::entityName);
        list->setValue("name", name);
        list->setValue("listType", qint64(PasteListType::normal));
        list->setValue("sortType", qint64(sort));
        for (qint64 order : memberOrders) {
            auto member = context().insertNewObject(PasteItem::entityName);
            member->setValue("sortOrder", order);
            member->setValue("text", "member");
            member->setToOne("list", list);
        }
        context().save();
        return list;
    }

    // Counts objects still pending in the context as well as saved ones; the failure tests need
    // this to notice a clip that was left behind.
    int count(const QString& entity) { return context().count(FetchRequest(entity)); }

    // Comes before the controller so that, on teardown, the controller is destroyed while the
    // folder still exists.
    QTemporaryDir dir;
    std::unique_ptr<PersistenceController> controller;
};

// Makes the next `times` saves of the context fail before anything is written.
class SaveFailure {
public:
    SaveFailure(ManagedObjectContext& context, int times)
        : m_left(std::make_shared<int>(times))
    {
        // The handler holds its own share of the counter rather than a pointer to this object, so
        // it does not depend on the object's address or lifetime.
        auto left = m_left;
        m_observation = NotificationCenter::defaultCenter().addObserver(
            ObjectStoreNotification::WillSave, &context, [left](const Notification&) {
                // The exception passes through the context's save() into the view model, as an
                // error from the store would. The counter is lowered first, so with a count of 1
                // the retry goes through.
                if (*left > 0) {
                    --*left;
                    throw Error(ErrorDomain::Cocoa, ObjectStoreError::PersistentStoreSave, QStringLiteral("disk full"));
                }
            });
    }

private:
    std::shared_ptr<int> m_left;
    NotificationCenter::Observation m_observation;
};

} // namespace

// For a new clip the text alone decides. Empty content is no change, even after a switch to rich,
// while a single blank is one, as nothing is trimmed.
TEST_F(TextClipEditorTest, NewClipStartsEmptyAndOnlyRealTextCounts)
{
    const auto model = TextClipEditorViewModel::creatingTextClipIn(std::nullopt);
    EXPECT_EQ(model.mode().kind, Kind::createTextClip);
    EXPECT_TRUE(model.allowsRichText());
    EXPECT_FALSE(model.windowTitle());
    EXPECT_FALSE(model.initialIsRichText());
    EXPECT_EQ(model.initialTextContent(), plain(""));

    struct Case {
        const char* name;
        TextContent content;
        bool rich;
        bool unsaved;
    } cases[] = {
        {"empty plain", plain(""), false, false},
        {"empty rich", rich(AttributedString()), true, false},
        {"empty plain, switched to rich", plain(""), true, false},
        {"a space", plain(" "), false, true},
        {"a rich space", rich(redText(" ")), true, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(model.hasUnsavedChanges(c.content, c.rich), c.unsaved) << c.name;
}

// The type public.url rules out rich text, so the stored RTF is passed over and the editor starts
// with the item's text.
TEST_F(TextClipEditorTest, EditingALinkStartsWithItsPlainText)
{
    const QByteArray rtf = richtext::writeRtf(redText("https://example.com"));
    auto item = storedItem("public.url", "https://example.com", rtf, "Example");
    const TextClipEditorViewModel model(*item);
    EXPECT_EQ(model.mode().kind, Kind::edit);
    EXPECT_EQ(model.mode().pasteItemObjectID, item->objectID());
    EXPECT_FALSE(model.allowsRichText());
    EXPECT_EQ(model.windowTitle(), "Example");
    EXPECT_FALSE(model.initialIsRichText());
    EXPECT_EQ(model.initialTextContent(), plain("https://example.com"));
}

TEST_F(TextClipEditorTest, EditingRichTextStartsRich)
{
    auto item = storedItem("public.text", "Red", richtext::writeRtf(redText("Red")));
    const TextClipEditorViewModel model(*item);
    EXPECT_TRUE(model.allowsRichText());
    EXPECT_FALSE(model.windowTitle());
    ASSERT_TRUE(model.initialIsRichText());
    EXPECT_EQ(std::get<AttributedString>(model.initialTextContent()).string(), "Red");
    // The rich flag and the content are both compared, the content with its attributes. So the
    // same content with the flag switched is a change, and so is the word Red without its colour.
    EXPECT_FALSE(model.hasUnsavedChanges(model.initialTextContent(), true));
    EXPECT_TRUE(model.hasUnsavedChanges(model.initialTextContent(), false)) << "switched to plain";
    EXPECT_TRUE(model.hasUnsavedChanges(plain("Red"), true)) << "rich against plain content";
    EXPECT_TRUE(model.hasUnsavedChanges(rich(AttributedString("Red")), true))
        << "attributes differ";

    // RTF that cannot be read is no error: the model falls back to the text attribute and, as that
    // is unset here, starts with empty plain text.
    auto unreadable = storedItem("public.text", std::nullopt, QByteArray("not rtf"));
    const TextClipEditorViewModel fallback(*unreadable);
    EXPECT_FALSE(fallback.initialIsRichText());
    EXPECT_EQ(fallback.initialTextContent(), plain(""));
}

TEST_F(TextClipEditorTest, SavingEditsTheItemContent)
{
    auto item = storedItem("public.url", "https://old.example", std::nullopt, "Link");
    TextClipEditorViewModel model(*item);
    // The item is a link, so the new address goes into both text and urlData, and the checksum is
    // taken over its bytes.
    const ObjectID id = model.save(plain("https://new.example/a"), false, context());
    EXPECT_EQ(id, item->objectID());
    EXPECT_FALSE(context().hasChanges());
    EXPECT_EQ(item->value("text").toString(), "https://new.example/a");
    EXPECT_EQ(item->value("urlData").toByteArray(), "https://new.example/a");
    EXPECT_EQ(item->value("checksum").toString(), Checksum::getSHA1Hash(QByteArray("https://new.example/a")));
    // The HTML from storedItem() is gone: saving plain text replaces the whole set of types with
    // one entry.
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*item->toOne("itemData")),
              (QList<PasteItemDataStruct>{{"public.utf8-plain-text", "https://new.example/a"}}));
    // The saved content becomes the new starting point; otherwise the editor would report unsaved
    // changes right after a save.
    EXPECT_EQ(model.initialTextContent(), plain("https://new.example/a"));
    EXPECT_FALSE(model.hasUnsavedChanges(plain("https://new.example/a"), false));

    auto text = storedItem("public.text", "plain");
    TextClipEditorViewModel richModel(*text);
    // Plain content saved with the rich flag is turned into rich text without attributes, and the
    // model then starts from that form, not from what was passed in.
    richModel.save(plain("now rich"), true, context());
    EXPECT_TRUE(richModel.initialIsRichText());
    EXPECT_EQ(richModel.initialTextContent(), rich(AttributedString("now rich")));
    const QByteArray rtf = text->value("rtfData").toByteArray();
    EXPECT_EQ(richtext::readRtf(rtf).string(), "now rich");
    EXPECT_EQ(text->value("text").toString(), "now rich");
    // For rich content the hash covers the RTF bytes, not the text, so a change of formatting
    // alone also changes the checksum.
    EXPECT_EQ(text->value("checksum").toString(), Checksum::getSHA1Hash(rtf));
    // Plain text and HTML beside the RTF: it pastes where only one of those is taken.
    const QList<PasteItemDataStruct> stored = pasteitemdata::getPasteItemDataArray(*text->toOne("itemData"));
    ASSERT_EQ(stored.size(), 3);
    EXPECT_EQ(stored[0], (PasteItemDataStruct{"public.rtf", rtf}));
    EXPECT_EQ(stored[1].type, "public.html");
    EXPECT_EQ(richtext::readHtml(stored[1].data).string(), "now rich");
    EXPECT_EQ(stored[2], (PasteItemDataStruct{"public.utf8-plain-text", "now rich"}));
    // Belongs to links; saving an item of type public.text leaves it unset.
    EXPECT_FALSE(text->value("urlData").isValid());

    // The way back: with the flag off the colour is dropped and rtfData cleared. If the RTF
    // stayed, the item would open as rich text again with the old content.
    richModel.save(rich(redText("flat again")), false, context());
    EXPECT_FALSE(richModel.initialIsRichText());
    EXPECT_EQ(richModel.initialTextContent(), plain("flat again")) << "rich content saved as plain loses its attributes";
    EXPECT_FALSE(text->value("rtfData").isValid());
    EXPECT_EQ(text->value("text").toString(), "flat again");
}

TEST_F(TextClipEditorTest, AClipSavedTwiceIsOneItem)
{
    auto model = TextClipEditorViewModel::creatingTextClipIn(std::nullopt);
    const ObjectID first = model.save(rich(redText("Draft")), true, context());
    // The model keeps this ID to find the item again, so it must be the permanent one that the
    // save assigns.
    EXPECT_FALSE(first.isTemporaryID());
    // The change to edit is what makes the second save update the clip instead of inserting
    // another.
    EXPECT_EQ(model.mode().kind, Kind::edit);
    EXPECT_EQ(model.mode().pasteItemObjectID, first);
    EXPECT_TRUE(model.allowsRichText());
    EXPECT_FALSE(model.windowTitle());
    const ObjectID second = model.save(rich(redText("Final")), true, context());
    EXPECT_EQ(second, first);
    // Two saves leave one object of each kind, because the second one reuses what the first
    // inserted.
    EXPECT_EQ(count(PasteItem::entityName), 1);
    EXPECT_EQ(count(PasteItemData::entityName), 1);
    EXPECT_EQ(count(Application::entityName), 1);

    auto item = context().existingObject(first);
    EXPECT_EQ(item->value("text").toString(), "Final");
    EXPECT_EQ(item->value("baseUniformType").toString(), "public.text");
    // The secondary type follows the format of the content: RTF here, public.utf8-plain-text for
    // the plain clip in the next test.
    EXPECT_EQ(item->value("secondaryUniformType").toString(), "public.rtf");
    EXPECT_EQ(item->value("appBundleID").toString(), bundle::identifier());
    auto app = item->toOne("app");
    ASSERT_TRUE(app);
    EXPECT_EQ(app->value("bundleID").toString(), bundle::identifier());
    EXPECT_EQ(app->value("name").toString(), "Velmo");
    EXPECT_FALSE(app->value("synced").toBool());
    EXPECT_TRUE(app->value("updateDate").toDateTime().isValid());
    EXPECT_FALSE(item->toOne("list"));
}

TEST_F(TextClipEditorTest, NewClipUsesTheApplicationRecordThatExists)
{
    auto app = context().insertNewObject(Application::entityName);
    app->setValue("bundleID", bundle::identifier());
    // An empty name counts as missing: the save finds this record by its bundle ID and fills the
    // name in.
    app->setValue("name", "");
    context().save();
    // The identifier stays the same, so the record above still matches. The display name is empty,
    // so the name has to come from NameKey, which gives "Velmo Dev".
    bundle::setInfoDictionaryOverride(QVariantMap{{bundle::IdentifierKey, bundle::identifier()},
                                                  {bundle::DisplayNameKey, ""},
                                                  {bundle::NameKey, "Velmo Dev"}});
    auto model = TextClipEditorViewModel::creatingTextClipIn(std::nullopt);
    const ObjectID id = model.save(plain("clip"), false, context());
    // The override applies to the whole process, so it is lifted right after the save and does not
    // reach later tests.
    bundle::setInfoDictionaryOverride(std::nullopt);
    EXPECT_EQ(count(Application::entityName), 1);
    EXPECT_EQ(context().existingObject(id)->toOne("app"), app);
    EXPECT_EQ(app->value("name").toString(), "Velmo Dev");
    EXPECT_TRUE(app->value("updateDate").toDateTime().isValid());
    EXPECT_EQ(context().existingObject(id)->value("secondaryUniformType").toString(), "public.utf8-plain-text");
}

TEST_F(TextClipEditorTest, NewClipGoesOnTopOfAManualList)
{
    // The top of a manual list is its smallest sortOrder, wherever that member stands in the
    // input, and a new clip gets 1024 less: 2048 - 1024 = 1024 and -5 - 1024 = -1029. An empty
    // manual list starts at 1024. In a list sorted by time the members' values are not used and
    // the clip has 0.
    struct Case {
        const char* name;
        PasteListSortType sort;
        QList<qint64> members;
        qint64 expected;
    } cases[] = {
        {"manual list whose top is 2048", PasteListSortType::manual, {4096, 2048, 3072}, 1024},
        {"empty manual list", PasteListSortType::manual, {}, 1024},
        {"manual list with a negative top", PasteListSortType::manual, {-5}, -1029},
        {"list sorted by time", PasteListSortType::byTime, {2048}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto list = storedList(c.name, c.sort, c.members);
        auto model = TextClipEditorViewModel::creatingTextClipIn(list->objectID());
        const ObjectID id = model.save(rich(redText("clip")), true, context());
        auto item = context().existingObject(id);
        EXPECT_EQ(item->toOne("list"), list);
        EXPECT_EQ(item->value("sortOrder").toLongLong(), c.expected);
    }
}

TEST_F(TextClipEditorTest, AMissingTargetListDoesNotFailTheSave)
{
    auto list = storedList("Gone", PasteListSortType::manual);
    const ObjectID listID = list->objectID();
    context().deleteObject(list);
    context().save();
    auto item = storedItem("public.text", "not a list");

    // One ID belongs to a deleted list, the other to an object of a different entity. Both end in
    // a saved clip without a list; following the second without checking its entity would tie the
    // clip to an item.
    for (const ObjectID& target : {listID, item->objectID()}) {
        auto model = TextClipEditorViewModel::creatingTextClipIn(target);
        const ObjectID id = model.save(plain("clip"), false, context());
        EXPECT_FALSE(context().existingObject(id)->toOne("list"));
    }
}

TEST_F(TextClipEditorTest, SavingAnItemThatIsGoneThrowsAndChangesNothing)
{
    auto item = storedItem("public.text", "doomed");
    TextClipEditorViewModel model(*item);
    auto other = controller->newBackgroundContext();
    // Copied now, because the item must not be used once the context has been reset.
    const ObjectID id = item->objectID();
    // Runs on the background context's own queue and returns when it is done, so the item has left
    // the store before the model saves.
    other->performAndWait([&] {
        other->deleteObject(other->existingObject(id));
        other->save();
    });
    // Drops the objects the view context still holds, so the save has to look in the store and
    // cannot work on the item it had loaded.
    context().reset();
    try {
        model.save(plain("edited"), false, context());
        // Reached only when save returns; without it the test would pass if nothing were thrown.
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        // The editor's own error, which it tells as a deleted item, not the store's.
        EXPECT_EQ(error, TextClipEditorViewModel::makeError(TextClipEditorViewModel::TextClipEditorError::pasteItemNotFound));
    }
    // The model still points at the lost item and its old text, so the edited text keeps counting
    // as unsaved.
    EXPECT_EQ(model.mode().kind, Kind::edit);
    EXPECT_EQ(model.initialTextContent(), plain("doomed"));
    EXPECT_FALSE(context().hasChanges());

    // Saved as a new item instead: the text is kept, the model edits that item.
    const ObjectID kept = model.saveAsNewItem(plain("edited"), false, context());
    // The new item gets an ID of its own; the lost one is not brought back under the old ID.
    EXPECT_NE(kept, id);
    EXPECT_EQ(context().existingObject(kept)->value("text").toString(), "edited");
    EXPECT_EQ(model.mode().kind, Kind::edit);
    EXPECT_EQ(model.mode().pasteItemObjectID, kept);
    EXPECT_FALSE(model.hasUnsavedChanges(plain("edited"), false));

    auto list = storedList("A list", PasteListSortType::byTime);
    // This ID can be found in the store but names a list. Finding the object is therefore not
    // enough: its entity must be checked, or the edit would be written into the list.
    TextClipEditorViewModel notAnItem(TextClipEditorViewModel::Mode::edit(list->objectID(), false, std::nullopt),
                                      plain("list"), false);
    try {
        notAnItem.save(plain("edited"), false, context());
        ADD_FAILURE() << "no error";
    } catch (const Error& error) {
        EXPECT_EQ(error, TextClipEditorViewModel::makeError(TextClipEditorViewModel::TextClipEditorError::pasteItemNotFound));
    }
    EXPECT_EQ(list->value("name").toString(), "A list");
    EXPECT_FALSE(context().hasChanges());
}

// A failed save takes back what it inserted or changed, leaves the context's
// other pending changes alone, still reports the error, and a retry adds one item.
TEST_F(TextClipEditorTest, FailedSaveOfANewClipIsTakenBack)
{
    // Has no name yet, so the save fills one in, and that change has to be undone as well.
    auto app = context().insertNewObject(Application::entityName);
    app->setValue("bundleID", bundle::identifier());
    context().save();
    auto list = storedList("Manual", PasteListSortType::manual, {2048});
    auto other = storedList("Other", PasteListSortType::byTime);
    // This rename and the item below are pending changes that are not the model's. Rolling back
    // the whole context would lose both, so the model may undo only what it did itself.
    other->setValue("name", "Renamed, not saved");
    auto pendingItem = context().insertNewObject(PasteItem::entityName);
    pendingItem->setValue("text", "pending");
    // Two items: the list's member and the pending one.
    const int itemsBefore = count(PasteItem::entityName);

    auto model = TextClipEditorViewModel::creatingTextClipIn(list->objectID());
    {
        SaveFailure failure(context(), 1);
        EXPECT_THROW(model.save(plain("clip"), false, context()), Error);
    }
    EXPECT_EQ(model.mode().kind, Kind::createTextClip);
    EXPECT_EQ(count(PasteItem::entityName), itemsBefore);
    EXPECT_EQ(context().insertedObjects(), QList<ObjectPtr>{pendingItem});
    EXPECT_EQ(context().updatedObjects(), QList<ObjectPtr>{other}) << "the list and application are back as they were";
    EXPECT_EQ(other->value("name").toString(), "Renamed, not saved");
    EXPECT_EQ(other->changedValues().keys(), QStringList{"name"}) << "no sync stamp is left behind";
    // Unset again, as before the save, and not left as an empty string or the bundle's name.
    EXPECT_FALSE(app->value("name").isValid());
    // The other side of the relationship must have let go of the clip too; only the first member
    // is left.
    EXPECT_EQ(list->toMany("items").size(), 1);

    const ObjectID id = model.save(plain("clip"), false, context());
    EXPECT_EQ(count(PasteItem::entityName), itemsBefore + 1);
    EXPECT_EQ(count(Application::entityName), 1);
    // Again 2048 - 1024. Had the failed clip stayed in the list with 1024, this one would have got
    // 0.
    EXPECT_EQ(context().existingObject(id)->value("sortOrder").toLongLong(), 1024);
    EXPECT_EQ(list->toMany("items").size(), 2);
    EXPECT_EQ(other->value("name").toString(), "Renamed, not saved");
}

TEST_F(TextClipEditorTest, FailedSaveOfANewClipInsertsNoApplicationEither)
{
    // No application record exists beforehand, so the save inserts one. Undoing then means
    // removing that object, not putting back old values as in the test above.
    auto model = TextClipEditorViewModel::creatingTextClipIn(std::nullopt);
    {
        SaveFailure failure(context(), 1);
        EXPECT_THROW(model.save(rich(redText("clip")), true, context()), Error);
    }
    EXPECT_FALSE(context().hasChanges());
    EXPECT_EQ(count(Application::entityName), 0);
    EXPECT_EQ(count(PasteItemData::entityName), 0);
    // The same model is used again: the failure left it in create mode, and the retry inserts one
    // item and one application.
    model.save(rich(redText("clip")), true, context());
    EXPECT_EQ(count(PasteItem::entityName), 1);
    EXPECT_EQ(count(Application::entityName), 1);
}

TEST_F(TextClipEditorTest, FailedSaveOfAnEditRestoresTheItem)
{
    auto item = storedItem("public.text", "before");
    const QList<PasteItemDataStruct> blob = pasteitemdata::getPasteItemDataArray(*item->toOne("itemData"));
    // Changed before the save and not part of what the editor writes, so undoing must leave it
    // alone, even though it sits on the very item being edited.
    item->setValue("title", "pending title");
    TextClipEditorViewModel model(*item);
    {
        SaveFailure failure(context(), 1);
        try {
            model.save(rich(redText("after")), true, context());
            ADD_FAILURE() << "no error";
        } catch (const Error& error) {
            // The store's error arrives as it was thrown; undoing the changes must not replace it
            // with another one.
            EXPECT_EQ(error.localizedDescription(), "disk full");
        }
    }
    EXPECT_EQ(model.initialTextContent(), plain("before"));
    EXPECT_EQ(item->value("text").toString(), "before");
    EXPECT_FALSE(item->value("rtfData").isValid());
    // The marker set by storedItem(), so the old value was put back and not computed anew.
    EXPECT_EQ(item->value("checksum").toString(), "old");
    EXPECT_EQ(item->value("title").toString(), "pending title") << "the other pending change stays";
    // Equal values are not enough: the restored attributes must no longer be listed as changed, or
    // they would go out with the next save.
    EXPECT_EQ(item->changedValues().keys(), QStringList{"title"});
    // The data object is separate from the item and has to be restored by itself, without a change
    // left pending on it.
    EXPECT_FALSE(item->toOne("itemData")->hasChanges());
    EXPECT_EQ(pasteitemdata::getPasteItemDataArray(*item->toOne("itemData")), blob);

    model.save(rich(redText("after")), true, context());
    EXPECT_EQ(item->value("text").toString(), "after");
    // Saving covers the whole context, so the pending title is stored together with the edit.
    EXPECT_FALSE(context().hasChanges());
}

TEST_F(TextClipEditorTest, SavingNeedsTheMainQueueContext)
{
    // A death test runs its statement in a child process. The threadsafe style starts the test
    // program afresh for it instead of merely forking, which matters when other threads may be
    // running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto background = controller->newBackgroundContext();
    auto model = TextClipEditorViewModel::creatingTextClipIn(std::nullopt);
    // The wrong kind of context ends the process and is not thrown as an Error, so a caller cannot
    // catch it. The text is a pattern looked for in the child's error output.
    EXPECT_DEATH(model.save(plain("clip"), false, *background), "main-queue context");
}

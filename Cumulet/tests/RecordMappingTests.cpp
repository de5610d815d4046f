/*
 * Tests the mapping between stored objects and cloud records in both directions. Objects built in
 * one store are turned into records, whose changed keys, references, assets and stored identity
 * are checked; records are then applied to objects in a second, empty store. Both stores use the
 * same model, so a round trip can be compared value by value. The tests share the staging folder
 * for asset files, which the fixture clears after each one, and count log lines in a buffer that
 * it clears before each one.
 */
#include "MappingTestModel.h"
#include "RecordTestValues.h"

#include "Cumulet/AssetStaging.h"
#include "Cumulet/RecordMapping.h"

#include "StratovaCore/CloudKitHelpers.h"

#include "Platform/Core/Logging.h"
#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "Platform/ObjectStore/PersistentContainer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace platform;
using namespace platform::cloud;
using synctest::kZone;

namespace {

const QDateTime kItemDate = QDateTime::fromMSecsSinceEpoch(1750000000000, Qt::UTC);

// Turns key lists into sets so that comparisons don't depend on the order of the keys.
QSet<QString> keySet(const QStringList& keys) { return QSet<QString>(keys.cbegin(), keys.cend()); }

int linesContaining(const QString& text)
{
    int n = 0;
    for (const auto& line : logging::recentLines())
        n += line.message.contains(text) ? 1 : 0;
    return n;
}

class RecordMappingTest : public ::testing::Test {
protected:
    // Two separate stores with one model: objects are written in the first, through context, and
    // records applied in the second, through fresh. What turns up in the second can only have come
    // from the record.
    PersistentContainer container{QStringLiteral("Mapping"), mappingtest::model(), QStringLiteral("/dev/null")};
    PersistentContainer other{QStringLiteral("MappingOther"), mappingtest::model(), QStringLiteral("/dev/null")};
    ContextPtr context;
    ContextPtr fresh;

    void SetUp() override
    {
        logging::installRecentLogBuffer();
        logging::clearRecentLines();
        container.loadPersistentStores();
        other.loadPersistentStores();
        context = container.viewContext();
        fresh = other.viewContext();
        const QString staging = AssetStaging::stagingFolder();
        // A link left at this path by an interrupted run would make staging fail in the next test.
        // Only the link is removed, not the folder it points to.
        if (QFileInfo(staging).isSymLink())
            QFile::remove(staging);
    }
    void TearDown() override
    {
        const QString staging = AssetStaging::stagingFolder();
        // One test puts a link in place of the staging folder. The link is removed by itself; a
        // real folder goes with everything staged in it.
        if (QFileInfo(staging).isSymLink())
            QFile::remove(staging);
        else
            QDir(staging).removeRecursively();
    }

    // Builds an item with a list, an app and content, all in context and not yet saved. Some
    // attributes, such as checksum, stay unset on purpose of the tests that look for absent
    // values.
    ObjectPtr fullItem()
    {
        auto list = context->insertNewObject("PasteList");
        list->setValue("name", "Work");
        list->setValue("listType", 2);
        auto app = context->insertNewObject("Application");
        app->setValue("bundleID", "org.example.editor");
        app->setValue("icon", QByteArray("icon-bytes"));
        auto data = context->insertNewObject("PasteItemData");
        // The length is given because the bytes contain a zero, where a plain C string would end:
        // 4 bytes before it, the zero, and 8 after it make 13.
        data->setValue("data", QByteArray("raw \0 content", 13));
        data->setValue("compressed", true);
        auto item = context->insertNewObject("PasteItem");
        item->setValue("title", "Greeting");
        item->setValue("text", "hello");
        item->setValue("removedFromAll", true);
        item->setValue("colorHex", 0xFF8800);
        item->setValue("copyCount", 3);
        // 2 to the 40th needs more than 32 bits, so a narrowing on the way to the record or back
        // would show.
        item->setValue("sortOrder", qint64(1) << 40);
        item->setValue("textFormatPolicy", 2);
        item->setValue("timestamp", kItemDate);
        item->setValue("updateDate", kItemDate.addSecs(5));
        item->setValue("thumbnailImage", QByteArray("png"));
        item->setValue("rtfData", QByteArray("{\\rtf1}"));
        item->setToOne("list", list);
        item->setToOne("app", app);
        item->setToOne("itemData", data);
        return item;
    }

    // A record as the upload builds it for a never-uploaded object.
    static Record newRecord(ManagedObject& object)
    {
        // The order matters: the record needs its name first, then gets its fields, and
        // storeSystemFields finally writes the identity back to the object. After this getRecord()
        // can rebuild the record, so the later tests use this call to make an object count as
        // uploaded.
        Record record(object.entity().name(), RecordID(RecordMapping::recordName(object), kZone));
        RecordMapping::updateRecord(object, record);
        RecordMapping::storeSystemFields(object, record);
        return record;
    }
};

} // namespace

TEST_F(RecordMappingTest, NeverUploadedItemGivesEverySyncableKeyAndStoresItsIdentity)
{
    auto item = fullItem();
    const Record record = newRecord(*item);
    EXPECT_EQ(record.recordType(), QStringLiteral("PasteItem"));

    // Attributes and to-one relationships alike, whether set or not: checksum has no value but its
    // key is still marked as changed.
    const QStringList expected = {"app", "baseUniformType", "checksum", "colorHex", "copyCount", "itemData",
                                  "list", "removedFromAll", "rtfData", "sortOrder", "text", "textFormatPolicy",
                                  "thumbnailImage", "timestamp", "title", "updateDate", "appBundleID",
                                  "fileUrlData", "secondaryUniformType", "urlData"};
    EXPECT_EQ(keySet(record.changedKeys()), keySet(expected));
    // The first four are the object's own sync bookkeeping; textLength is an attribute that stays
    // local too.
    for (const char* never : {"synced", "recordID", "recordData", "dirtyKeys", "textLength"})
        EXPECT_FALSE(record.changedKeys().contains(QString::fromLatin1(never))) << never;
    // Absent values travel as removals.
    EXPECT_FALSE(record.hasValue("checksum"));

    // A bool travels as an integer, 1 for true.
    EXPECT_EQ(record.value("removedFromAll"), FieldValue(qint64(1)));
    EXPECT_EQ(record.value("colorHex"), FieldValue(qint64(0xFF8800)));
    EXPECT_EQ(record.value("sortOrder"), FieldValue(qint64(1) << 40));
    EXPECT_EQ(record.value("timestamp"), FieldValue(kItemDate));
    EXPECT_EQ(record.value("rtfData"), FieldValue(QByteArray("{\\rtf1}")));

    EXPECT_EQ(item->value("recordID").toString(), record.recordID().recordName);
    const auto stored = RecordMapping::getRecord(*item);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->recordID(), record.recordID());
    // What is stored on the object is the record's identity alone. The rebuilt record starts with
    // no fields, so an upload sends just what is set on it afterwards.
    EXPECT_TRUE(stored->allKeys().isEmpty());
}

TEST_F(RecordMappingTest, ReferencesCarryTheirActionAndGiveTargetsAnIdentity)
{
    auto item = fullItem();
    auto data = item->toOne("itemData");
    auto list = item->toOne("list");
    // The list has no identity yet. Building the item's record must give it one and store it,
    // since a reference needs a record name to point to.
    ASSERT_FALSE(list->value("recordID").isValid());
    const Record record = newRecord(*item);

    const Reference toList = record.value("list").toReference();
    EXPECT_EQ(toList.action, Reference::Action::None);
    EXPECT_EQ(toList.recordID.recordName, list->value("recordID").toString());
    EXPECT_EQ(toList.recordID.zoneID, kZone);
    ASSERT_TRUE(RecordMapping::getRecord(*list).has_value());
    EXPECT_EQ(RecordMapping::getRecord(*list)->recordType(), QStringLiteral("PasteList"));
    EXPECT_EQ(record.value("itemData").toReference().action, Reference::Action::None);

    // The item's content goes with the item: its reference deletes itself with its target.
    const Record dataRecord = newRecord(*data);
    EXPECT_EQ(dataRecord.recordID().recordName, data->value("recordID").toString());
    const Reference toItem = dataRecord.value("pasteItem").toReference();
    EXPECT_EQ(toItem.action, Reference::Action::DeleteSelf);
    EXPECT_EQ(toItem.recordID, record.recordID());
}

TEST_F(RecordMappingTest, UploadedItemWithDirtyTitleSendsExactlyTitleAndUpdateDate)
{
    auto item = fullItem();
    // Called for its effect on the item: it stores the system fields that getRecord() reads below.
    newRecord(*item);
    item->setValue("title", "Changed");
    auto rebuilt = RecordMapping::getRecord(*item);
    ASSERT_TRUE(rebuilt.has_value());
    // The key set limits what is written. Both values are set on the item, and no other field is
    // marked as changed.
    RecordMapping::updateRecord(*item, *rebuilt, QSet<QString>{"title", "updateDate"});
    EXPECT_EQ(keySet(rebuilt->changedKeys()), keySet({"title", "updateDate"}));
    EXPECT_EQ(rebuilt->value("title"), FieldValue("Changed"));

    // An empty key set means no keys, unlike the call without a set, which writes every syncable
    // key. A name the model doesn't know is passed over, so neither call changes the record.
    Record untouched = *RecordMapping::getRecord(*item);
    RecordMapping::updateRecord(*item, untouched, QSet<QString>{});
    RecordMapping::updateRecord(*item, untouched, QSet<QString>{"noLongerAnAttribute"});
    EXPECT_TRUE(untouched.changedKeys().isEmpty());
}

TEST_F(RecordMappingTest, AbsentTitleAndMissingListAreClearedFields)
{
    auto item = context->insertNewObject("PasteItem");
    item->setValue("text", "x");
    Record record("PasteItem", RecordID("R", kZone));
    // Gives the record old values and then forgets that they were set, so the changed keys checked
    // below come from updateRecord() alone.
    record.setValue("title", "stale");
    record.setValue("list", Reference{RecordID("L", kZone), Reference::Action::None});
    record.clearChangedKeys();
    RecordMapping::updateRecord(*item, record, QSet<QString>{"title", "list"});
    // Both keys count as changed though neither has a value: that is how a removal is told from a
    // field left alone.
    EXPECT_EQ(keySet(record.changedKeys()), keySet({"title", "list"}));
    EXPECT_FALSE(record.hasValue("title"));
    EXPECT_FALSE(record.hasValue("list"));
}

TEST_F(RecordMappingTest, ExternalBinaryAttributesBecomeStagedAssets)
{
    auto item = fullItem();
    const Record itemRecord = newRecord(*item);
    const Record dataRecord = newRecord(*item->toOne("itemData"));
    const Record appRecord = newRecord(*item->toOne("app"));
    // One external attribute from each of three entities. Each must turn into an asset whose
    // staged file holds the same bytes, including the zero byte in the content.
    for (const auto& [record, key, bytes] :
         {std::tuple{itemRecord, "thumbnailImage", QByteArray("png")},
          std::tuple{dataRecord, "data", QByteArray("raw \0 content", 13)},
          std::tuple{appRecord, "icon", QByteArray("icon-bytes")}}) {
        SCOPED_TRACE(key);
        const FieldValue field = record.value(key);
        ASSERT_EQ(field.type(), FieldValue::Type::Asset);
        EXPECT_TRUE(AssetStaging::isStaged(field.toAsset().filePath));
        QFile f(field.toAsset().filePath);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        EXPECT_EQ(f.readAll(), bytes);
    }
    // One file for each record; fields that aren't assets add nothing to the list.
    EXPECT_EQ(AssetStaging::stagedAssetURLs({itemRecord, dataRecord, appRecord}).size(), 3);
    // Not external: inline bytes.
    EXPECT_EQ(itemRecord.value("rtfData").type(), FieldValue::Type::Bytes);
}

// A record over the inline limit sends its largest text and bytes as files
// (largest first, until it fits), and the values arrive unchanged; smaller
// records keep their text inline, as every earlier build reads it.
TEST_F(RecordMappingTest, ValuesTooLargeToTravelInlineGoAsFiles)
{
    // Each of the 1250000 letters takes two bytes in UTF-8, which makes the 2.5 MB. The symbol
    // near the end lies outside the 16-bit range and is stored as two QChars, so a careless
    // conversion would show.
    const QString longText = QString(1250000, QChar(u'\u00e9')).append(QStringLiteral(" \U0001F4CC end"));  // 2.5 MB
    const QByteArray rtf(300000, 'r');
    auto item = fullItem();
    item->setValue("text", longText);
    item->setValue("rtfData", rtf);
    const Record record = newRecord(*item);
    // The text is the largest value and goes first. What remains, about 300000 bytes of rtf and
    // some short fields, is within the limit, so the rtf stays inline.
    EXPECT_FALSE(CKRecord::exceedsRecommendedInlinePayloadLimit(record));
    EXPECT_EQ(record.value("text").type(), FieldValue::Type::Asset);
    EXPECT_EQ(record.value("rtfData").type(), FieldValue::Type::Bytes) << "the record fits once the text is a file";
    EXPECT_EQ(record.value("title"), FieldValue(QStringLiteral("Greeting")));

    auto copy = fresh->insertNewObject("PasteItem");
    // The text comes back out of the file as a string. The item's references have no targets in
    // this store, so the answer of update() would be false and isn't checked.
    RecordMapping::update(*copy, record);
    EXPECT_EQ(copy->value("text").toString(), longText);
    EXPECT_EQ(copy->value("rtfData").toByteArray(), rtf);

    // Both large: both go as files.
    auto both = fullItem();
    both->setValue("text", longText);
    // With the text moved to a file, 950000 bytes are still too many to stay inline beside the
    // other fields, so a second value has to move.
    both->setValue("rtfData", QByteArray(950000, 'r'));
    const Record bothRecord = newRecord(*both);
    EXPECT_EQ(bothRecord.value("text").type(), FieldValue::Type::Asset);
    EXPECT_EQ(bothRecord.value("rtfData").type(), FieldValue::Type::Asset);
    auto bothCopy = fresh->insertNewObject("PasteItem");
    RecordMapping::update(*bothCopy, bothRecord);
    EXPECT_EQ(bothCopy->value("rtfData").toByteArray(), QByteArray(950000, 'r'));

    // Small enough: inline as ever.
    EXPECT_EQ(newRecord(*fullItem()).value("text"), FieldValue(QStringLiteral("hello")));
}

TEST_F(RecordMappingTest, FailedStagingSendsInlineBytes)
{
    // The real folder has to go first, because a link can't be made over an existing path.
    QDir(AssetStaging::stagingFolder()).removeRecursively();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), AssetStaging::stagingFolder()));
    auto data = context->insertNewObject("PasteItemData");
    data->setValue("data", QByteArray("payload"));
    const Record record = newRecord(*data);
    // A failed staging must not lose the value: it travels inline instead of as an asset.
    EXPECT_EQ(record.value("data"), FieldValue(QByteArray("payload")));
    // Nothing was written through the link into the folder behind it.
    EXPECT_TRUE(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());
}

TEST_F(RecordMappingTest, UnreadableSystemFieldsGiveNoRecordAndOneErrorLine)
{
    auto item = context->insertNewObject("PasteItem");
    // No stored system fields is the normal state of an object never uploaded, so it gives no
    // record and no log line.
    EXPECT_FALSE(RecordMapping::getRecord(*item).has_value());
    EXPECT_EQ(linesContaining("getRecord error"), 0);
    // Bytes that don't decode also give no record, but this time an error is logged. The count of
    // 1 also shows that the first call added nothing.
    item->setValue("recordData", QByteArray::fromHex("8f3a11c0de00ff17"));
    EXPECT_FALSE(RecordMapping::getRecord(*item).has_value());
    EXPECT_EQ(linesContaining("getRecord error"), 1);
}

TEST_F(RecordMappingTest, ObjectToRecordToFreshStoreIsLossless)
{
    auto item = fullItem();
    QList<Record> records;
    // The item's record is appended last, so the list holds list, app, content and item at 0, 1, 2
    // and 3.
    for (const char* key : {"list", "app", "itemData"})
        records.append(newRecord(*item->toOne(key)));
    records.append(newRecord(*item));

    // The item and its content refer to each other: the first of them waits for the other.
    QList<ObjectPtr> applied;
    // The item (3) is applied ahead of its content (2). Its list and app are already there, but
    // the content isn't, so update() answers false for the item and true for the other three.
    for (const Record& r : {records[0], records[1], records[3], records[2]}) {
        auto o = fresh->insertNewObject(r.recordType());
        EXPECT_EQ(RecordMapping::update(*o, r), r.recordType() != QStringLiteral("PasteItem"))
            << r.recordType().toStdString();
        applied.append(o);
    }
    // Now that the content exists, a second pass over the references alone resolves them all.
    // applied[2] is the item, the third record applied. Nothing has been saved yet, so the lookup
    // must also find unsaved objects.
    EXPECT_TRUE(RecordMapping::updateRelations(*applied[2], records[3]));
    fresh->save();
    const ObjectPtr copy = RecordMapping::findByRecordType("PasteItem", "recordID",
                                                           FieldValue(records[3].recordID().recordName), *fresh);
    ASSERT_TRUE(copy);
    // Goes through the model's syncable attributes instead of a fixed list, so an attribute added
    // to the model later is compared too.
    for (const auto& [name, attribute] : RecordMapping::syncableAttributes(*item).toStdMap())
        EXPECT_EQ(copy->value(name), item->value(name)) << name.toStdString();
    EXPECT_EQ(copy->value("recordID"), item->value("recordID"));
    EXPECT_EQ(copy->toOne("list")->value("name").toString(), QStringLiteral("Work"));
    EXPECT_EQ(copy->toOne("app")->value("icon").toByteArray(), QByteArray("icon-bytes"));
    EXPECT_EQ(copy->toOne("itemData")->value("data").toByteArray(), QByteArray("raw \0 content", 13));
    // The pair is joined from both sides: the content's pasteItem leads back to the same item.
    EXPECT_EQ(copy->toOne("itemData")->toOne("pasteItem"), copy);
    EXPECT_FALSE(RecordMapping::findByRecordType("PasteItem", "recordID", FieldValue("nope"), *fresh));
}

TEST_F(RecordMappingTest, MisfitFieldsAreSkippedAndTheRestApplied)
{
    auto item = fresh->insertNewObject("PasteItem");
    // Start values that differ from what the record brings, so a skipped field can be told from
    // one that was applied.
    item->setValue("copyCount", 7);
    item->setValue("textFormatPolicy", 1);
    item->setValue("removedFromAll", false);
    Record record("PasteItem", RecordID("P1", kZone));
    // Each of the next fields fails to fit in its own way: text for a number, a number too large,
    // a 2 for a bool, and bytes for text.
    record.setValue("copyCount", "twelve");
    record.setValue("textFormatPolicy", qint64(70000));  // beyond 16 bits
    record.setValue("removedFromAll", qint64(2));
    record.setValue("title", QByteArray("bytes are no text"));
    record.setValue("text", "applied");
    // A double with a whole value does fit an integer attribute: 9.0 is stored as 9.
    record.setValue("sortOrder", 9.0);
    // The answer is true despite the skipped fields: false is for references that found no target.
    // Partial mode keeps the fields missing from the record out of this test.
    EXPECT_TRUE(RecordMapping::update(*item, record, {.fullRecord = false}));
    EXPECT_EQ(item->value("copyCount").toLongLong(), 7);
    EXPECT_EQ(item->value("textFormatPolicy").toLongLong(), 1);
    EXPECT_EQ(item->value("removedFromAll").toBool(), false);
    EXPECT_EQ(item->value("text").toString(), QStringLiteral("applied"));
    EXPECT_EQ(item->value("sortOrder").toLongLong(), 9);
    EXPECT_EQ(item->value("recordID").toString(), QStringLiteral("P1"));
    EXPECT_EQ(linesContaining("Skipping field copyCount of PasteItem P1"), 1);
    // None of the misfits may leave the object in a state that can't be saved.
    EXPECT_NO_THROW(fresh->save());
}

TEST_F(RecordMappingTest, UnresolvedReferenceAnswersFalseAndAppliesTheRest)
{
    auto list = fresh->insertNewObject("PasteList");
    list->setValue("recordID", "L-old");
    // The item starts with a list, so the test can see whether a reference without a target
    // replaces or clears it.
    auto item = fresh->insertNewObject("PasteItem");
    item->setToOne("list", list);
    Record record("PasteItem", RecordID("P2", kZone));
    record.setValue("title", "T");
    record.setValue("list", Reference{RecordID("L-missing", kZone), Reference::Action::None});
    // The caller learns from false that a reference is still open. The old list stays, the title
    // is applied, and one line is logged for the missing target.
    EXPECT_FALSE(RecordMapping::update(*item, record));
    EXPECT_EQ(item->toOne("list"), list);
    EXPECT_EQ(item->value("title").toString(), QStringLiteral("T"));
    EXPECT_EQ(linesContaining("No relation object found"), 1);
}

TEST_F(RecordMappingTest, FullRecordClearsWhatItLacks)
{
    auto list = fresh->insertNewObject("PasteList");
    list->setValue("recordID", "L1");
    auto item = fresh->insertNewObject("PasteItem");
    item->setValue("title", "Old title");
    item->setValue("copyCount", 4);
    item->setToOne("list", list);
    fresh->save();

    // The record has only a text, so title, copyCount and list are all missing from it.
    Record record("PasteItem", RecordID("P3", kZone));
    record.setValue("text", "t");
    // Fetched with a key list: nothing is cleared.
    EXPECT_TRUE(RecordMapping::update(*item, record, {.fullRecord = false}));
    EXPECT_EQ(item->value("title").toString(), QStringLiteral("Old title"));
    EXPECT_EQ(item->toOne("list"), list);

    // Without options the record counts as complete, so a missing field means the value was
    // removed: title and list are cleared. The list loses the item on its side as well.
    EXPECT_TRUE(RecordMapping::update(*item, record));
    EXPECT_FALSE(item->value("title").isValid());
    EXPECT_FALSE(item->toOne("list"));
    EXPECT_TRUE(list->toMany("items").isEmpty());
    EXPECT_EQ(item->value("copyCount").toLongLong(), 4);  // not optional: kept
    fresh->save();
}

TEST_F(RecordMappingTest, AssetsAreReadOnlyFromRegularFilesInTheAssetFolder)
{
    QTemporaryDir cloudAssets;
    QTemporaryDir outside;
    // False if the file can't be opened or fewer bytes than given are written, so a broken setup
    // stops the test before the cases run.
    const auto write = [](const QString& path, const QByteArray& bytes) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
    };
    ASSERT_TRUE(write(cloudAssets.path() + "/good", "fetched"));
    ASSERT_TRUE(write(cloudAssets.path() + "/big", QByteArray(64, 'b')));
    ASSERT_TRUE(write(outside.path() + "/secret", "secret"));
    ASSERT_TRUE(QFile::link(outside.path() + "/secret", cloudAssets.path() + "/link"));
    // The limit of 32 bytes lies between the two files: good has 7 bytes and is read, big has 64
    // and is refused.
    const RecordMapping::ApplyOptions options{.assetFolder = cloudAssets.path(), .maxAssetBytes = 32};

    struct Case {
        QString path;
        QByteArray expected;
    };
    // Refused are a file over the size limit, a link, a path elsewhere, a path that starts with
    // the asset folder but leaves it through "..", a missing file and an empty path.
    const QList<Case> cases = {
        {cloudAssets.path() + "/good", "fetched"},
        {cloudAssets.path() + "/big", "kept"},
        {cloudAssets.path() + "/link", "kept"},
        {outside.path() + "/secret", "kept"},
        {cloudAssets.path() + "/../" + QFileInfo(outside.path()).fileName() + "/secret", "kept"},
        {cloudAssets.path() + "/missing", "kept"},
        {QString(), "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        auto data = fresh->insertNewObject("PasteItemData");
        // The object starts with a value of its own, so a refused asset must leave it as it was,
        // neither cleared nor replaced.
        data->setValue("data", QByteArray("kept"));
        Record record("PasteItemData", RecordID("D", kZone));
        record.setValue("data", Asset{c.path});
        RecordMapping::update(*data, record, options);
        EXPECT_EQ(data->value("data").toByteArray(), c.expected);
    }
    EXPECT_TRUE(QFile::exists(cloudAssets.path() + "/good"));  // read, never moved
}

TEST_F(RecordMappingTest, ContainsReference)
{
    Record r("PasteList", RecordID("L", kZone));
    r.setValue("name", "n");
    // A plain text field doesn't count; adding one field that holds a Reference turns the answer
    // to true.
    EXPECT_FALSE(RecordMapping::containsReference(r));
    r.setValue("x", Reference{RecordID("Y", kZone), Reference::Action::None});
    EXPECT_TRUE(RecordMapping::containsReference(r));
}

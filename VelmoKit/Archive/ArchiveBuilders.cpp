/*
 * Copies stored applications, exclude rules, lists and paste items into plain structs, and builds
 * new paste items in a context from such structs. Where an attribute is required and null, the
 * builder returns nothing; other null attributes stay absent or become a default. A struct holds
 * no object links: an item names its app by bundle id and its list by name, and the shorter create
 * looks both up before passing them to the longer one.
 */
#include "VelmoKit/Archive/ArchiveBuilders.h"

#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Model/PasteListModel.h"
#include "VelmoKit/Store/ContentBlob.h"
#include "VelmoKit/Store/StoreModel.h"

using namespace platform;

namespace {

// Keeps null apart from empty: a null attribute gives nullopt, while a stored empty string comes
// back as a value. The required checks below therefore reject null but let an empty string
// through.
std::optional<QString> stringValue(const ManagedObject& o, const QString& key)
{
    const QVariant v = o.value(key);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    return v.toString();
}

std::optional<QByteArray> bytes(const ManagedObject& o, const QString& key)
{
    const QVariant v = o.value(key);
    if (!v.isValid() || v.isNull())
        return std::nullopt;
    return v.toByteArray();
}

// The reverse of stringValue: an absent value is written as an invalid QVariant, not as an empty
// string, so it reads back as absent.
void setOptional(ManagedObject& o, const QString& key, const std::optional<QString>& value)
{
    o.setValue(key, value ? QVariant(*value) : QVariant());
}

void setOptional(ManagedObject& o, const QString& key, const std::optional<QByteArray>& value)
{
    o.setValue(key, value ? QVariant(*value) : QVariant());
}

} // namespace

namespace application {

std::optional<ApplicationStruct> createApplicationStruct(const ManagedObject& app)
{
    const auto bundleID = stringValue(app, QStringLiteral("bundleID"));
    if (!bundleID)
        return std::nullopt;
    ApplicationStruct s;
    s.bundleID = *bundleID;
    s.icon = bytes(app, QStringLiteral("icon")).value_or(QByteArray());
    s.name = stringValue(app, QStringLiteral("name")).value_or(QString(""));
    s.path = stringValue(app, QStringLiteral("path")).value_or(QString(""));
    return s;
}

} // namespace application

namespace excluderule {

// A rule is identified by its app's bundle id, so a rule without an app, or whose app has no id,
// gives nothing. A null `enabled` reads as false.
std::optional<ExcludeRuleStruct> createExcludeRuleStruct(const ManagedObject& rule)
{
    const ObjectPtr app = rule.toOne(QStringLiteral("app"));
    if (!app)
        return std::nullopt;
    const auto bundleID = stringValue(*app, QStringLiteral("bundleID"));
    if (!bundleID)
        return std::nullopt;
    return ExcludeRuleStruct{*bundleID, rule.value(QStringLiteral("enabled")).toBool()};
}

} // namespace excluderule

namespace pastelist {

PasteListStruct createPasteListStruct(const ManagedObject& list)
{
    PasteListStruct s;
    // A null number reads as 0. Stored values must fit into 16 bits, since the cast drops the
    // rest: 40000 would come out as -25536.
    s.listStyle = qint16(list.value(QStringLiteral("listStyle")).toLongLong());
    s.listType = qint16(list.value(QStringLiteral("listType")).toLongLong());
    s.sortWeight = qint16(list.value(QStringLiteral("sortWeight")).toLongLong());
    s.name = stringValue(list, QStringLiteral("name")).value_or(QString(""));
    s.filterRuleData = bytes(list, QStringLiteral("filterRuleData"));
    s.sortType = qint16(list.value(QStringLiteral("sortType")).toLongLong());
    return s;
}

} // namespace pastelist

namespace pasteitem {

// The three required attributes are checked before anything else is read, so an incomplete item
// costs no copying of its data.
std::optional<PasteItemStruct> createPasteItemStruct(const ManagedObject& item)
{
    const auto baseUniformType = stringValue(item, QStringLiteral("baseUniformType"));
    if (!baseUniformType)
        return std::nullopt;
    const auto checksum = stringValue(item, QStringLiteral("checksum"));
    if (!checksum)
        return std::nullopt;
    const QVariant timestamp = item.value(QStringLiteral("timestamp"));
    if (!timestamp.isValid() || timestamp.isNull())
        return std::nullopt;

    PasteItemStruct s;
    if (const ObjectPtr data = item.toOne(QStringLiteral("itemData")))
        s.pasteItemDataStructArray = pasteitemdata::getPasteItemDataArray(*data);
    if (const ObjectPtr app = item.toOne(QStringLiteral("app")))
        s.appBundleID = stringValue(*app, QStringLiteral("bundleID"));
    // Keeps the low 32 bits, so a stored 4281558681 becomes -13408615.
    s.colorHex = qint32(item.value(QStringLiteral("colorHex")).toLongLong());
    s.copyCount = item.value(QStringLiteral("copyCount")).toLongLong();
    s.removedFromAll = item.value(QStringLiteral("removedFromAll")).toBool();
    s.fileUrlData = bytes(item, QStringLiteral("fileUrlData"));
    s.rtfData = bytes(item, QStringLiteral("rtfData"));
    s.thumbnailImage = bytes(item, QStringLiteral("thumbnailImage"));
    s.urlData = bytes(item, QStringLiteral("urlData"));
    s.secondaryUniformType = stringValue(item, QStringLiteral("secondaryUniformType"));
    s.text = stringValue(item, QStringLiteral("text"));
    s.title = stringValue(item, QStringLiteral("title"));
    if (const ObjectPtr list = item.toOne(QStringLiteral("list")))
        s.listName = stringValue(*list, QStringLiteral("name"));
    s.sortOrder = item.value(QStringLiteral("sortOrder")).toLongLong();
    s.timestamp = timestamp.toDateTime();
    s.baseUniformType = *baseUniformType;
    s.checksum = *checksum;
    return s;
}

// An absent bundle id or list name skips the lookup and leaves that link null; the item is created
// all the same.
ObjectPtr create(const PasteItemStruct& s, ManagedObjectContext& context)
{
    ObjectPtr app;
    if (s.appBundleID)
        app = application::findApplication(*s.appBundleID, context);
    ObjectPtr list;
    if (s.listName)
        list = pastelist::fetchListByName(*s.listName, context);
    return create(s, context, app, list);
}

// Takes objects already looked up, so a caller creating many items can reuse them. The new objects
// are inserted into the context, and this function itself does not save it.
ObjectPtr create(const PasteItemStruct& s, ManagedObjectContext& context, const ObjectPtr& app, const ObjectPtr& list)
{
    ObjectPtr item = context.insertNewObject(PasteItem::entityName);
    item->setToOne(QStringLiteral("app"), app);
    // Taken from the linked object and not from the struct, so the copy agrees with the link: if
    // no app was found it stays null, even when the struct names one.
    item->setValue(QStringLiteral("appBundleID"), app ? app->value(QStringLiteral("bundleID")) : QVariant());
    item->setValue(QStringLiteral("baseUniformType"), s.baseUniformType);
    item->setValue(QStringLiteral("checksum"), s.checksum);
    item->setValue(QStringLiteral("colorHex"), s.colorHex);
    item->setValue(QStringLiteral("copyCount"), s.copyCount);
    setOptional(*item, QStringLiteral("fileUrlData"), s.fileUrlData);
    setOptional(*item, QStringLiteral("rtfData"), s.rtfData);
    setOptional(*item, QStringLiteral("secondaryUniformType"), s.secondaryUniformType);
    setOptional(*item, QStringLiteral("text"), s.text);
    setOptional(*item, QStringLiteral("thumbnailImage"), s.thumbnailImage);
    item->setValue(QStringLiteral("timestamp"), s.timestamp);
    setOptional(*item, QStringLiteral("title"), s.title);
    setOptional(*item, QStringLiteral("urlData"), s.urlData);
    // A struct without a sort order is stored as 0, so the attribute is not left null.
    item->setValue(QStringLiteral("sortOrder"), s.sortOrder.value_or(0));
    if (list)
        item->setToOne(QStringLiteral("list"), list);
    // Created even when the struct holds no pasteboard data, so an item made here has its data
    // object.
    ObjectPtr data = context.insertNewObject(PasteItemData::entityName);
    pasteitemdata::savePasteboardData(*data, s.pasteItemDataStructArray);
    item->setToOne(QStringLiteral("itemData"), data);
    return item;
}

} // namespace pasteitem

#include "VelmoKit/Store/StoreModel.h"

#include "Platform/Core/Localization.h"
#include "Platform/Core/Text.h"
#include "Platform/ObjectStore/ManagedObject.h"

using namespace platform;

namespace {

std::vector<AttributeDescription> bookkeeping()
{
    return {
        {.name = "dirtyKeys"},
        {.name = "recordData", .type = AttributeType::Data, .preservesValueInHistoryOnDeletion = true},
        {.name = "recordID", .preservesValueInHistoryOnDeletion = true, .isIndexed = true},
        {.name = "synced", .type = AttributeType::Bool, .isOptional = false, .defaultValue = false},
        {.name = "updateDate", .type = AttributeType::Date, .isIndexed = true},
    };
}

std::vector<AttributeDescription> with(std::vector<AttributeDescription> a)
{
    for (auto& b : bookkeeping())
        a.push_back(std::move(b));
    return a;
}

// Items and their content are never looked up or sorted by their update
// date: new stores do without that index (an existing store keeps it; it
// costs only writes).
std::vector<AttributeDescription> withUnindexedUpdateDate(std::vector<AttributeDescription> a)
{
    a = with(std::move(a));
    for (auto& attribute : a) {
        if (attribute.name == QLatin1String("updateDate"))
            attribute.isIndexed = false;
    }
    return a;
}

AttributeDescription integer(const char* name, AttributeType type, qint64 value = 0)
{
    return {.name = name, .type = type, .isOptional = false, .defaultValue = value};
}

AttributeDescription flag(const char* name)
{
    return {.name = name, .type = AttributeType::Bool, .isOptional = false, .defaultValue = false};
}

AttributeDescription data(const char* name, bool external = false)
{
    return {.name = name, .type = AttributeType::Data, .allowsExternalBinaryDataStorage = external};
}

} // namespace

std::shared_ptr<const ManagedObjectModel> velmoModel()
{
    static const auto model = [] {
        std::vector<EntityDescription> e;
        e.emplace_back(QStringLiteral("Action"),
                       std::vector<AttributeDescription>{{.name = "identifier"}, {.name = "inputType"}, {.name = "name"}});
        e.emplace_back(QStringLiteral("Application"),
                       with({{.name = "bundleID", .isIndexed = true}, integer("copyCount", AttributeType::Int64),
                             data("icon", true), {.name = "name"}, {.name = "path"}}),
                       std::vector<RelationshipDescription>{
                           {.name = "excludeRule", .destinationEntityName = "ExcludeRule", .inverseName = "app"},
                           {.name = "items", .destinationEntityName = "PasteItem", .inverseName = "app", .isToMany = true},
                       });
        e.emplace_back(QStringLiteral("ExcludeRule"), with({flag("enabled")}),
                       std::vector<RelationshipDescription>{
                           {.name = "app", .destinationEntityName = "Application", .inverseName = "excludeRule"},
                       });
        e.emplace_back(
            QStringLiteral("PasteItem"),
            withUnindexedUpdateDate({
                {.name = "appBundleID"},
                {.name = "baseUniformType"},
                {.name = "checksum", .isIndexed = true},
                integer("colorHex", AttributeType::Int32),
                integer("copyCount", AttributeType::Int64, 1),
                data("fileUrlData"),
                flag("removedFromAll"),
                data("rtfData"),
                {.name = "secondaryUniformType"},
                integer("sortOrder", AttributeType::Int64),
                {.name = "text", .foldedForSearch = true, .sortedByCollation = true},
                data("thumbnailImage", true),
                {.name = "timestamp", .type = AttributeType::Date, .isIndexed = true},
                {.name = "title", .foldedForSearch = true},
                data("urlData"),
                integer("textFormatPolicy", AttributeType::Int16),
            }),
            std::vector<RelationshipDescription>{
                {.name = "app", .destinationEntityName = "Application", .inverseName = "items"},
                // Deleting an item never leaves its raw content behind.
                {.name = "itemData", .destinationEntityName = "PasteItemData", .inverseName = "pasteItem",
                 .deleteRule = DeleteRule::Cascade},
                {.name = "list", .destinationEntityName = "PasteList", .inverseName = "items"},
            },
            std::vector<ComputedKey>{
                {.name = "textLength",
                 .value = [](const ManagedObject& o) { return QVariant(PasteItem::textLength(o)); },
                 .lengthOf = QStringLiteral("text")},
                {.name = "listName",
                 .value = [](const ManagedObject& o) { return QVariant(PasteItem::listName(o)); },
                 .keyPath = QStringLiteral("list.name")},
            });
        // A list's items, newest first, without sorting the whole list.
        e.back().addCompoundIndex({QStringLiteral("list"), QStringLiteral("timestamp")});
        e.emplace_back(QStringLiteral("PasteItemData"), withUnindexedUpdateDate({flag("compressed"), data("data", true)}),
                       std::vector<RelationshipDescription>{
                           {.name = "pasteItem", .destinationEntityName = "PasteItem", .inverseName = "itemData"},
                       });
        e.emplace_back(QStringLiteral("PasteList"),
                       with({data("filterRuleData"), integer("listStyle", AttributeType::Int16),
                             integer("listType", AttributeType::Int16), {.name = "name"},
                             integer("sortType", AttributeType::Int16), integer("sortWeight", AttributeType::Int16)}),
                       std::vector<RelationshipDescription>{
                           {.name = "items", .destinationEntityName = "PasteItem", .inverseName = "list", .isToMany = true},
                       },
                       std::vector<ComputedKey>{
                           {.name = "excludedFromSync",
                            .value = [](const ManagedObject& o) { return QVariant(pasteListExcludedFromSync(o)); }},
                       });
        e.emplace_back(QStringLiteral("PasteStats"),
                       with({flag("defaultExcludeRulesCreated"), flag("defaultListCreated"),
                             {.name = "firstLaunchDate", .type = AttributeType::Date},
                             integer("totalCopyCount", AttributeType::Int64), integer("totalItemCount", AttributeType::Int64),
                             integer("totalPasteCount", AttributeType::Int64)}));
        return ManagedObjectModel::create(QStringLiteral("Velmo"), std::move(e));
    }();
    return model;
}

qint64 PasteItem::textLength(const ManagedObject& item)
{
    const QVariant text = item.value(QStringLiteral("text"));
    return text.isValid() ? text::graphemeCount(text.toString()) : 0;
}

namespace {
// The longest prefix of `utf8` of at most `limit` bytes that ends before a character.
QByteArrayView utf8Prefix(QByteArrayView utf8, qsizetype limit)
{
    if (utf8.size() <= limit)
        return utf8;
    qsizetype cut = limit;
    while (cut > 0 && (quint8(utf8[cut]) & 0xC0) == 0x80)
        --cut;
    return utf8.first(cut);
}
} // namespace

std::optional<QString> PasteItem::storedText(const QByteArray& utf8)
{
    if (utf8.size() <= maxStoredTextUTF8Bytes)
        return text::decodeUtf8(utf8);
    if (!QByteArrayView(utf8).isValidUtf8())
        return std::nullopt;
    return text::decodeUtf8(utf8Prefix(utf8, maxStoredTextUTF8Bytes).toByteArray());
}

QString PasteItem::storedText(const QString& text)
{
    // Three UTF-8 bytes at most per UTF-16 unit.
    if (text.size() <= maxStoredTextUTF8Bytes / 3)
        return text;
    const QByteArray utf8 = text.toUtf8();
    if (utf8.size() <= maxStoredTextUTF8Bytes)
        return text;
    return QString::fromUtf8(utf8Prefix(utf8, maxStoredTextUTF8Bytes));
}

bool PasteItem::mayBeCut(const QString& storedText)
{
    if (storedText.size() * 3 < maxStoredTextUTF8Bytes - 3 || storedText.size() > maxStoredTextUTF8Bytes)
        return false;
    const qsizetype bytes = storedText.toUtf8().size();
    return bytes > maxStoredTextUTF8Bytes - 4 && bytes <= maxStoredTextUTF8Bytes;
}

QString PasteItem::listName(const ManagedObject& item)
{
    const ObjectPtr list = item.toOne(QStringLiteral("list"));
    if (!list)
        return QString("");
    const QVariant name = list->value(QStringLiteral("name"));
    return name.isValid() ? name.toString() : QString("");
}

bool pasteListExcludedFromSync(const ManagedObject& list)
{
    return list.value(QStringLiteral("listType")).toLongLong() == qint64(PasteListType::defaultAll);
}

std::optional<PasteListType> pasteListTypeFromRawValue(qint64 raw)
{
    if (raw >= -1 && raw <= 1)
        return PasteListType(raw);
    return std::nullopt;
}

std::optional<PasteListSortType> pasteListSortTypeFromRawValue(qint64 raw)
{
    if (raw == 0 || raw == 1)
        return PasteListSortType(raw);
    return std::nullopt;
}

std::optional<PasteListStyle> pasteListStyleFromRawValue(qint64 raw)
{
    if (raw >= 0 && raw <= 2)
        return PasteListStyle(raw);
    return std::nullopt;
}

QString description(PasteListStyle style)
{
    switch (style) {
    case PasteListStyle::plainList: return localized(QStringLiteral("paste-item.plain-list"), QStringLiteral("Plain List"));
    case PasteListStyle::richList: return localized(QStringLiteral("paste-item.rich-list"), QStringLiteral("Rich List"));
    case PasteListStyle::grid: return localized(QStringLiteral("paste-item.grid-view"), QStringLiteral("Grid View"));
    }
    return {};
}

QString getIconName(PasteListStyle style)
{
    switch (style) {
    case PasteListStyle::plainList: return QStringLiteral("list.dash");
    case PasteListStyle::richList: return QStringLiteral("text.badge.star");
    case PasteListStyle::grid: return QStringLiteral("square.grid.2x2");
    }
    return {};
}

#pragma once

#include "VelmoKit/ContentRules/ContentExcludeRule.h"
#include "VelmoKit/Store/PasteItemDataStruct.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The plain value records of the library archive. Each is encoded member by
// member in declaration order; an optional member is written only when it
// has a value, and on reading a missing key and null both mean absent.

// One list.
struct PasteListStruct {
    qint16 listStyle = 0;
    qint16 listType = 0;
    QString name;
    qint16 sortWeight = 0;
    std::optional<QByteArray> filterRuleData;
    std::optional<qint16> sortType;
};

// One source application, identified by its bundle identifier.
struct ApplicationStruct {
    QString bundleID;
    QByteArray icon;
    QString name;
    QString path;
};

// One history item, identified by its checksum.
struct PasteItemStruct {
    std::optional<QString> appBundleID;
    QString baseUniformType;
    QString checksum;
    qint32 colorHex = 0;
    qint64 copyCount = 0;
    std::optional<QByteArray> fileUrlData;
    std::optional<QByteArray> rtfData;
    std::optional<QString> secondaryUniformType;
    std::optional<QString> text;
    std::optional<QByteArray> thumbnailImage;
    QDateTime timestamp;
    std::optional<QString> title;
    std::optional<QByteArray> urlData;
    bool removedFromAll = false;
    std::optional<QString> listName;
    std::optional<qint64> sortOrder;
    QList<PasteItemDataStruct> pasteItemDataStructArray;
};

// One application-exclusion rule, identified by its application.
struct ExcludeRuleStruct {
    QString appBundleID;
    bool enabled = false;
};

// The root of the file. contentExcludeRules is absent from a one-list archive.
struct VelmoStruct {
    QList<PasteListStruct> lists;
    QList<ApplicationStruct> applications;
    QList<PasteItemStruct> items;
    QList<ExcludeRuleStruct> excludeRuleStruct;
    std::optional<QList<ContentExcludeRuleStruct>> contentExcludeRules;
};

// JSON coding of the records. Encoding keeps the declared key order.
// Decoding is strict: a missing or null required member, a wrong JSON type,
// an integer that does not fit its member, Base64 that is not standard
// padded Base64, an unknown rule kind or a malformed UUID throws
// platform::Error (Cocoa coder domain) whose "NSCodingPath" names the member.
// Unknown keys are ignored.
namespace archivecoding {

using Json = nlohmann::ordered_json;
using ReadJson = nlohmann::json;

Json encode(const PasteListStruct& value);
Json encode(const ApplicationStruct& value);
Json encode(const PasteItemDataStruct& value);
Json encode(const PasteItemStruct& value);
Json encode(const ExcludeRuleStruct& value);
Json encode(const ContentExcludeRuleStruct& value);
Json encode(const VelmoStruct& value);

PasteListStruct decodePasteList(const ReadJson& object);
ApplicationStruct decodeApplication(const ReadJson& object);
PasteItemDataStruct decodePasteItemData(const ReadJson& object);
PasteItemStruct decodePasteItem(const ReadJson& object);
ExcludeRuleStruct decodeExcludeRule(const ReadJson& object);
ContentExcludeRuleStruct decodeContentExcludeRule(const ReadJson& object);
VelmoStruct decodeVelmo(const ReadJson& object);

// The archive file's bytes: pretty-printed UTF-8 JSON of the root.
QByteArray encodeArchive(const VelmoStruct& archive);
// Parses and decodes a whole archive; throws platform::Error whose
// description names the member and the record's position. Item dates more
// than a day after `now` are taken as `now`; dates before 1946 are refused.
VelmoStruct decodeArchive(const QByteArray& bytes);
VelmoStruct decodeArchive(const QByteArray& bytes, const QDateTime& now);

} // namespace archivecoding

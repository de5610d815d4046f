/*
 * Converts the archive records to ordered JSON and strictly back. Encoding builds a tree with one
 * encode per record and the put overloads, and encodeArchive writes it as text. Decoding finds a
 * member through required or optional and reads it through a typed helper such as string or
 * integer; an error gathers its coding path on the way out, as each level prepends its own step.
 * decodeArchive parses with a callback that decodes items one at a time, leaves the rest of the
 * root to decodeVelmo, and then either rewrites the error text for people or limits future dates.
 */
#include "VelmoKit/Archive/ArchiveRecords.h"

#include "Platform/Core/Error.h"
#include "Platform/Core/Json.h"

#include <QHash>
#include <QRegularExpression>

#include <cmath>
#include <limits>

namespace archivecoding {

namespace pj = platform::json;
using platform::Error;

namespace {

const QString CodingPathKey = QStringLiteral("NSCodingPath");

// Prepends one step of the coding path to an error thrown while decoding.
Error atPath(Error e, const QString& step)
{
    // The path grows from the inside out: with "data" already stored, the step
    // "pasteItemDataStructArray[0]" gives "pasteItemDataStructArray[0].data". An inner path that
    // starts with a bracket is joined without a dot.
    const QString inner = e.userInfoValue(CodingPathKey).toString();
    e.setUserInfoValue(CodingPathKey, inner.isEmpty() ? step
                                                      : inner.startsWith(QLatin1Char('[')) ? step + inner
                                                                                           : step + QLatin1Char('.') + inner);
    return e;
}

// Runs fn and adds step to the path of an Error that leaves it. Nested calls therefore build the
// full path, while exceptions of other types pass through unchanged.
template<class F>
auto withPath(const QString& step, F&& fn) -> decltype(fn())
{
    try {
        return fn();
    } catch (const Error& e) {
        throw atPath(e, step);
    }
}

Error pathError(Error e, const char* key) { return atPath(std::move(e), QString::fromUtf8(key)); }

// The result refers into o, so o must outlive it. A value that is not an object throws without a
// path of its own, because the fault lies with the container; the enclosing withPath then names
// it.
const ReadJson& required(const ReadJson& o, const char* key)
{
    if (!o.is_object())
        throw pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("keyed container"));
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        throw pathError(pj::missingValueError(QString::fromUtf8(key)), key);
    return *it;
}

// Null means only that the key is missing or holds JSON null. The caller still checks the type, so
// a present value of the wrong type is an error and not an absence.
const ReadJson* optional(const ReadJson& o, const char* key)
{
    if (!o.is_object())
        throw pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("keyed container"));
    const auto it = o.find(key);
    if (it == o.end() || it->is_null())
        return nullptr;
    return &*it;
}

QString string(const ReadJson& j, const char* key)
{
    if (!j.is_string())
        throw pathError(pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("String")), key);
    return pj::qstring(j.get<std::string>());
}

bool boolean(const ReadJson& j, const char* key)
{
    if (!j.is_boolean())
        throw pathError(pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("Bool")), key);
    return j.get<bool>();
}

// Reads at 64 bits first and narrows only after the range check, so nothing is cut off silently:
// 40000 for an Int16 member is refused, not turned into -25536. Whatever error asInt throws is
// reported as a type mismatch.
template<class T>
T integer(const ReadJson& j, const char* key, const char* typeName)
{
    qint64 v = 0;
    try {
        v = pj::asInt(j, key);
    } catch (const Error&) {
        throw pathError(pj::typeMismatchError(QString::fromUtf8(key), QString::fromUtf8(typeName)), key);
    }
    if (v < qint64(std::numeric_limits<T>::min()) || v > qint64(std::numeric_limits<T>::max())) {
        Error e = pj::corruptError(QStringLiteral("Number %1 does not fit in %2.").arg(v).arg(QString::fromUtf8(typeName)));
        throw pathError(e, key);
    }
    return T(v);
}

// Standard Base64 with padding and no line breaks.
QByteArray bytes(const ReadJson& j, const char* key)
{
    if (j.is_string()) {
        const std::string& s = j.get_ref<const std::string&>();
        // Qt's decoder also takes input without its padding, so the length is checked here: "QQ=="
        // passes and "QQ" does not. Empty text has length 0, passes, and gives empty bytes, which
        // is how an empty icon is read back.
        if (s.size() % 4 == 0) {
            auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromRawData(s.data(), qsizetype(s.size())),
                                                          QByteArray::AbortOnBase64DecodingErrors);
            if (decoded)
                return *decoded;
        }
        throw pathError(pj::corruptError(QStringLiteral("Encountered Data is not valid Base64.")), key);
    }
    throw pathError(pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("Data")), key);
}

// Seconds since 2001-01-01 UTC; values that no date can hold are refused.
QDateTime date(const ReadJson& j, const char* key)
{
    if (!j.is_number())
        throw pathError(pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("Date")), key);
    const double s = j.get<double>();
    // This bound, about three million years either way, comes before the conversion to a date.
    // Dates far in the future still pass here; decodeArchive deals with them for items.
    if (!std::isfinite(s) || std::fabs(s) > 1.0e14)
        throw pathError(pj::corruptError(QStringLiteral("Date value out of range.")), key);
    // Nothing was copied before there were computers.
    static const double earliest = -QDateTime(QDate(1946, 1, 1), QTime(0, 0), Qt::UTC).secsTo(
        QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
    // The limit works out at -1735689600, which is 20089 days of 86400 seconds before the
    // reference date. A value exactly on it is accepted.
    if (s < earliest)
        throw pathError(pj::corruptError(QStringLiteral("The date is before 1946.")), key);
    return platform::text::dateFromSecondsSinceReferenceDate(s);
}

const ReadJson& array(const ReadJson& j, const char* key)
{
    if (!j.is_array())
        throw pathError(pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("Array")), key);
    return j;
}

// Decodes the elements in order, and the first bad one ends the whole array, so a partial list is
// never returned. The index in the path counts from zero.
template<class T, class F>
QList<T> decodeArray(const ReadJson& j, const char* key, F decodeElement)
{
    const ReadJson& a = array(j, key);
    QList<T> out;
    out.reserve(qsizetype(a.size()));
    qsizetype index = 0;
    for (const auto& element : a) {
        out.append(withPath(QStringLiteral("%1[%2]").arg(QString::fromUtf8(key)).arg(index), [&] {
            if (!element.is_object())
                throw pj::typeMismatchError(QString::fromUtf8(key), QStringLiteral("keyed container"));
            return decodeElement(element);
        }));
        ++index;
    }
    return out;
}

// Absent gives nullopt, but a present value that is not a string still throws.
std::optional<QString> optionalString(const ReadJson& o, const char* key)
{
    if (const auto* m = optional(o, key))
        return string(*m, key);
    return std::nullopt;
}

std::optional<QByteArray> optionalBytes(const ReadJson& o, const char* key)
{
    if (const auto* m = optional(o, key))
        return bytes(*m, key);
    return std::nullopt;
}

// Only an empty optional leaves its key out. An empty string is written as "" and so reads back as
// a present, empty value.
void put(Json& o, const char* key, const QString& s) { o[key] = pj::utf8(s); }
void put(Json& o, const char* key, const QByteArray& b) { o[key] = pj::base64(b); }
void put(Json& o, const char* key, const std::optional<QString>& s)
{
    if (s)
        put(o, key, *s);
}
void put(Json& o, const char* key, const std::optional<QByteArray>& b)
{
    if (b)
        put(o, key, *b);
}

} // namespace

// ---- encoding ---------------------------------------------------------------

Json encode(const PasteListStruct& v)
{
    // Json is the ordered variant, so the order of these statements is the key order in the file;
    // moving a line changes the output.
    Json o = Json::object();
    o["listStyle"] = v.listStyle;
    o["listType"] = v.listType;
    put(o, "name", v.name);
    o["sortWeight"] = v.sortWeight;
    put(o, "filterRuleData", v.filterRuleData);
    if (v.sortType)
        o["sortType"] = *v.sortType;
    return o;
}

Json encode(const ApplicationStruct& v)
{
    Json o = Json::object();
    put(o, "bundleID", v.bundleID);
    put(o, "icon", v.icon);
    put(o, "name", v.name);
    put(o, "path", v.path);
    return o;
}

Json encode(const PasteItemDataStruct& v)
{
    Json o = Json::object();
    put(o, "type", v.type);
    put(o, "data", v.data);
    return o;
}

Json encode(const PasteItemStruct& v)
{
    Json o = Json::object();
    put(o, "appBundleID", v.appBundleID);
    put(o, "baseUniformType", v.baseUniformType);
    put(o, "checksum", v.checksum);
    o["colorHex"] = v.colorHex;
    o["copyCount"] = v.copyCount;
    put(o, "fileUrlData", v.fileUrlData);
    put(o, "rtfData", v.rtfData);
    put(o, "secondaryUniformType", v.secondaryUniformType);
    put(o, "text", v.text);
    put(o, "thumbnailImage", v.thumbnailImage);
    // The style must stay the one that date() expects when reading, seconds counted from the
    // reference date.
    o["timestamp"] = pj::date<Json>(v.timestamp, pj::DateStyle::SecondsSinceReferenceDate);
    put(o, "title", v.title);
    put(o, "urlData", v.urlData);
    o["removedFromAll"] = v.removedFromAll;
    put(o, "listName", v.listName);
    // Zero is a real sort order and is written; only an unset one is left out.
    if (v.sortOrder)
        o["sortOrder"] = *v.sortOrder;
    Json data = Json::array();
    for (const auto& d : v.pasteItemDataStructArray)
        data.push_back(encode(d));
    o["pasteItemDataStructArray"] = std::move(data);
    return o;
}

Json encode(const ExcludeRuleStruct& v)
{
    Json o = Json::object();
    put(o, "appBundleID", v.appBundleID);
    o["enabled"] = v.enabled;
    return o;
}

Json encode(const ContentExcludeRuleStruct& v)
{
    Json o = Json::object();
    if (v.id)
        o["id"] = pj::uuid(*v.id);
    put(o, "kind", v.kind);
    put(o, "pattern", v.pattern);
    put(o, "name", v.name);
    o["enabled"] = v.enabled;
    o["isCaseSensitive"] = v.isCaseSensitive;
    put(o, "presetID", v.presetID);
    return o;
}

namespace {
// Starting from Json::array() makes an empty list come out as [] and not null, which required
// would refuse as missing on reading.
template<class T>
Json encodeList(const QList<T>& values)
{
    Json a = Json::array();
    for (const auto& v : values)
        a.push_back(encode(v));
    return a;
}
} // namespace

// The member excludeRuleStruct is stored under the key "excludeRules". For contentExcludeRules, an
// unset optional writes no key while an empty list writes [], so a reader can tell the two apart.
Json encode(const VelmoStruct& v)
{
    Json o = Json::object();
    o["lists"] = encodeList(v.lists);
    o["applications"] = encodeList(v.applications);
    o["items"] = encodeList(v.items);
    o["excludeRules"] = encodeList(v.excludeRuleStruct);
    if (v.contentExcludeRules)
        o["contentExcludeRules"] = encodeList(*v.contentExcludeRules);
    return o;
}

QByteArray encodeArchive(const VelmoStruct& archive)
{
    return pj::write(encode(archive), pj::WriteOptions{.pretty = true});
}

// ---- decoding ---------------------------------------------------------------

PasteListStruct decodePasteList(const ReadJson& o)
{
    // Members are checked in this order, so when several are bad the error names the first of
    // them. The same holds for the other record decoders.
    PasteListStruct v;
    v.listStyle = integer<qint16>(required(o, "listStyle"), "listStyle", "Int16");
    v.listType = integer<qint16>(required(o, "listType"), "listType", "Int16");
    v.name = string(required(o, "name"), "name");
    v.sortWeight = integer<qint16>(required(o, "sortWeight"), "sortWeight", "Int16");
    v.filterRuleData = optionalBytes(o, "filterRuleData");
    if (const auto* m = optional(o, "sortType"))
        v.sortType = integer<qint16>(*m, "sortType", "Int16");
    return v;
}

ApplicationStruct decodeApplication(const ReadJson& o)
{
    ApplicationStruct v;
    v.bundleID = string(required(o, "bundleID"), "bundleID");
    v.icon = bytes(required(o, "icon"), "icon");
    v.name = string(required(o, "name"), "name");
    v.path = string(required(o, "path"), "path");
    return v;
}

PasteItemDataStruct decodePasteItemData(const ReadJson& o)
{
    PasteItemDataStruct v;
    v.type = string(required(o, "type"), "type");
    v.data = bytes(required(o, "data"), "data");
    return v;
}

// Called both by decodeVelmo for a complete tree and by the parser callback in decodeArchive for
// one item at a time, so it must depend on nothing outside the object it is given.
PasteItemStruct decodePasteItem(const ReadJson& o)
{
    PasteItemStruct v;
    v.appBundleID = optionalString(o, "appBundleID");
    v.baseUniformType = string(required(o, "baseUniformType"), "baseUniformType");
    v.checksum = string(required(o, "checksum"), "checksum");
    // The member is signed: 4294967295 does not fit and is refused, although it would fit in 32
    // unsigned bits.
    v.colorHex = integer<qint32>(required(o, "colorHex"), "colorHex", "Int32");
    v.copyCount = integer<qint64>(required(o, "copyCount"), "copyCount", "Int64");
    v.fileUrlData = optionalBytes(o, "fileUrlData");
    v.rtfData = optionalBytes(o, "rtfData");
    v.secondaryUniformType = optionalString(o, "secondaryUniformType");
    v.text = optionalString(o, "text");
    v.thumbnailImage = optionalBytes(o, "thumbnailImage");
    v.timestamp = date(required(o, "timestamp"), "timestamp");
    v.title = optionalString(o, "title");
    v.urlData = optionalBytes(o, "urlData");
    v.removedFromAll = boolean(required(o, "removedFromAll"), "removedFromAll");
    v.listName = optionalString(o, "listName");
    if (const auto* m = optional(o, "sortOrder"))
        v.sortOrder = integer<qint64>(*m, "sortOrder", "Int64");
    v.pasteItemDataStructArray = decodeArray<PasteItemDataStruct>(required(o, "pasteItemDataStructArray"),
                                                                   "pasteItemDataStructArray", decodePasteItemData);
    return v;
}

ExcludeRuleStruct decodeExcludeRule(const ReadJson& o)
{
    ExcludeRuleStruct v;
    v.appBundleID = string(required(o, "appBundleID"), "appBundleID");
    v.enabled = boolean(required(o, "enabled"), "enabled");
    return v;
}

ContentExcludeRuleStruct decodeContentExcludeRule(const ReadJson& o)
{
    ContentExcludeRuleStruct v;
    // An absent id is allowed and stays unset; a present one that is malformed is refused.
    if (const auto* m = optional(o, "id")) {
        const auto id = pj::toUuid(*m);
        if (!id)
            throw pathError(pj::corruptError(QStringLiteral("Attempted to decode UUID from invalid UUID string.")), "id");
        v.id = *id;
    }
    v.kind = string(required(o, "kind"), "kind");
    // The record keeps the kind as text, so this test is what stops an unknown kind from entering
    // the record.
    if (!ContentExcludeRuleKinds::fromRawValue(v.kind))
        throw pathError(pj::corruptError(
                            QStringLiteral("Cannot initialize ContentExcludeRuleKind from invalid String value %1").arg(v.kind)),
                        "kind");
    v.pattern = string(required(o, "pattern"), "pattern");
    v.name = optionalString(o, "name");
    v.enabled = boolean(required(o, "enabled"), "enabled");
    v.isCaseSensitive = boolean(required(o, "isCaseSensitive"), "isCaseSensitive");
    v.presetID = optionalString(o, "presetID");
    return v;
}

// The first four lists must be present, even if empty; only contentExcludeRules may be missing.
// When decodeArchive calls this, the "items" array has already been emptied by the parser
// callback, but its key is still required.
VelmoStruct decodeVelmo(const ReadJson& o)
{
    if (!o.is_object())
        throw pj::typeMismatchError(QStringLiteral("root"), QStringLiteral("keyed container"));
    VelmoStruct v;
    v.lists = decodeArray<PasteListStruct>(required(o, "lists"), "lists", decodePasteList);
    v.applications = decodeArray<ApplicationStruct>(required(o, "applications"), "applications", decodeApplication);
    v.items = decodeArray<PasteItemStruct>(required(o, "items"), "items", decodePasteItem);
    v.excludeRuleStruct = decodeArray<ExcludeRuleStruct>(required(o, "excludeRules"), "excludeRules", decodeExcludeRule);
    if (const auto* m = optional(o, "contentExcludeRules"))
        v.contentExcludeRules = decodeArray<ContentExcludeRuleStruct>(*m, "contentExcludeRules", decodeContentExcludeRule);
    return v;
}

namespace {

// "items[12].pasteItemDataStructArray[0].data" as a person reads it:
// "item 13, representation 1, field “data”".
QString placeInWords(const QString& codingPath)
{
    static const QHash<QString, QString> singular{
        {QStringLiteral("lists"), QStringLiteral("list")},
        {QStringLiteral("applications"), QStringLiteral("application")},
        {QStringLiteral("items"), QStringLiteral("item")},
        {QStringLiteral("excludeRules"), QStringLiteral("application exclusion rule")},
        {QStringLiteral("contentExcludeRules"), QStringLiteral("content rule")},
        {QStringLiteral("pasteItemDataStructArray"), QStringLiteral("representation")},
    };
    static const QRegularExpression element(QStringLiteral("^(\\w+)\\[(\\d+)\\]$"));
    QStringList words;
    for (const QString& step : codingPath.split(QLatin1Char('.'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = element.match(step);
        // A list name with no entry in the table is shown as it stands. One is added because the
        // path counts from zero and people count from one.
        if (m.hasMatch())
            words << QStringLiteral("%1 %2").arg(singular.value(m.captured(1), m.captured(1))).arg(m.captured(2).toLongLong() + 1);
        else
            words << QStringLiteral("field \u201c%1\u201d").arg(step);
    }
    return words.join(QStringLiteral(", "));
}

} // namespace

VelmoStruct decodeArchive(const QByteArray& bytes)
{
    return decodeArchive(bytes, QDateTime::currentDateTimeUtc());
}

VelmoStruct decodeArchive(const QByteArray& bytes, const QDateTime& now)
{
    VelmoStruct archive;
    try {
        // Each item is decoded when the parser has read it and then dropped
        // from the tree, so that memory never holds the whole tree of items.
        using Event = ReadJson::parse_event_t;
        QList<PasteItemStruct> items;
        QString rootKey;
        bool inItems = false;
        // Depth counts the containers around a value. Root keys and the start and end of root
        // arrays come at depth 1, the elements of "items" at depth 2, and anything inside an item
        // deeper still.
        const ReadJson::parser_callback_t streamItems = [&](int depth, Event event, ReadJson& parsed) {
            if (depth == 1) {
                if (event == Event::key && parsed.is_string())
                    rootKey = QString::fromStdString(parsed.get<std::string>());
                else if (event == Event::array_start && rootKey == QLatin1String("items")) {
                    inItems = true;
                    items.clear();  // the last "items" counts, as in the tree
                } else if (event == Event::array_end)
                    inItems = false;
                return true;
            }
            // Acts only when an element is complete: object_end, array_end, or value for a plain
            // one such as 5 or null. Start events and the item's inner parts return true, so the
            // item is whole when it is decoded.
            if (!inItems || depth != 2 || (event != Event::object_end && event != Event::array_end && event != Event::value))
                return true;
            // Items are appended one by one, so the current size is the index of the one being
            // read. An Error thrown here leaves the parser at once, so a bad item is reported
            // before a syntax error further on.
            items.append(withPath(QStringLiteral("items[%1]").arg(items.size()), [&] {
                if (!parsed.is_object())
                    throw pj::typeMismatchError(QStringLiteral("items"), QStringLiteral("keyed container"));
                return decodePasteItem(parsed);
            }));
            // False tells the parser to drop the element from its parent array, which keeps the
            // tree small.
            return false;
        };
        ReadJson root;
        // Parser exceptions become an Error here so that the outer handler has one type to deal
        // with. An Error from the callback passes this catch untouched and keeps its coding path.
        try {
            root = ReadJson::parse(bytes.constBegin(), bytes.constEnd(), streamItems);
        } catch (const nlohmann::json::exception& e) {
            throw pj::corruptError(QString::fromUtf8(e.what()));
        }
        archive = decodeVelmo(root);
        // The tree's own list is empty because the callback removed its elements, so the items
        // collected there take its place.
        if (archive.items.isEmpty())
            archive.items = std::move(items);
    } catch (Error& e) {
        // The message names what is wrong and where, not only that something is.
        const QString place = placeInWords(e.userInfoValue(CodingPathKey).toString());
        // The reason comes from the underlying error when there is one, but the place is always
        // read from the outer error, which carries the path.
        const Error& cause = e.underlying() ? *e.underlying() : e;
        QString reason = cause.userInfoValue(Error::DebugDescriptionKey).toString();
        if (const qsizetype at = reason.indexOf(QLatin1String("parse error")); at >= 0)
            reason = reason.mid(at);
        QString text = QStringLiteral("The file is not a Velmo archive that can be imported");
        if (!place.isEmpty())
            text += QStringLiteral(": %1").arg(place);
        if (!reason.isEmpty())
            text += QStringLiteral(": %1").arg(reason);
        // The error is caught by non-const reference and thrown on with a bare throw, so the new
        // text is set on the very object the caller receives.
        e.setUserInfoValue(Error::LocalizedDescriptionKey, text);
        throw;
    }
    // A copy is never from the future: a clock set ahead (beyond a day) gives
    // the time of the import, so the item does not stay first for good.
    const QDateTime latest = now.addDays(1);
    // Runs after all items are decoded. An item 23 hours ahead of now keeps its date; one 25 hours
    // ahead gets now itself.
    for (PasteItemStruct& item : archive.items) {
        if (item.timestamp > latest)
            item.timestamp = now;
    }
    return archive;
}

} // namespace archivecoding

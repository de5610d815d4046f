/*
 * Builds a queue entry from a fetched record and carries entries to and from JSON bytes.
 * makePendingRelation asks primaryValue for the key and value that identify the record, narrows
 * the value to text or a 64-bit integer, and collects the reference fields. encodeList and
 * decodeList handle the whole queue by way of toJson and fromJson, which must agree on key names,
 * nesting and date style. Reading is strict: a missing or mistyped required member throws, so a
 * list is decoded in full or not at all. Nothing here keeps state between calls.
 */
#include "Cumulet/PendingRelation.h"

#include <cmath>

namespace pj = platform::json;
using namespace platform::cloud;

namespace {
// Used for writing and reading alike; another style would misread the dates already stored.
constexpr auto kDates = pj::DateStyle::SecondsSinceReferenceDate;

// A JSON null counts as missing, so callers get only present, non-null values. The returned
// reference points into o and is valid only while o lives.
const pj::Ordered& member(const pj::Ordered& o, const char* key)
{
    if (!o.is_object() || !o.contains(key) || o.at(key).is_null())
        throw pj::missingValueError(QString::fromLatin1(key));
    return o.at(key);
}

QString stringMember(const pj::Ordered& o, const char* key)
{
    const pj::Ordered& v = member(o, key);
    if (!v.is_string())
        throw pj::typeMismatchError(QString::fromLatin1(key), QStringLiteral("String"));
    return pj::qstring(v.get<std::string>());
}

QDateTime dateMember(const pj::Ordered& o, const char* key)
{
    const auto date = pj::toDate(member(o, key), kDates);
    if (!date)
        throw pj::typeMismatchError(QString::fromLatin1(key), QStringLiteral("Date"));
    return *date;
}
} // namespace

QString PendingRelation::PrimaryValue::text() const
{
    // The text does not show the case: the string "5" and the integer 5 both give "5".
    if (const auto* s = std::get_if<QString>(&value))
        return *s;
    return QString::number(std::get<qint64>(value));
}

size_t qHash(const PendingRelation::PrimaryValue& value, size_t seed)
{
    // The constants 0 and 1 mix the case into the hash, in line with operator==, under which "5"
    // and 5 differ.
    return value.isString() ? qHashMulti(seed, 0, std::get<QString>(value.value))
                            : qHashMulti(seed, 1, std::get<qint64>(value.value));
}

pj::Ordered PendingRelation::toJson() const
{
    pj::Ordered o = pj::Ordered::object();
    o["recordType"] = pj::utf8(recordType);
    o["primaryKey"] = pj::utf8(primaryKey);
    // The value sits two levels deep, under the case name and then "_0": the integer 5 becomes
    // {"int64": {"_0": 5}}.
    pj::Ordered payload = pj::Ordered::object();
    pj::Ordered primary = pj::Ordered::object();
    if (primaryValue.isString()) {
        payload["_0"] = pj::utf8(std::get<QString>(primaryValue.value));
        primary["string"] = payload;
    } else {
        payload["_0"] = std::get<qint64>(primaryValue.value);
        primary["int64"] = payload;
    }
    o["primaryValue"] = primary;
    // Created as an object so that an entry without relations still writes {}, since fromJson
    // refuses anything else here.
    pj::Ordered rel = pj::Ordered::object();
    for (auto it = relations.begin(); it != relations.end(); ++it)
        rel[pj::utf8(it.key())] = pj::utf8(it.value());
    o["relations"] = rel;
    if (recordUpdateDate)
        o["recordUpdateDate"] = pj::date<pj::Ordered>(*recordUpdateDate, kDates);
    o["createdAt"] = pj::date<pj::Ordered>(createdAt, kDates);
    o["strikes"] = strikes;
    return o;
}

PendingRelation PendingRelation::fromJson(const pj::Ordered& o)
{
    if (!o.is_object())
        throw pj::typeMismatchError(QString(), QStringLiteral("Dictionary"));
    PendingRelation r;
    r.recordType = stringMember(o, "recordType");
    r.primaryKey = stringMember(o, "primaryKey");

    const pj::Ordered& primary = member(o, "primaryValue");
    if (!primary.is_object())
        throw pj::typeMismatchError(QStringLiteral("primaryValue"), QStringLiteral("Dictionary"));
    const bool hasString = primary.contains("string");
    const bool hasInt = primary.contains("int64");
    // Equal flags mean that both case names are present or neither is. Exactly one must be there
    // to tell which type the value has.
    if (hasString == hasInt)
        throw platform::Error(platform::ErrorDomain::Cocoa, platform::CocoaError::CoderReadCorrupt,
                              QVariantMap{{platform::Error::LocalizedDescriptionKey,
                                           QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format.")},
                                          {platform::Error::DebugDescriptionKey,
                                           QStringLiteral("Invalid number of keys found, expected one.")}});
    // The flags only tell that the name exists; a null under it is caught by member, which throws.
    const pj::Ordered& payload = member(primary, hasString ? "string" : "int64");
    const pj::Ordered& value = member(payload, "_0");
    if (hasString) {
        if (!value.is_string())
            throw pj::typeMismatchError(QStringLiteral("_0"), QStringLiteral("String"));
        r.primaryValue = PrimaryValue::string(pj::qstring(value.get<std::string>()));
    } else {
        // A number written with a fraction, such as 5.0, fails this test and is refused, not
        // rounded.
        if (!value.is_number_integer())
            throw pj::typeMismatchError(QStringLiteral("_0"), QStringLiteral("Int64"));
        r.primaryValue = PrimaryValue::int64(value.get<qint64>());
    }

    const pj::Ordered& rel = member(o, "relations");
    if (!rel.is_object())
        throw pj::typeMismatchError(QStringLiteral("relations"), QStringLiteral("Dictionary"));
    for (auto it = rel.begin(); it != rel.end(); ++it) {
        if (!it.value().is_string())
            throw pj::typeMismatchError(pj::qstring(it.key()), QStringLiteral("String"));
        r.relations.insert(pj::qstring(it.key()), pj::qstring(it.value().get<std::string>()));
    }
    // The one optional member: absent or null leaves the date unset, while a value that is no date
    // still throws.
    if (o.contains("recordUpdateDate") && !o.at("recordUpdateDate").is_null())
        r.recordUpdateDate = dateMember(o, "recordUpdateDate");
    r.createdAt = dateMember(o, "createdAt");
    const pj::Ordered& strikes = member(o, "strikes");
    if (!strikes.is_number_integer())
        throw pj::typeMismatchError(QStringLiteral("strikes"), QStringLiteral("Int64"));
    r.strikes = strikes.get<qint64>();
    return r;
}

QByteArray PendingRelation::encodeList(const QList<PendingRelation>& list)
{
    // An explicit array lets an empty list come out as [], which decodeList accepts.
    pj::Ordered array = pj::Ordered::array();
    for (const auto& r : list)
        array.push_back(r.toJson());
    return pj::write(array);
}

QList<PendingRelation> PendingRelation::decodeList(const QByteArray& bytes)
{
    const pj::Ordered array = pj::parse<pj::Ordered>(bytes);
    if (!array.is_array())
        throw pj::typeMismatchError(QString(), QStringLiteral("Array"));
    QList<PendingRelation> list;
    for (const auto& entry : array)
        list.append(fromJson(entry));
    return list;
}

std::pair<QString, std::optional<FieldValue>> primaryValue(const Record& record,
                                                           const QMap<QString, QString>& primaryKeyMapping)
{
    // An unmapped type and a type mapped to "recordID" itself end up on the same path and use the
    // record name, so they have a value without any field lookup.
    const QString key = primaryKeyMapping.value(record.recordType(), QStringLiteral("recordID"));
    if (key == QLatin1String("recordID"))
        return {key, FieldValue(record.recordID().recordName)};
    if (!record.hasValue(key))
        return {key, std::nullopt};
    return {key, record.value(key)};
}

std::optional<PendingRelation> makePendingRelation(const Record& record, const QMap<QString, QString>& primaryKeyMapping)
{
    const auto [key, value] = primaryValue(record, primaryKeyMapping);
    if (!value)
        return std::nullopt;
    PendingRelation::PrimaryValue primary;
    switch (value->type()) {
    case FieldValue::Type::String:
        primary = PendingRelation::PrimaryValue::string(value->toString());
        break;
    case FieldValue::Type::Int:
        primary = PendingRelation::PrimaryValue::int64(value->toInt());
        break;
    case FieldValue::Type::Double: {
        const double d = value->toDouble();
        // The cast is defined only for values that fit, so the range is tested first. The lower
        // bound, -2^63, is itself a valid 64-bit integer; the upper one, 2^63, is one too many and
        // therefore excluded. 42.0 gives 42, while 42.5, infinity and NaN give no entry.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        primary = PendingRelation::PrimaryValue::int64(qint64(d));
        break;
    }
    default:
        return std::nullopt;
    }
    QMap<QString, QString> relations;
    for (const QString& field : record.allKeys()) {
        const FieldValue v = record.value(field);
        if (v.type() == FieldValue::Type::Reference)
            relations.insert(field, v.toReference().recordID.recordName);
    }
    // Without references there is nothing to wait for, so the record never enters the queue.
    if (relations.isEmpty())
        return std::nullopt;
    PendingRelation r;
    r.recordType = record.recordType();
    r.primaryKey = key;
    r.primaryValue = primary;
    r.relations = relations;
    // Only a real date is taken; otherwise the replay compares the local object against an entry
    // without a cloud date.
    const FieldValue update = record.value(QStringLiteral("updateDate"));
    if (update.type() == FieldValue::Type::Date)
        r.recordUpdateDate = update.toDate();
    // The replay measures an entry's age from this moment, not from any date of the record.
    r.createdAt = QDateTime::currentDateTimeUtc();
    return r;
}

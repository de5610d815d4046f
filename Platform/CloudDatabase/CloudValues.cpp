/*
 * Implements the cloud database's value types and their byte forms. A field value is a tagged
 * variant whose typed getters fall back to an empty or zero result when the type does not match; a
 * record keeps its field map beside a set of changed keys, so that a removal stays visible after
 * the value is gone. System fields, change tokens and field maps are written and read through the
 * same byte writer and reader. A decoder must read in exactly the order its encoder wrote, and it
 * refuses bytes that run short or have anything left over.
 */
#include "Platform/CloudDatabase/CloudValues.h"

#include "Platform/CloudDatabase/ByteCoding.h"

#include <QtEndian>

namespace platform::cloud {

// ---- FieldValue ----

FieldValue FieldValue::list(const FieldList& items)
{
    // The list is held through a pointer to const, so copies of the value share one list that
    // cannot change. Items must not be lists themselves, since readValue() refuses a list inside a
    // list.
    FieldValue v;
    v.m_v = std::make_shared<const FieldList>(items);
    return v;
}

QString FieldValue::toString() const
{
    if (auto p = std::get_if<QString>(&m_v))
        return *p;
    return {};
}

QByteArray FieldValue::toBytes() const
{
    if (auto p = std::get_if<QByteArray>(&m_v))
        return *p;
    return {};
}

// A double is cut toward zero, so 2.9 gives 2 and -2.9 gives -2. Text is not parsed: the string
// "5" gives 0.
qint64 FieldValue::toInt() const
{
    if (auto p = std::get_if<qint64>(&m_v))
        return *p;
    if (auto p = std::get_if<double>(&m_v))
        return qint64(*p);
    return 0;
}

// An integer is widened here, and beyond 2^53 it may come back rounded.
double FieldValue::toDouble() const
{
    if (auto p = std::get_if<double>(&m_v))
        return *p;
    if (auto p = std::get_if<qint64>(&m_v))
        return double(*p);
    return 0;
}

QDateTime FieldValue::toDate() const
{
    if (auto p = std::get_if<QDateTime>(&m_v))
        return *p;
    return {};
}

Reference FieldValue::toReference() const
{
    if (auto p = std::get_if<Reference>(&m_v))
        return *p;
    return {};
}

Asset FieldValue::toAsset() const
{
    if (auto p = std::get_if<Asset>(&m_v))
        return *p;
    return {};
}

FieldList FieldValue::toList() const
{
    // No null check is needed: list() is the one way to make this alternative, and it sets the
    // pointer.
    if (auto p = std::get_if<std::shared_ptr<const FieldList>>(&m_v))
        return **p;
    return {};
}

// Types must match first, so the integer 1 and the double 1.0 are unequal. Lists are then compared
// by content, because comparing the variants would compare the shared pointers and call two equal
// lists different.
bool FieldValue::operator==(const FieldValue& other) const
{
    if (type() != other.type())
        return false;
    if (type() == Type::List)
        return toList() == other.toList();
    return m_v == other.m_v;
}

// ---- Record ----

Record::Record(QString recordType, RecordID recordID) : m_type(std::move(recordType)), m_id(std::move(recordID)) {}

void Record::setValue(const QString& key, const FieldValue& value)
{
    if (value.isNull())
        m_fields.remove(key);
    else
        m_fields.insert(key, value);
    // Marked for a removal as well: after setting "a" to null the map has no "a", yet
    // changedKeys() still names it. Setting the value a field already has marks it too.
    m_changed.insert(key);
}

// The set has no defined order, so the keys are sorted to give the same result for the same
// changes.
QStringList Record::changedKeys() const
{
    QStringList keys(m_changed.begin(), m_changed.end());
    keys.sort();
    return keys;
}

bool Record::containsAsset() const
{
    for (const FieldValue& v : m_fields) {
        if (v.type() == FieldValue::Type::Asset)
            return true;
        if (v.type() == FieldValue::Type::List) {
            // One level is enough here, since lists do not nest.
            for (const FieldValue& item : v.toList()) {
                if (item.type() == FieldValue::Type::Asset)
                    return true;
            }
        }
    }
    return false;
}

// Leaves the fields and the changed keys as they are; a back end that wants a clean record must
// clear those separately.
void Record::setSystemFields(const QString& changeTag, const QDateTime& created, const QDateTime& modified)
{
    m_changeTag = changeTag;
    m_created = created;
    m_modified = modified;
}

// Changed keys count as well, so two records with the same fields differ when just one of them has
// unsaved edits.
bool Record::operator==(const Record& other) const
{
    return m_type == other.m_type && m_id == other.m_id && m_changeTag == other.m_changeTag
        && m_created == other.m_created && m_modified == other.m_modified && m_fields == other.m_fields
        && m_changed == other.m_changed;
}

namespace {
constexpr char SystemFieldsMagic[] = "VCSF";
constexpr quint8 SystemFieldsVersion = 1;

// The smallest 64-bit number stands for an invalid date, which lets an unset date survive the
// round trip through msToDate(). Valid dates keep milliseconds and come back in UTC.
qint64 dateToMs(const QDateTime& d) { return d.isValid() ? d.toMSecsSinceEpoch() : std::numeric_limits<qint64>::min(); }
QDateTime msToDate(qint64 ms)
{
    if (ms == std::numeric_limits<qint64>::min())
        return {};
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}
} // namespace

QByteArray Record::encodedSystemFields() const
{
    bytecoding::Writer w;
    // The length is given so that the array's closing zero byte is left out.
    w.raw(QByteArray(SystemFieldsMagic, 4));
    w.u8(SystemFieldsVersion);
    w.str(m_type);
    w.str(m_id.recordName);
    w.str(m_id.zoneID.zoneName);
    w.str(m_id.zoneID.ownerName);
    w.str(m_changeTag);
    w.i64(dateToMs(m_created));
    w.i64(dateToMs(m_modified));
    return w.data();
}

std::optional<Record> Record::fromSystemFields(const QByteArray& bytes)
{
    bytecoding::Reader r(bytes);
    if (r.raw(4) != QByteArray(SystemFieldsMagic, 4))
        return std::nullopt;
    if (r.u8() != SystemFieldsVersion)
        return std::nullopt;
    // The reads are not checked one by one; the test of the reader after the last of them covers
    // them all. The order must stay that of encodedSystemFields().
    Record rec;
    rec.m_type = r.str();
    rec.m_id.recordName = r.str();
    rec.m_id.zoneID.zoneName = r.str();
    rec.m_id.zoneID.ownerName = r.str();
    rec.m_changeTag = r.str();
    rec.m_created = msToDate(r.i64());
    rec.m_modified = msToDate(r.i64());
    // Type and record name are required, while an empty change tag passes, as a record that was
    // not yet saved has none.
    if (!r.ok() || !r.atEnd() || rec.m_type.isEmpty() || rec.m_id.recordName.isEmpty())
        return std::nullopt;
    return rec;
}

// ---- sizes ----

namespace {
// Counts UTF-8 bytes, not characters. Record "r1" in the default zone of the default owner gives 2
// + 12 + 16 + 8 = 38.
qint64 referenceSize(const Reference& ref)
{
    return ref.recordID.recordName.toUtf8().size() + ref.recordID.zoneID.zoneName.toUtf8().size()
        + ref.recordID.zoneID.ownerName.toUtf8().size() + 8;
}

// An asset counts nothing, as its file travels beside the record. A list is the plain sum of its
// items: three integers give 24.
qint64 valueSize(const FieldValue& v)
{
    switch (v.type()) {
    case FieldValue::Type::Null:
    case FieldValue::Type::Asset:
        return 0;
    case FieldValue::Type::String:
        return v.toString().toUtf8().size();
    case FieldValue::Type::Bytes:
        return v.toBytes().size();
    case FieldValue::Type::Int:
    case FieldValue::Type::Double:
    case FieldValue::Type::Date:
        return 8;
    case FieldValue::Type::Reference:
        return referenceSize(v.toReference());
    case FieldValue::Type::List: {
        qint64 n = 0;
        for (const FieldValue& item : v.toList())
            n += valueSize(item);
        return n;
    }
    }
    return 0;
}
} // namespace

// Adds up key and value bytes; the record's type, ID and system fields are left out. A field
// "title" with "abc" and a field "n" with 5 give (5 + 3) + (1 + 8) = 17.
qint64 recordPayloadSize(const Record& record)
{
    qint64 n = 0;
    for (auto it = record.fields().begin(); it != record.fields().end(); ++it)
        n += it.key().toUtf8().size() + valueSize(it.value());
    return n;
}

// ---- ChangeToken ----

namespace {
constexpr char TokenMagic[] = "VCTK";
}

ChangeToken ChangeToken::make(const Parts& parts)
{
    bytecoding::Writer w;
    w.raw(QByteArray(TokenMagic, 4));
    w.bytes(parts.storeID);
    w.str(parts.feed);
    w.i64(parts.epoch);
    w.i64(parts.position);
    // A zero horizon is left out, and parts() then reports 0 for it, so both forms of token can be
    // read.
    if (parts.horizon != 0)
        w.i64(parts.horizon);
    ChangeToken t;
    t.m_data = w.data();
    return t;
}

std::optional<ChangeToken::Parts> ChangeToken::parts() const
{
    bytecoding::Reader r(m_data);
    if (r.raw(4) != QByteArray(TokenMagic, 4))
        return std::nullopt;
    Parts p;
    p.storeID = r.bytes();
    p.feed = r.str();
    p.epoch = r.i64();
    p.position = r.i64();
    // Bytes left after the position must be one horizon and nothing more; the check below refuses
    // a partial one or a longer tail.
    if (r.ok() && !r.atEnd())
        p.horizon = r.i64();
    if (!r.ok() || !r.atEnd())
        return std::nullopt;
    return p;
}

// Parses the bytes just to test them and keeps them unchanged, so toBytes() returns exactly what
// was given.
std::optional<ChangeToken> ChangeToken::fromBytes(const QByteArray& bytes)
{
    ChangeToken t;
    t.m_data = bytes;
    if (!t.parts())
        return std::nullopt;
    return t;
}

// ---- field encoding ----

namespace {
void writeRecordID(bytecoding::Writer& w, const RecordID& id)
{
    w.str(id.recordName);
    w.str(id.zoneID.zoneName);
    w.str(id.zoneID.ownerName);
}

void writeValue(bytecoding::Writer& w, const FieldValue& v)
{
    // The tag is the variant's index. Stored bytes depend on it, so the order of Type and of the
    // variant's alternatives must not change.
    w.u8(quint8(v.type()));
    switch (v.type()) {
    case FieldValue::Type::Null:
        break;
    case FieldValue::Type::String:
        w.str(v.toString());
        break;
    case FieldValue::Type::Bytes:
        w.bytes(v.toBytes());
        break;
    case FieldValue::Type::Int:
        w.i64(v.toInt());
        break;
    case FieldValue::Type::Double: {
        const double d = v.toDouble();
        qint64 bits;
        // Copies the bit pattern, so the number comes back exactly, including negative zero and
        // infinities.
        std::memcpy(&bits, &d, sizeof bits);
        w.i64(bits);
        break;
    }
    case FieldValue::Type::Date:
        w.i64(dateToMs(v.toDate()));
        break;
    case FieldValue::Type::Reference:
        writeRecordID(w, v.toReference().recordID);
        w.u8(quint8(v.toReference().action));
        break;
    case FieldValue::Type::Asset:
        w.str(v.toAsset().filePath);
        break;
    case FieldValue::Type::List: {
        const FieldList items = v.toList();
        w.u32(quint32(items.size()));
        for (const FieldValue& item : items)
            writeValue(w, item);
        break;
    }
    }
}

// Reads one value by its tag. A read that runs short may still yield a value here, so the caller
// must test the reader afterwards, as decodeFields() does. With inList set a further list is
// refused, which limits the recursion to one level however the bytes are damaged.
std::optional<FieldValue> readValue(bytecoding::Reader& r, bool inList)
{
    const quint8 tag = r.u8();
    if (!r.ok())
        return std::nullopt;
    switch (FieldValue::Type(tag)) {
    case FieldValue::Type::Null:
        return FieldValue();
    case FieldValue::Type::String:
        return FieldValue(r.str());
    case FieldValue::Type::Bytes:
        return FieldValue(r.bytes());
    case FieldValue::Type::Int:
        return FieldValue(r.i64());
    case FieldValue::Type::Double: {
        const qint64 bits = r.i64();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return FieldValue(d);
    }
    case FieldValue::Type::Date:
        return FieldValue(msToDate(r.i64()));
    case FieldValue::Type::Reference: {
        Reference ref;
        ref.recordID.recordName = r.str();
        ref.recordID.zoneID.zoneName = r.str();
        ref.recordID.zoneID.ownerName = r.str();
        const quint8 action = r.u8();
        // Tested before the cast, so that action holds one of its two declared values.
        if (action > 1)
            return std::nullopt;
        ref.action = Reference::Action(action);
        return FieldValue(ref);
    }
    case FieldValue::Type::Asset:
        return FieldValue(Asset{r.str()});
    case FieldValue::Type::List: {
        if (inList)
            return std::nullopt;
        // The count is checked against the bytes that remain before space is reserved, so a
        // damaged count cannot ask for a huge list.
        const quint32 n = r.u32();
        // Every element takes at least one byte.
        if (!r.ok() || n > quint32(r.remaining()))
            return std::nullopt;
        FieldList items;
        items.reserve(n);
        for (quint32 i = 0; i < n; ++i) {
            auto item = readValue(r, true);
            if (!item)
                return std::nullopt;
            items.append(*item);
        }
        return FieldValue::list(items);
    }
    }
    // Reached by a tag past the last type, such as 9.
    return std::nullopt;
}
} // namespace

// The map is walked in key order, so equal maps give equal bytes.
QByteArray encodeFields(const QMap<QString, FieldValue>& fields)
{
    bytecoding::Writer w;
    w.u32(quint32(fields.size()));
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        w.str(it.key());
        writeValue(w, it.value());
    }
    return w.data();
}

std::optional<QMap<QString, FieldValue>> decodeFields(const QByteArray& bytes)
{
    bytecoding::Reader r(bytes);
    const quint32 n = r.u32();
    // An entry takes at least one byte, so a larger count is damage and is refused before the
    // loop. A count of 0 gives an empty map, which differs from no result.
    if (!r.ok() || n > quint32(r.remaining()))
        return std::nullopt;
    QMap<QString, FieldValue> fields;
    for (quint32 i = 0; i < n; ++i) {
        const QString key = r.str();
        auto v = readValue(r, false);
        // This test also catches a value, or the last item of a list, that ran past the end inside
        // readValue(). For a repeated key the later value wins.
        if (!r.ok() || !v || key.isEmpty())
            return std::nullopt;
        fields.insert(key, *v);
    }
    if (!r.atEnd())
        return std::nullopt;
    return fields;
}

} // namespace platform::cloud

/*
 * Converts Apple property lists, XML and binary, to and from a tree of Value objects. decode()
 * checks the raw bytes first, the whole structure of a binary list or the nesting of an XML one,
 * then lets libplist build its nodes and turns these into Values. encode() goes through libplist
 * nodes for XML only and writes the binary form itself. On the binary path the checker must
 * succeed before markNuls() is used and before the library sees the bytes, because later steps
 * rely on the offsets and lengths it verified. Nesting is limited in both directions, which bounds
 * the recursive functions, and refused content is reported as an Error carrying the reason.
 */
#include "Platform/PropertyList/PropertyList.h"

#include <plist/plist.h>

#include <QHash>
#include <QTimeZone>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace platform::plist {

namespace {

// 2001-01-01 00:00:00 UTC in milliseconds since the Unix epoch.
constexpr qint64 ReferenceDateMSecs = 978307200000LL;

// Lets a Node own a libplist tree. Freeing a node frees its children too, so a child handed to a
// container must be released from its own Node, or it would be freed twice.
struct PlistDeleter {
    void operator()(void* node) const
    {
        if (node)
            plist_free(node);
    }
};
using Node = std::unique_ptr<void, PlistDeleter>;

// The description is the general sentence meant for users; the precise reason goes into the debug
// description, where it can be told which check failed.
Error readError(const QString& reason)
{
    Error e(ErrorDomain::Cocoa, CocoaError::PropertyListReadCorrupt,
            QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    e.setUserInfoValue(Error::DebugDescriptionKey, reason);
    return e;
}

Error writeError(const QString& reason)
{
    Error e(ErrorDomain::Cocoa, CocoaError::PropertyListWriteInvalid,
            QStringLiteral("The data couldn\u2019t be written because it isn\u2019t in the correct format."));
    e.setUserInfoValue(Error::DebugDescriptionKey, reason);
    return e;
}

// An integer above the range of qint64 (held unsigned).
bool isBeyondInt64(const Value& v)
{
    if (!v.isInteger())
        return false;
    // type() says Integer for both ways of storing one, and asInteger() then throws just for the
    // unsigned one, so the exception is the answer: 2^63 - 1 gives false, 2^63 gives true.
    try {
        v.asInteger();
        return false;
    } catch (const Error&) {
        return true;
    }
}

} // namespace

// These names appear in the error messages of mismatch().
QString typeName(Type type)
{
    switch (type) {
    case Type::Boolean: return QStringLiteral("Bool");
    case Type::Integer: return QStringLiteral("Int");
    case Type::Real: return QStringLiteral("Double");
    case Type::String: return QStringLiteral("String");
    case Type::Data: return QStringLiteral("Data");
    case Type::Date: return QStringLiteral("Date");
    case Type::Array: return QStringLiteral("Array");
    case Type::Dictionary: return QStringLiteral("Dictionary");
    case Type::Uid: return QStringLiteral("UID");
    }
    return {};
}

// ---------------------------------------------------------------------------
// Date

Date Date::fromDateTime(const QDateTime& dateTime)
{
    // Works in whole milliseconds, so finer parts are not carried over: half a second past the
    // reference date gives 0.5.
    return Date{double(dateTime.toMSecsSinceEpoch() - ReferenceDateMSecs) / 1000.0};
}

QDateTime Date::toDateTime() const
{
    // Rounded rather than truncated, since the product may land just below the whole millisecond
    // it stands for, and a date from fromDateTime() would come back 1 ms early.
    const double ms = std::round(secondsSinceReferenceDate * 1000.0);
    return QDateTime::fromMSecsSinceEpoch(qint64(ms) + ReferenceDateMSecs, Qt::UTC);
}

// ---------------------------------------------------------------------------
// Dictionary

Dictionary::Dictionary() = default;
Dictionary::Dictionary(const Dictionary&) = default;
Dictionary::Dictionary(Dictionary&&) noexcept = default;
Dictionary& Dictionary::operator=(const Dictionary&) = default;
Dictionary& Dictionary::operator=(Dictionary&&) noexcept = default;
Dictionary::~Dictionary() = default;

Dictionary::Dictionary(std::initializer_list<Entry> entries)
{
    // Through insert(), so a repeated key keeps its first place and takes the last value: {a:1,
    // b:2, a:3} becomes {a:3, b:2}.
    for (const Entry& e : entries)
        insert(e.first, e.second);
}

qsizetype Dictionary::size() const
{
    return qsizetype(m_entries.size());
}

bool Dictionary::isEmpty() const
{
    return m_entries.empty();
}

const std::vector<Dictionary::Entry>& Dictionary::entries() const
{
    return m_entries;
}

// A linear search, as the entries are kept in insertion order without an index. The pointer goes
// into the vector and is valid only until an entry is added or removed.
const Value* Dictionary::find(const QString& key) const
{
    for (const Entry& e : m_entries)
        if (e.first == key)
            return &e.second;
    return nullptr;
}

Value* Dictionary::find(const QString& key)
{
    for (Entry& e : m_entries)
        if (e.first == key)
            return &e.second;
    return nullptr;
}

// Keeps keys unique, which find() and operator== rely on. Replacing a value leaves the entry where
// it was; a new key goes to the end.
void Dictionary::insert(const QString& key, Value value)
{
    if (Value* existing = find(key))
        *existing = std::move(value);
    else
        m_entries.emplace_back(key, std::move(value));
}

bool Dictionary::remove(const QString& key)
{
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->first == key) {
            // Later entries move down by one, so the order is kept, but pointers from find() no
            // longer hold.
            m_entries.erase(it);
            return true;
        }
    }
    return false;
}

QStringList Dictionary::keys() const
{
    QStringList out;
    out.reserve(size());
    for (const Entry& e : m_entries)
        out << e.first;
    return out;
}

// Order does not matter: with equal sizes and unique keys, finding each of our keys on the other
// side with an equal value is enough.
bool Dictionary::operator==(const Dictionary& other) const
{
    if (size() != other.size())
        return false;
    for (const Entry& e : m_entries) {
        const Value* v = other.find(e.first);
        if (!v || !(*v == e.second))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Value

Value::Value() = default;
Value::Value(bool v) : m_v(v) {}
Value::Value(int v) : m_v(qint64(v)) {}
Value::Value(qint64 v) : m_v(v) {}
// Numbers that fit in qint64 are stored as such, so the unsigned alternative always means a value
// above 2^63 - 1. Without this, Value(quint64(5)) and Value(5) would hold different alternatives
// and compare unequal.
Value::Value(quint64 v)
{
    if (v <= quint64(std::numeric_limits<qint64>::max()))
        m_v = qint64(v);
    else
        m_v = v;
}
Value::Value(double v) : m_v(v) {}
Value::Value(const QString& v) : m_v(v) {}
// Needed for string literals: without this overload a const char* would convert to bool before it
// would convert to QString.
Value::Value(const char* utf8) : m_v(QString::fromUtf8(utf8)) {}
Value::Value(const QByteArray& v) : m_v(v) {}
Value::Value(Date v) : m_v(v) {}
Value::Value(Uid v) : m_v(v) {}
Value::Value(Array v) : m_v(std::move(v)) {}
Value::Value(Dictionary v) : m_v(std::move(v)) {}

Type Value::type() const
{
    // The numbers are positions of the alternatives in m_v, so reordering them means changing this
    // switch. Both 2 and 9 are integers, signed and above the signed range; the default covers the
    // array at 8.
    switch (m_v.index()) {
    case 0: return Type::Dictionary;
    case 1: return Type::Boolean;
    case 2: return Type::Integer;
    case 3: return Type::Real;
    case 4: return Type::String;
    case 5: return Type::Data;
    case 6: return Type::Date;
    case 7: return Type::Uid;
    case 9: return Type::Integer;
    default: return Type::Array;
    }
}

// Returns the error instead of throwing it, so that the `throw` stands in the accessor and visibly
// ends it.
Error Value::mismatch(Type expected) const
{
    return Error(ErrorDomain::Cocoa, CocoaError::CoderReadCorrupt,
                 QStringLiteral("Expected to decode %1 but found %2 instead.")
                     .arg(typeName(expected), typeName(type())));
}

bool Value::asBool() const
{
    if (auto p = std::get_if<bool>(&m_v))
        return *p;
    throw mismatch(Type::Boolean);
}

qint64 Value::asInteger() const
{
    if (auto p = std::get_if<qint64>(&m_v))
        return *p;
    // Still an integer, so the message says that the number does not fit rather than that the type
    // is wrong.
    if (auto p = std::get_if<quint64>(&m_v))
        throw Error(ErrorDomain::Cocoa, CocoaError::CoderReadCorrupt,
                    QStringLiteral("Number %1 does not fit in Int.").arg(*p));
    throw mismatch(Type::Integer);
}

// Accepts both ways of storing an integer. A negative one is refused: a plain cast would turn -1
// into 2^64 - 1.
quint64 Value::asUnsignedInteger() const
{
    if (auto p = std::get_if<quint64>(&m_v))
        return *p;
    if (auto p = std::get_if<qint64>(&m_v)) {
        if (*p < 0)
            throw Error(ErrorDomain::Cocoa, CocoaError::CoderReadCorrupt,
                        QStringLiteral("Number %1 does not fit in UInt64.").arg(*p));
        return quint64(*p);
    }
    throw mismatch(Type::Integer);
}

// Integers are accepted where a real is asked for; above 2^53 the conversion may round. Booleans
// and dates are not converted.
double Value::asReal() const
{
    if (auto p = std::get_if<double>(&m_v))
        return *p;
    if (auto p = std::get_if<qint64>(&m_v))
        return double(*p);
    if (auto p = std::get_if<quint64>(&m_v))
        return double(*p);
    throw mismatch(Type::Real);
}

// The reference points into this Value, so it ends with the Value or with the next assignment to
// it. The same holds for asData(), asArray() and asDictionary().
const QString& Value::asString() const
{
    if (auto p = std::get_if<QString>(&m_v))
        return *p;
    throw mismatch(Type::String);
}

const QByteArray& Value::asData() const
{
    if (auto p = std::get_if<QByteArray>(&m_v))
        return *p;
    throw mismatch(Type::Data);
}

Date Value::asDate() const
{
    if (auto p = std::get_if<Date>(&m_v))
        return *p;
    throw mismatch(Type::Date);
}

Uid Value::asUid() const
{
    if (auto p = std::get_if<Uid>(&m_v))
        return *p;
    throw mismatch(Type::Uid);
}

const Array& Value::asArray() const
{
    if (auto p = std::get_if<Array>(&m_v))
        return *p;
    throw mismatch(Type::Array);
}

// For changes in place. The kind is checked as in the const form: a Value of another kind throws
// and is not turned into an array.
Array& Value::asArray()
{
    if (auto p = std::get_if<Array>(&m_v))
        return *p;
    throw mismatch(Type::Array);
}

const Dictionary& Value::asDictionary() const
{
    if (auto p = std::get_if<Dictionary>(&m_v))
        return *p;
    throw mismatch(Type::Dictionary);
}

Dictionary& Value::asDictionary()
{
    if (auto p = std::get_if<Dictionary>(&m_v))
        return *p;
    throw mismatch(Type::Dictionary);
}

// Two different failures: a Value that is no dictionary gives the mismatch error, a missing key
// gives CoderValueNotFound.
const Value& Value::at(const QString& key) const
{
    const Value* v = asDictionary().find(key);
    if (!v)
        throw Error(ErrorDomain::Cocoa, CocoaError::CoderValueNotFound,
                    QStringLiteral("No value associated with key \u201c%1\u201d.").arg(key));
    return *v;
}

// Kinds must match first, so the integer 1 and the real 1.0 differ. A NaN counts as equal to a NaN
// here, unlike in plain double comparison, so a Value holding one equals its own copy.
bool Value::operator==(const Value& other) const
{
    if (m_v.index() != other.m_v.index())
        return false;
    if (auto a = std::get_if<double>(&m_v)) {
        const double b = std::get<double>(other.m_v);
        return *a == b || (std::isnan(*a) && std::isnan(b));
    }
    return m_v == other.m_v;
}

// ---------------------------------------------------------------------------
// Encoding

namespace {

// Dates go through the library as whole seconds (32-bit) and microseconds.
bool splitDate(double seconds, int32_t* sec, int32_t* usec)
{
    // False means that the date cannot be written, and the outputs are then left as they were.
    if (!std::isfinite(seconds))
        return false;
    // floor() keeps the fraction at or above zero for dates before the reference too: -0.25 s
    // becomes -1 s and 750000 µs.
    const double whole = std::floor(seconds);
    if (whole < double(std::numeric_limits<int32_t>::min()) || whole > double(std::numeric_limits<int32_t>::max()))
        return false;
    qint64 s = qint64(whole);
    qint64 us = qint64(std::llround((seconds - whole) * 1e6));
    // Rounding the fraction can reach a full second: 1.9999999 gives 1 s and 1000000 µs, which
    // becomes 2 s and 0 µs. The carry can push the seconds past the 32-bit range, hence the second
    // test.
    if (us >= 1000000) {
        us -= 1000000;
        ++s;
        if (s > std::numeric_limits<int32_t>::max())
            return false;
    }
    *sec = int32_t(s);
    *usec = int32_t(us);
    return true;
}

// An integer node the library writes unsigned: it has no call for one, but
// reads it from XML.
Node unsignedNode(quint64 v)
{
    // The number is made of digits only, so nothing needs escaping in the XML.
    const QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><integer>"
                           + QByteArray::number(v) + "</integer></plist>";
    plist_t node = nullptr;
    plist_from_xml(xml.constData(), uint32_t(xml.size()), &node);
    if (!node)
        throw writeError(QStringLiteral("the property list could not be serialized"));
    return Node(node);
}

// The result is handed to the library as a C string, which would end at an embedded U+0000 and
// lose the rest without notice. `what` names the offending part in the message.
QByteArray checkedUtf8(const QString& s, const char* what)
{
    if (s.contains(QChar(u'\0')))
        throw writeError(QStringLiteral("%1 containing U+0000 cannot be written").arg(QLatin1String(what)));
    return s.toUtf8();
}

// Builds the library's tree for `value` recursively; the top value has depth 0. encode() uses it
// for XML, while BinaryWriter has its own walk.
Node toNode(const Value& value, int depth)
{
    if (depth > MaxDepth)
        throw writeError(QStringLiteral("nesting deeper than %1 levels").arg(MaxDepth));
    switch (value.type()) {
    case Type::Boolean:
        return Node(plist_new_bool(value.asBool() ? 1 : 0));
    case Type::Integer:
        if (isBeyondInt64(value))
            return unsignedNode(value.asUnsignedInteger());
        // The library keeps integers unsigned; the bits of a negative number
        // are written as the 8-byte two's complement that readers take as signed.
        return Node(plist_new_uint(quint64(value.asInteger())));
    case Type::Real:
        return Node(plist_new_real(value.asReal()));
    case Type::String:
        return Node(plist_new_string(checkedUtf8(value.asString(), "a string").constData()));
    case Type::Data: {
        const QByteArray& d = value.asData();
        return Node(plist_new_data(d.constData(), quint64(d.size())));
    }
    case Type::Date: {
        int32_t sec = 0, usec = 0;
        if (!splitDate(value.asDate().secondsSinceReferenceDate, &sec, &usec))
            throw writeError(QStringLiteral("date out of the writable range"));
        return Node(plist_new_date(sec, usec));
    }
    case Type::Uid:
        return Node(plist_new_uid(value.asUid().value));
    case Type::Array: {
        // The container owns its children once they are added, hence release(). If a child throws,
        // this Node frees the container with all that was added so far; the dictionary case works
        // alike.
        Node node(plist_new_array());
        for (const Value& item : value.asArray())
            plist_array_append_item(node.get(), toNode(item, depth + 1).release());
        return node;
    }
    case Type::Dictionary: {
        Node node(plist_new_dict());
        for (const auto& [key, item] : value.asDictionary().entries()) {
            const QByteArray k = checkedUtf8(key, "a key");
            plist_dict_set_item(node.get(), k.constData(), toNode(item, depth + 1).release());
        }
        return node;
    }
    }
    throw writeError(QStringLiteral("unknown value kind"));
}

} // namespace

namespace binary {

// Gives 1 for 255, 2 for 256 and 65535, 4 for 65536, and 8 above 2^32 - 1. Widths of 3, 5, 6 or 7
// are not produced, since the integer marker stores the width as a power of two.
int widthFor(quint64 v)
{
    return v < 0x100 ? 1 : v < 0x10000 ? 2 : v <= 0xFFFFFFFFULL ? 4 : 8;
}

// Highest byte first: 0x1234 in width 2 gives 12 34. Bits above the width are cut, so the caller
// picks a width that holds v, at most 8.
void appendBigEndian(QByteArray& out, quint64 v, int width)
{
    char bytes[8] = {};
    for (int i = 0; i < width; ++i)
        bytes[i] = char((v >> (8 * (width - 1 - i))) & 0xFF);
    out.append(bytes, width);
}

// `kind` carries the type in its high four bits and must have the low four clear. A length up to
// 14 goes into them: 14 ASCII characters give 5E. From 15 on they are all set and an integer
// object follows: 15 gives 5F 10 0F, and 300 gives 5F 11 01 2C.
void appendHeader(QByteArray& out, quint8 kind, quint64 length)
{
    if (length < 0xF) {
        out.append(char(kind | length));
        return;
    }
    out.append(char(kind | 0xF));
    const int w = widthFor(length);
    // The low bits hold the exponent of the width: 1, 2, 4 and 8 bytes become 0, 1, 2 and 3.
    out.append(char(0x10 | (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3)));
    appendBigEndian(out, length, w);
}

// To be called right after the last object, because the current size of `out` becomes the position
// of the offset table.
void appendTrailer(QByteArray& out, std::span<const quint64> offsets, int refSize)
{
    const quint64 tableOffset = quint64(out.size());
    // The table starts behind all objects, so a width that holds its own position holds each
    // object's offset as well.
    const int offsetSize = widthFor(tableOffset);
    for (quint64 o : offsets)
        appendBigEndian(out, o, offsetSize);
    // Six zero bytes, two widths and three 8-byte numbers make the fixed 32 bytes that a reader
    // finds by counting back from the end.
    out.append(6, '\0');
    out.append(char(offsetSize));
    out.append(char(refSize));
    appendBigEndian(out, offsets.size(), 8);
    appendBigEndian(out, 0, 8); // the top object
    appendBigEndian(out, tableOffset, 8);
}

} // namespace binary

namespace {

// The binary form is written here rather than by the library, whose writer
// manages about 25 MB/s on data. Layout as Apple's writers make it: the top
// object first, scalars (strings, numbers, dates, data) written once and
// shared, integers in the fewest of 1, 2, 4 or 8 bytes (negative ones in 8),
// reals as 8-byte doubles, ASCII strings as bytes and others as UTF-16.
class BinaryWriter {
public:
    // Works in two passes: flatten() numbers all objects, since the width of a reference depends
    // on how many there are, then they are written in that order while their offsets are noted.
    // The lists are not reset, so a writer serves for one run.
    QByteArray run(const Value& top)
    {
        // Must be given the top value first: it gets index 0, which the trailer names as the top
        // object.
        flatten(top, 0);
        const quint64 count = m_objects.size();
        // The largest index is count - 1, so 256 objects still need one byte per reference. The
        // top value is always there, so count is at least 1.
        m_refSize = binary::widthFor(count - 1);
        QByteArray out;
        // Room for the objects, their offsets and the trailer: one
        // allocation for the usual small list.
        out.reserve(qsizetype(m_sizeGuess + count * (10 + 8 + 2 * m_refSize) + 48));
        out.append("bplist00");
        std::vector<quint64> offsets;
        offsets.reserve(count);
        for (const Pending& object : m_objects) {
            offsets.push_back(quint64(out.size()));
            writeObject(out, object);
        }
        binary::appendTrailer(out, offsets, m_refSize);
        return out;
    }

private:
    // An object that has its number and waits to be written. `value` points into the caller's
    // tree; it is null for a dictionary key, whose text is then in `key`.
    struct Pending {
        const Value* value;
        std::vector<quint64> refs; // containers: element (or key, then value) indexes
        QString key; // dictionary keys are objects of their own
    };

    // What makes two scalars one object: their kind and their contents,
    // viewed in place (the values outlive the writer).
    struct ShareKey {
        char kind = 0; // 0 for containers, which are never shared
        QStringView text;
        QByteArrayView bytes;
        // Numbers, dates, booleans and UIDs are compared by these bits; text and data leave them 0
        // and use the views above.
        quint64 bits = 0;

        // As reals are compared by their bits, 0.0 and -0.0 stay two objects, while two NaNs with
        // the same bits become one.
        bool operator==(const ShareKey& o) const
        {
            return kind == o.kind && bits == o.bits && text == o.text && bytes == o.bytes;
        }
        friend size_t qHash(const ShareKey& k, size_t seed = 0)
        {
            return qHashMulti(seed, k.kind, k.text, k.bytes, k.bits);
        }
    };

    template <typename T>
    static quint64 bitsOf(T x)
    {
        // Zeroed first, so a type narrower than 8 bytes leaves no undefined bytes in the word.
        quint64 bits = 0;
        static_assert(sizeof x <= sizeof bits);
        std::memcpy(&bits, &x, sizeof x);
        return bits;
    }

    // The letter for the kind keeps equal bits apart: the integer 1, true and UID 1 all have bits
    // 1, and -1 has the same bits as the unsigned 2^64 - 1. An array or dictionary gets the empty
    // key with kind 0.
    static ShareKey shareKey(const Value& v)
    {
        switch (v.type()) {
        case Type::String: return {.kind = 's', .text = v.asString()};
        case Type::Data: return {.kind = 'd', .bytes = v.asData()};
        case Type::Integer:
            if (isBeyondInt64(v))
                return {.kind = 'u', .bits = v.asUnsignedInteger()};
            return {.kind = 'i', .bits = bitsOf(v.asInteger())};
        case Type::Real: return {.kind = 'r', .bits = bitsOf(v.asReal())};
        case Type::Date: return {.kind = 't', .bits = bitsOf(v.asDate().secondsSinceReferenceDate)};
        case Type::Boolean: return {.kind = 'b', .bits = v.asBool() ? 1u : 0u};
        case Type::Uid: return {.kind = 'k', .bits = v.asUid().value};
        default: return {};
        }
    }

    // Gives the number of the string object for a dictionary key, making it on first use. Keys use
    // the same kind letter as string values, so a key "a" and a value "a" are one object in the
    // file.
    quint64 keyObject(const QString& key)
    {
        if (key.contains(QChar(u'\0')))
            throw writeError(QStringLiteral("a key containing U+0000 cannot be written"));
        // The view looks at the key inside the caller's dictionary, which stays put, and not at
        // the copy stored in m_objects, a vector that moves its elements as it grows.
        const ShareKey share{.kind = 's', .text = key};
        if (auto it = m_shared.constFind(share); it != m_shared.constEnd())
            return *it;
        const quint64 index = m_objects.size();
        m_objects.push_back({nullptr, {}, key});
        // Two bytes per UTF-16 unit is the larger of the two string forms; ASCII text takes half
        // of that.
        m_sizeGuess += 2 * quint64(key.size());
        m_shared.insert(share, index);
        return index;
    }

    // Returns the object number of `v`. A scalar seen before gets its old number; a container
    // always gets a new one, even if an equal one exists.
    quint64 flatten(const Value& v, int depth)
    {
        if (depth > MaxDepth)
            throw writeError(QStringLiteral("nesting deeper than %1 levels").arg(MaxDepth));
        const ShareKey share = shareKey(v);
        if (share.kind) {
            // Looking up before the checks below misses nothing, as a refused string or date never
            // gets into m_shared.
            if (auto it = m_shared.constFind(share); it != m_shared.constEnd())
                return *it;
            if (v.isString() && v.asString().contains(QChar(u'\0')))
                throw writeError(QStringLiteral("a string containing U+0000 cannot be written"));
            if (v.isDate()) {
                const double d = v.asDate().secondsSinceReferenceDate;
                // The same bounds as in BinaryChecker, so that decode() accepts what is written
                // here. NaN and infinity are refused too.
                if (!std::isfinite(d) || d < -2147483648.0 || d >= 2147483648.0)
                    throw writeError(QStringLiteral("date out of the readable range"));
            }
            const quint64 index = m_objects.size();
            m_objects.push_back({&v, {}, {}});
            m_sizeGuess += quint64(share.text.size() * 2 + share.bytes.size());
            m_shared.insert(share, index);
            return index;
        }
        // The container takes its number before its children are visited, so a parent stands
        // before the children first met through it, and the top object is number 0.
        const quint64 index = m_objects.size();
        m_objects.push_back({&v, {}, {}});
        std::vector<quint64> refs;
        if (v.isArray()) {
            refs.reserve(v.asArray().size());
            for (const Value& item : v.asArray())
                refs.push_back(flatten(item, depth + 1));
        } else {
            const auto& entries = v.asDictionary().entries();
            // The format wants the references to all keys first and then those to the values in
            // the same order: {a:1, b:2} gives key a, key b, value 1, value 2.
            refs.resize(entries.size() * 2);
            for (size_t i = 0; i < entries.size(); ++i)
                refs[i] = keyObject(entries[i].first);
            for (size_t i = 0; i < entries.size(); ++i)
                refs[entries.size() + i] = flatten(entries[i].second, depth + 1);
        }
        // Stored only now and through the index: the recursive calls append to m_objects, which
        // may move its elements and would leave an earlier reference to this one dangling.
        m_objects[index].refs = std::move(refs);
        return index;
    }

    static void writeString(QByteArray& out, const QString& s)
    {
        bool ascii = true;
        for (QChar c : s)
            if (c.unicode() >= 0x80) {
                ascii = false;
                break;
            }
        // One byte per character and the count in characters. A single character from U+0080 on
        // sends the whole string to the UTF-16 form below.
        if (ascii) {
            binary::appendHeader(out, 0x50, quint64(s.size()));
            const qsizetype at = out.size();
            out.resize(at + s.size());
            char* p = out.data() + at;
            for (QChar c : s)
                *p++ = char(c.unicode());
            return;
        }
        // The length counts UTF-16 units, not bytes: "é" is written as 61 00 E9. A character
        // outside the basic plane is two units and counts as 2.
        binary::appendHeader(out, 0x60, quint64(s.size()));
        for (QChar c : s)
            binary::appendBigEndian(out, c.unicode(), 2);
    }

    void writeObject(QByteArray& out, const Pending& p) const
    {
        // A null value marks a dictionary key, which has its text in the entry itself.
        if (!p.value) {
            writeString(out, p.key);
            return;
        }
        const Value& v = *p.value;
        switch (v.type()) {
        case Type::Boolean:
            out.append(char(v.asBool() ? 0x09 : 0x08));
            break;
        case Type::Integer: {
            if (isBeyondInt64(v)) {
                // As Apple's writers do: a 16-byte integer whose high half is zero.
                out.append(char(0x14));
                binary::appendBigEndian(out, 0, 8);
                binary::appendBigEndian(out, v.asUnsignedInteger(), 8);
                break;
            }
            const qint64 n = v.asInteger();
            // Readers take the widths below 8 as unsigned, so a negative number needs all 8 bytes:
            // -1 is 13 followed by eight FF, while 200 is just 10 C8.
            const int w = n < 0 ? 8 : binary::widthFor(quint64(n));
            out.append(char(0x10 | (w == 1 ? 0 : w == 2 ? 1 : w == 4 ? 2 : 3)));
            binary::appendBigEndian(out, quint64(n), w);
            break;
        }
        case Type::Real:
        case Type::Date: {
            const double d = v.isReal() ? v.asReal() : v.asDate().secondsSinceReferenceDate;
            quint64 bits;
            // Taken as an integer, the double is written highest byte first whatever the byte
            // order of the machine.
            std::memcpy(&bits, &d, sizeof bits);
            out.append(char(v.isReal() ? 0x23 : 0x33));
            binary::appendBigEndian(out, bits, 8);
            break;
        }
        case Type::String:
            writeString(out, v.asString());
            break;
        case Type::Data:
            binary::appendHeader(out, 0x40, quint64(v.asData().size()));
            out.append(v.asData());
            break;
        case Type::Uid: {
            const quint64 u = v.asUid().value;
            const int w = binary::widthFor(u);
            // Unlike integers, a UID stores its width minus one: 1, 2, 4 and 8 bytes give 80, 81,
            // 83 and 87.
            out.append(char(0x80 | (w - 1)));
            binary::appendBigEndian(out, u, w);
            break;
        }
        case Type::Array:
        case Type::Dictionary: {
            const bool dict = v.isDictionary();
            // A dictionary's length is the number of pairs, half the number of references that
            // follow.
            binary::appendHeader(out, dict ? 0xD0 : 0xA0, quint64(dict ? p.refs.size() / 2 : p.refs.size()));
            for (quint64 r : p.refs)
                binary::appendBigEndian(out, r, m_refSize);
            break;
        }
        }
    }

    // The position in this vector is the object's number in the file, so entries are only ever
    // appended.
    std::vector<Pending> m_objects;
    // Its keys are views into the Value tree given to run(), which therefore must stay alive and
    // unchanged until run() returns.
    QHash<ShareKey, quint64> m_shared;
    quint64 m_sizeGuess = 0; // string and data bytes of the objects
    // Set by run() after flattening and before the first writeObject(), which writes references in
    // this width.
    int m_refSize = 1;
};

} // namespace

// Throws an Error for what a property list cannot hold: too deep nesting, U+0000 in text or keys,
// or a date out of range.
QByteArray encode(const Value& value, Format format)
{
    if (format == Format::Binary)
        return BinaryWriter().run(value);
    Node node = toNode(value, 0);
    char* out = nullptr;
    uint32_t length = 0;
    QByteArray bytes;
    plist_to_xml(node.get(), &out, &length);
    // The library allocated the buffer, so it is copied and then given back through the library's
    // own function. A missing or empty result becomes an error below.
    if (out) {
        bytes = QByteArray(out, qsizetype(length));
        plist_to_xml_free(out);
    }
    if (bytes.isEmpty())
        throw writeError(QStringLiteral("the property list could not be serialized"));
    return bytes;
}

// ---------------------------------------------------------------------------
// Structure check of binary property lists

namespace {

// Verifies a binary list without building anything from it: bounds, types, cycles, depth, and the
// size it would have with shared objects expanded. It keeps a bare pointer to the bytes, so they
// must outlive the checker.
class BinaryChecker {
public:
    explicit BinaryChecker(const QByteArray& bytes)
        : m_data(reinterpret_cast<const uchar*>(bytes.constData())), m_size(quint64(bytes.size()))
    {
    }

    // Returns an empty string for a sound list, otherwise the reason it was refused. The checks
    // build on each other: a later one uses numbers an earlier one has bounded, so their order
    // matters.
    QString run()
    {
        // The 8-byte header and the 32-byte trailer alone; without this test the trailer pointer
        // below would start before the data.
        if (m_size < 8 + 32)
            return QStringLiteral("too short for a binary property list");
        if (std::memcmp(m_data, "bplist00", 8) != 0)
            return QStringLiteral("unknown binary property list version");
        const uchar* t = m_data + m_size - 32;
        m_offsetSize = t[6];
        m_refSize = t[7];
        const quint64 count = be(t + 8, 8);
        const quint64 top = be(t + 16, 8);
        m_tableOffset = be(t + 24, 8);
        // Must come before the divisions by these widths, here and in visit(), and before be(),
        // which holds 8 bytes at most.
        if (!validWidth(m_offsetSize) || !validWidth(m_refSize))
            return QStringLiteral("invalid offset or reference width in the trailer");
        if (count == 0 || top >= count)
            return QStringLiteral("top object out of range");
        // At least 9, the header and one byte of an object; at most the start of the trailer. From
        // here on m_tableOffset is also the end of the area in which objects may lie.
        if (m_tableOffset < 9 || m_tableOffset > m_size - 32)
            return QStringLiteral("offset table out of range");
        // Divides instead of multiplying, since count * m_offsetSize could overflow with a huge
        // count and then look small.
        if (count > (m_size - 32 - m_tableOffset) / m_offsetSize)
            return QStringLiteral("offset table longer than the file");
        // One-byte references reach 256 objects, so 257 are refused. Width 8 is left out because a
        // shift by 64 bits is undefined.
        if (m_refSize < 8 && count > (quint64(1) << (8 * m_refSize)))
            return QStringLiteral("more objects than references can address");
        // Before the state vector is sized by count, so the input cannot ask for unbounded memory.
        if (count > MaxObjects)
            return QStringLiteral("too many objects");
        m_count = count;
        m_state.assign(count, State{});
        return walk(top);
    }

    // After run() found the structure sound: `bytes` with every U+0000 of an
    // ASCII string as 0xFF (a byte no ASCII string holds; fromNode turns it
    // back), since the library reads those strings as C strings and cuts them.
    QByteArray markNuls(const QByteArray& bytes) const
    {
        // Nulls are looked for in the original through m_data and replaced in the copy at the same
        // positions, so `bytes` must be the array the checker was made with.
        QByteArray out = bytes;
        for (quint64 i = 0; i < m_count; ++i) {
            // An object that cannot be reached from the top was never checked and its offset may
            // point anywhere, so it is left as it is.
            if (m_state[i].mark != 2)
                continue;
            const quint64 pos = offsetOf(i);
            if (m_data[pos] >> 4 != 0x5)
                continue;
            quint64 length = 0, content = 0;
            QString why;
            // Both calls succeeded in visit() for this object; they are repeated to get its length
            // and start again.
            if (!lengthOf(pos, m_data[pos] & 0x0F, &length, &content, &why) || !fits(content, length))
                continue;
            for (quint64 k = content; k < content + length; ++k) {
                if (m_data[k] == 0)
                    out[qsizetype(k)] = char(0xFF);
            }
        }
        return out;
    }

private:
    // What is known about one object. While a container is open its totals collect those of the
    // children finished so far; they are final once mark is 2, and can then be reused for further
    // references to it.
    struct State {
        quint8 mark = 0; // 0 unseen, 1 on the current path, 2 done
        quint32 height = 0; // deepest container nesting below and including this object
        quint64 nodes = 0; // objects when shared references are expanded
        quint64 bytes = 0; // payload bytes when shared references are expanded
    };

    // An open container on the stack of walk(). In a dictionary the first half of the references
    // are keys and the second half values.
    struct Frame {
        quint64 index;
        quint64 refsStart; // file position of the first reference
        quint64 refCount; // references to visit
        quint64 next = 0;
        bool dictionary = false;
    };

    static bool validWidth(quint8 w) { return w >= 1 && w <= 8; }

    // Reads n bytes, highest first: 01 2C gives 300. The caller has checked the bounds, and n is
    // at most 8.
    static quint64 be(const uchar* p, unsigned n)
    {
        quint64 v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = (v << 8) | p[i];
        return v;
    }

    static quint64 satAdd(quint64 a, quint64 b)
    {
        // An unsigned sum that wrapped is smaller than either term; the total then stays at the
        // maximum. Arrays that each refer twice to the next double the count per level, and a
        // wrapped total could slip under the limits.
        const quint64 s = a + b;
        return s < a ? std::numeric_limits<quint64>::max() : s;
    }

    // `index` must be below m_count; run() has made sure that the table holds that many entries.
    quint64 offsetOf(quint64 index) const { return be(m_data + m_tableOffset + index * m_offsetSize, m_offsetSize); }

    // Length of a variable-size object and the position after its length field.
    bool lengthOf(quint64 pos, quint8 low, quint64* length, quint64* content, QString* why) const
    {
        // Any value but 15 is the length itself. With 15, the marker of an integer object follows,
        // then the length in that integer's width.
        if (low != 0xF) {
            *length = low;
            *content = pos + 1;
            return true;
        }
        if (pos + 2 > m_tableOffset) {
            *why = QStringLiteral("length field past the object area");
            return false;
        }
        const uchar marker = m_data[pos + 1];
        // Only integers of 1, 2, 4 or 8 bytes may hold a length. The low bits are the exponent: 2
        // means 4 bytes.
        if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) {
            *why = QStringLiteral("malformed length field");
            return false;
        }
        const unsigned w = 1u << (marker & 0x0F);
        if (pos + 2 + w > m_tableOffset) {
            *why = QStringLiteral("length field past the object area");
            return false;
        }
        *length = be(m_data + pos + 2, w);
        *content = pos + 2 + w;
        // The length has been read but not compared with the room left; callers have to do that
        // before they touch the content.
        return true;
    }

    // Written as a subtraction so that a length near 2^64 cannot wrap start + length round to a
    // small number.
    bool fits(quint64 start, quint64 length) const { return start <= m_tableOffset && length <= m_tableOffset - start; }

    // Checks the object at `index` that holds no references; fills its state.
    // For containers, sets up `frame` instead.
    QString visit(quint64 index, Frame* frame, bool* container)
    {
        *container = false;
        const quint64 pos = offsetOf(index);
        // An object must start behind the 8-byte header and before the offset table, so its marker
        // byte can be read below.
        if (pos < 8 || pos >= m_tableOffset)
            return QStringLiteral("object %1 outside the object area").arg(index);
        const uchar marker = m_data[pos];
        const quint8 high = marker >> 4, low = marker & 0x0F;
        State& s = m_state[index];
        s.nodes = 1;
        s.height = 0;
        switch (high) {
        case 0x0:
            // False and true are the only simple objects accepted; the null and fill markers of
            // the format are refused.
            if (marker != 0x08 && marker != 0x09)
                return QStringLiteral("unsupported object 0x%1").arg(marker, 2, 16, QLatin1Char('0'));
            return {};
        case 0x1: {
            // The width is 1 << low, so 4 means the 16-byte integers that unsigned values above
            // 2^63 - 1 are written as.
            if (low > 4)
                return QStringLiteral("integer of unsupported width");
            if (!fits(pos + 1, quint64(1) << low))
                return QStringLiteral("integer past the object area");
            return {};
        }
        case 0x2:
            // Widths of 4 and 8 bytes, a float and a double.
            if (low != 2 && low != 3)
                return QStringLiteral("real of unsupported width");
            if (!fits(pos + 1, quint64(1) << low))
                return QStringLiteral("real past the object area");
            return {};
        case 0x3: {
            if (marker != 0x33)
                return QStringLiteral("malformed date");
            if (!fits(pos + 1, 8))
                return QStringLiteral("date past the object area");
            const quint64 bits = be(m_data + pos + 1, 8);
            double d;
            std::memcpy(&d, &bits, sizeof d);
            // The library reports dates in 32-bit seconds, which reach about 68 years to either
            // side of 2001. The negated finite test also refuses NaN, which would pass both
            // comparisons.
            if (!std::isfinite(d) || d < -2147483648.0 || d >= 2147483648.0)
                return QStringLiteral("date out of the readable range");
            return {};
        }
        case 0x4:
        case 0x5:
        case 0x6: {
            quint64 length = 0, content = 0;
            QString why;
            if (!lengthOf(pos, low, &length, &content, &why))
                return why;
            const quint64 unit = high == 0x6 ? 2 : 1;
            // The division comes first: it bounds the length so that length * unit cannot overflow
            // in the call to fits(). The min() keeps the subtraction from going below zero if the
            // content were to start past the area.
            if (length > (m_tableOffset - std::min(content, m_tableOffset)) / unit || !fits(content, length * unit))
                return QStringLiteral("string or data past the object area");
            s.bytes = length * unit;
            return {};
        }
        case 0x8:
            // A UID has low + 1 bytes, so 7 is the largest that fits 64 bits.
            if (low > 7 || !fits(pos + 1, quint64(low) + 1))
                return QStringLiteral("UID past the object area");
            return {};
        case 0xA:
        case 0xD: {
            quint64 length = 0, content = 0;
            QString why;
            if (!lengthOf(pos, low, &length, &content, &why))
                return why;
            // A dictionary of n pairs holds 2n references, so the number of references that fit is
            // halved before the comparison, which again avoids an overflow.
            const quint64 refs = high == 0xD ? 2 : 1;
            const quint64 room = (m_tableOffset - std::min(content, m_tableOffset)) / m_refSize;
            if (length > room / refs)
                return QStringLiteral("container past the object area");
            *container = true;
            *frame = Frame{index, content, length * refs, 0, high == 0xD};
            return {};
        }
        default:
            return QStringLiteral("unsupported object 0x%1").arg(marker, 2, 16, QLatin1Char('0'));
        }
    }

    // Keys must be strings without U+0000 (the library aborts on such keys).
    QString checkKey(quint64 index) const
    {
        const quint64 pos = offsetOf(index);
        // A key is checked before its object is visited, so its offset may still be anything. A
        // bad one gives type 0 and is refused as not being a string.
        const quint8 high = pos >= 8 && pos < m_tableOffset ? m_data[pos] >> 4 : 0;
        if (high != 0x5 && high != 0x6)
            return QStringLiteral("dictionary key that is not a string");
        quint64 length = 0, content = 0;
        QString why;
        const quint64 unit = high == 0x6 ? 2 : 1;
        if (!lengthOf(pos, m_data[pos] & 0x0F, &length, &content, &why))
            return why;
        if (length > (m_tableOffset - std::min(content, m_tableOffset)) / unit)
            return QStringLiteral("string or data past the object area");
        for (quint64 i = 0; i < length; ++i) {
            const uchar* c = m_data + content + i * unit;
            // In UTF-16 both bytes must be zero: 00 41 is the letter A and passes.
            if (c[0] == 0 && (unit == 1 || c[1] == 0))
                return QStringLiteral("dictionary key containing U+0000");
        }
        return {};
    }

    // Depth-first walk without recursion. Shared objects are checked once;
    // an object met again while it is still open is a cycle.
    QString walk(quint64 top)
    {
        std::vector<Frame> stack;
        // Starts on one object. A scalar is finished at once; a container is marked open and
        // pushed, and the loop below goes through its references. An object finished before costs
        // nothing more.
        auto enter = [&](quint64 index) -> QString {
            State& s = m_state[index];
            if (s.mark == 2)
                return {};
            if (s.mark == 1)
                return QStringLiteral("object %1 contains itself").arg(index);
            Frame frame{};
            bool container = false;
            QString why = visit(index, &frame, &container);
            if (!why.isEmpty())
                return why;
            if (!container) {
                s.mark = 2;
                return {};
            }
            // The stack holds the containers open around this one, so its size is the current
            // depth.
            if (stack.size() >= size_t(MaxDepth))
                return QStringLiteral("nesting deeper than %1 levels").arg(MaxDepth);
            s.mark = 1;
            stack.push_back(frame);
            return {};
        };

        QString why = enter(top);
        while (why.isEmpty() && !stack.empty()) {
            Frame& f = stack.back();
            // All references are done: the container is closed, its height counts itself on top of
            // its tallest child, and its totals are added to the parent that is now on top of the
            // stack.
            if (f.next == f.refCount) {
                State& s = m_state[f.index];
                s.mark = 2;
                const quint32 height = s.height + 1;
                s.height = height;
                const quint64 nodes = s.nodes, bytes = s.bytes;
                stack.pop_back();
                if (!stack.empty()) {
                    State& parent = m_state[stack.back().index];
                    parent.height = std::max(parent.height, height);
                    parent.nodes = satAdd(parent.nodes, nodes);
                    parent.bytes = satAdd(parent.bytes, bytes);
                }
                // decode() builds a separate Value for each reference, so what matters is the
                // number of objects after expansion, which can be far larger than that in the
                // file.
                if (nodes > MaxExpandedObjects)
                    return QStringLiteral("too many objects once shared references are expanded");
                if (bytes > maxExpandedBytes())
                    return QStringLiteral("too much content once shared references are expanded");
                continue;
            }
            const quint64 ref = be(m_data + f.refsStart + f.next * m_refSize, m_refSize);
            // Must be decided before next is advanced, as the position tells keys from values.
            const bool isKey = f.dictionary && f.next < f.refCount / 2;
            ++f.next;
            // Has to come before checkKey() and enter(), which use the number as an index without
            // testing it.
            if (ref >= m_count)
                return QStringLiteral("reference %1 out of range").arg(ref);
            if (isKey) {
                why = checkKey(ref);
                if (!why.isEmpty())
                    break;
            }
            // Copied because enter() may push to the stack, after which the reference f may no
            // longer be valid.
            const quint64 parentIndex = f.index;
            why = enter(ref);
            if (!why.isEmpty())
                break;
            const State& child = m_state[ref];
            // Finished means a scalar or a container met before, whose totals are added here. A
            // container just opened has mark 1 and adds its own on closing, so nothing is counted
            // twice.
            if (child.mark == 2) {
                State& parent = m_state[parentIndex];
                const quint32 height = child.height;
                // A shared container was first checked where it was met first. Here it may hang
                // deeper, so its known height is added to the current depth instead of walking it
                // again.
                if (stack.size() + height > size_t(MaxDepth))
                    return QStringLiteral("nesting deeper than %1 levels").arg(MaxDepth);
                parent.height = std::max(parent.height, height);
                parent.nodes = satAdd(parent.nodes, child.nodes);
                parent.bytes = satAdd(parent.bytes, child.bytes);
            }
        }
        return why;
    }

    // Grows with the input, since equal strings are commonly shared: a file of 1 MiB may expand to
    // 64 + 8 = 72 MiB.
    quint64 maxExpandedBytes() const { return (quint64(64) << 20) + 8 * m_size; }

    // Far above any property list this program writes or reads (a content
    // blob holds three objects per representation), well below what the
    // library copes with quickly.
    static constexpr quint64 MaxObjects = MaxObjectCount;
    static constexpr quint64 MaxExpandedObjects = MaxObjectCount;

    const uchar* m_data;
    quint64 m_size;
    quint8 m_offsetSize = 0;
    quint8 m_refSize = 0;
    // Start of the offset table and, with it, the end of the object area that the bounds checks
    // use.
    quint64 m_tableOffset = 0;
    quint64 m_count = 0;
    std::vector<State> m_state;
};

// XML is checked for nesting depth before the library builds its tree.
QString checkXmlDepth(const QByteArray& bytes)
{
    // Counts open array and dict elements by looking at the tags alone; other elements do not
    // contain further levels and are passed over.
    int depth = 0;
    const char* p = bytes.constData();
    const char* end = p + bytes.size();
    while ((p = static_cast<const char*>(std::memchr(p, '<', size_t(end - p)))) != nullptr) {
        ++p;
        const bool closing = p < end && *p == '/';
        const char* name = closing ? p + 1 : p;
        auto startsWith = [&](const char* word, size_t n) {
            // More than n bytes must be left, so that name[n] can be read. The character after the
            // word has to end the name, so an element such as <arrays> is not taken for an array.
            return size_t(end - name) > n && std::memcmp(name, word, n) == 0
                && (name[n] == '>' || name[n] == '/' || name[n] == ' ' || name[n] == '\t' || name[n] == '\n'
                    || name[n] == '\r');
        };
        if (!startsWith("array", 5) && !startsWith("dict", 4))
            continue;
        if (closing) {
            --depth;
            continue;
        }
        // The end of the tag is searched from the name on, so attributes may stand in between. The
        // byte before '>' tells whether the element closes itself.
        const char* close = static_cast<const char*>(std::memchr(name, '>', size_t(end - name)));
        if (close && close[-1] == '/')
            continue; // <array/>
        if (++depth > MaxDepth)
            return QStringLiteral("nesting deeper than %1 levels").arg(MaxDepth);
    }
    return {};
}

// The library hands dates back as whole seconds truncated toward zero and the
// size of the fraction, which loses the sign between -1 and 0 and everything
// below a microsecond. Its binary form of the lone node holds the exact double.
double exactDate(plist_t node)
{
    char* out = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &out, &length);
    double seconds = 0;
    bool exact = false;
    // The lone node follows the 8 bytes of header directly: its marker, 33 for a date, is at
    // position 8 and the double at 9 to 16, which needs 17 bytes.
    if (out && length >= 17 && uchar(out[8]) == 0x33) {
        quint64 bits = 0;
        for (int i = 9; i < 17; ++i)
            bits = (bits << 8) | uchar(out[i]);
        std::memcpy(&seconds, &bits, sizeof seconds);
        exact = true;
    }
    if (out)
        plist_to_bin_free(out);
    // If the binary form is not as expected, the library's two parts are used. The fraction comes
    // without a sign and is applied away from zero: -3 s and 250000 µs give -3.25.
    if (!exact) {
        int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        const double fraction = double(usec) / 1e6;
        seconds = sec < 0 ? double(sec) - fraction : double(sec) + fraction;
    }
    return seconds;
}

// True when the library would write the integer node unsigned (it was read
// from a 16-byte integer or an XML number above 2^63 - 1).
bool nodeIsUnsigned(plist_t node)
{
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    if (!xml)
        return false;
    const QByteArray text(xml, qsizetype(length));
    plist_to_xml_free(xml);
    const qsizetype at = text.indexOf("<integer>");
    // "<integer>" is 9 characters long, so this looks at the first character of the number; a
    // minus sign means the node is signed. A node whose XML cannot be had counts as signed.
    return at >= 0 && text.at(at + 9) != '-';
}

Value fromNode(plist_t node, int depth)
{
    // Repeats the limit of the earlier checks for this function's own recursion, with the root at
    // depth 0.
    if (depth > MaxDepth)
        throw readError(QStringLiteral("nesting deeper than %1 levels").arg(MaxDepth));
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    // Values up to 2^63 - 1 are the same in both readings. Above that the bits are ambiguous:
    // eight FF bytes are -1 if signed and 2^64 - 1 if not.
    case PLIST_UINT: {
        uint64_t v = 0;
        plist_get_uint_val(node, &v);
        // The library keeps every integer as 64 bits and knows whether they
        // were signed; only its writers tell. Rare, so asked only when it matters.
        if (v > quint64(std::numeric_limits<qint64>::max()) && nodeIsUnsigned(node))
            return Value(quint64(v));
        return Value(qint64(v));
    }
    case PLIST_REAL: {
        double v = 0;
        plist_get_real_val(node, &v);
        return Value(v);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
        uint64_t length = 0;
        const char* p = plist_get_string_ptr(node, &length);
        if (!p)
            return Value(QString());
        // Copied with its length rather than up to the first zero byte. The byte FF does not occur
        // in valid UTF-8, so replacing it touches no other character.
        QByteArray utf8(p, qsizetype(length));
        // U+0000 of ASCII strings, carried through the library as 0xFF (see markNuls).
        utf8.replace('\xFF', '\0');
        return Value(QString::fromUtf8(utf8));
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* p = plist_get_data_ptr(node, &length);
        return Value(p ? QByteArray(p, qsizetype(length)) : QByteArray());
    }
    case PLIST_DATE: {
        return Value(Date{exactDate(node)});
    }
    case PLIST_UID: {
        uint64_t v = 0;
        plist_get_uid_val(node, &v);
        return Value(Uid{v});
    }
    case PLIST_ARRAY: {
        Array items;
        items.reserve(plist_array_get_size(node));
        // Walked with an iterator: indexed access is linear in the library.
        plist_array_iter it = nullptr;
        plist_array_new_iter(node, &it);
        // The library allocates the iterator and leaves freeing it to the caller; the guard does
        // so even when a nested fromNode() throws.
        std::unique_ptr<void, void (*)(void*)> iterGuard(it, [](void* p) { std::free(p); });
        for (;;) {
            plist_t item = nullptr;
            plist_array_next_item(node, it, &item);
            if (!item)
                break;
            items.push_back(fromNode(item, depth + 1));
        }
        return Value(std::move(items));
    }
    case PLIST_DICT: {
        Dictionary dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        std::unique_ptr<void, void (*)(void*)> iterGuard(it, [](void* p) { std::free(p); });
        for (;;) {
            char* key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            if (!item) {
                std::free(key);
                break;
            }
            const QString k = QString::fromUtf8(key);
            // Freed before the recursive call below, which may throw and would then leak the key.
            std::free(key);
            // If a key occurs twice, insert() keeps the first position and the last value.
            dict.insert(k, fromNode(item, depth + 1));
        }
        return Value(std::move(dict));
    }
    default:
        throw readError(QStringLiteral("unsupported object kind"));
    }
}

// Tells XML by its first character after an optional UTF-8 byte order mark and white space. Input
// of nothing but white space is not XML.
bool looksLikeXml(const QByteArray& bytes)
{
    qsizetype i = 0;
    if (bytes.startsWith("\xEF\xBB\xBF"))
        i = 3;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n'))
        ++i;
    return i < bytes.size() && bytes[i] == '<';
}

} // namespace

QString checkBinaryStructure(const QByteArray& bytes)
{
    // An empty string means sound. The nulls are not marked here, so the result concerns the
    // structure alone.
    return BinaryChecker(bytes).run();
}

// Throws an Error with the reason for anything that cannot be read; the caller's `format` is then
// left unchanged, since it is set after the conversion succeeded.
Value decode(const QByteArray& bytes, Format* format)
{
    if (bytes.isEmpty())
        throw readError(QStringLiteral("empty input"));
    // The library takes lengths as 32-bit numbers, so a longer input would be cut by the casts
    // below.
    if (bytes.size() > MaxInputBytes || quint64(bytes.size()) > std::numeric_limits<uint32_t>::max())
        throw readError(QStringLiteral("input too large"));
    plist_t root = nullptr;
    Format found;
    // Tested without the version digits, so a list of another version is refused by the checker
    // with a message about its version, not as an unknown kind of input.
    if (bytes.startsWith("bplist")) {
        BinaryChecker checker(bytes);
        const QString why = checker.run();
        if (!why.isEmpty())
            throw readError(why);
        found = Format::Binary;
        // A named copy, because the library reads from its buffer during the call below.
        // fromNode() turns the marks back into U+0000.
        const QByteArray marked = checker.markNuls(bytes);
        plist_from_bin(marked.constData(), uint32_t(marked.size()), &root);
    } else if (looksLikeXml(bytes)) {
        const QString why = checkXmlDepth(bytes);
        if (!why.isEmpty())
            throw readError(why);
        found = Format::Xml;
        plist_from_xml(bytes.constData(), uint32_t(bytes.size()), &root);
    } else {
        throw readError(QStringLiteral("not a binary or XML property list"));
    }
    // Takes over the root before anything can throw, so the tree is freed on errors in fromNode()
    // too; a null root is harmless here.
    Node guard(root);
    if (!root)
        throw readError(found == Format::Binary ? QStringLiteral("malformed binary property list")
                                                : QStringLiteral("malformed XML property list"));
    Value value = fromNode(root, 0);
    if (format)
        *format = found;
    return value;
}

// Turns refused input into an empty optional. Other exceptions, such as a failed allocation, still
// reach the caller.
std::optional<Value> tryDecode(const QByteArray& bytes, Format* format)
{
    try {
        return decode(bytes, format);
    } catch (const Error&) {
        return std::nullopt;
    }
}

} // namespace platform::plist

#pragma once

#include "Platform/Core/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

// Property lists in the binary ("bplist00") and XML formats.
//
// The value model keeps the kinds a property list can hold: dictionary (string
// keys, insertion order kept), array, string, data, signed 64-bit integer,
// real, Boolean, date and the keyed-archive UID. Reading and XML writing go
// through libplist, behind a bounded check of binary input (see
// checkBinaryStructure); its unsigned integers and silent parse failures stay
// behind this interface. Binary writing is our own. Failures come back as
// platform::Error values of the Cocoa domain (3840 for unreadable input, 3852
// for unwritable values).
namespace platform::plist {

enum class Format { Binary, Xml };

enum class Type { Boolean, Integer, Real, String, Data, Date, Array, Dictionary, Uid };

QString typeName(Type type);

// A point in time as property lists store it: seconds since
// 2001-01-01 00:00:00 UTC.
struct Date {
    double secondsSinceReferenceDate = 0;

    static Date fromDateTime(const QDateTime& dateTime);
    QDateTime toDateTime() const;
    bool operator==(const Date&) const = default;
};

// A keyed-archive object reference.
struct Uid {
    quint64 value = 0;
    bool operator==(const Uid&) const = default;
};

class Value;
using Array = std::vector<Value>;

// String-keyed dictionary that keeps the order in which keys were inserted
// (that order is the order written). Keys are unique; equality ignores order.
class Dictionary {
public:
    using Entry = std::pair<QString, Value>;

    Dictionary();
    Dictionary(std::initializer_list<Entry> entries);
    Dictionary(const Dictionary&);
    Dictionary(Dictionary&&) noexcept;
    Dictionary& operator=(const Dictionary&);
    Dictionary& operator=(Dictionary&&) noexcept;
    ~Dictionary();

    qsizetype size() const;
    bool isEmpty() const;
    bool contains(const QString& key) const { return find(key) != nullptr; }
    // The value under `key`, or null when there is none.
    const Value* find(const QString& key) const;
    Value* find(const QString& key);
    // Replaces the value of an existing key in place, else appends.
    void insert(const QString& key, Value value);
    bool remove(const QString& key);
    QStringList keys() const;
    const std::vector<Entry>& entries() const;

    bool operator==(const Dictionary& other) const;

private:
    std::vector<Entry> m_entries;
};

class Value {
public:
    Value(); // an empty dictionary
    Value(bool v);
    Value(int v);
    Value(qint64 v);
    // An unsigned integer; one beyond the range of qint64 stays unsigned.
    Value(quint64 v);
    Value(double v);
    Value(const QString& v);
    Value(const char* utf8);
    Value(const QByteArray& v);
    Value(Date v);
    Value(Uid v);
    Value(Array v);
    Value(Dictionary v);

    static Value fromDateTime(const QDateTime& dateTime) { return Value(Date::fromDateTime(dateTime)); }

    Type type() const;
    bool isBoolean() const { return type() == Type::Boolean; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isString() const { return type() == Type::String; }
    bool isData() const { return type() == Type::Data; }
    bool isDate() const { return type() == Type::Date; }
    bool isArray() const { return type() == Type::Array; }
    bool isDictionary() const { return type() == Type::Dictionary; }
    bool isUid() const { return type() == Type::Uid; }

    // Checked access: the value when it has that kind, else a Cocoa
    // CoderReadCorrupt (4864) error saying what was expected and found.
    bool asBool() const;
    // An integer beyond qint64 (an unsigned one above 2^63 - 1) is a
    // CoderReadCorrupt error here; asUnsignedInteger reads it.
    qint64 asInteger() const;
    // A non-negative integer; a negative one is a CoderReadCorrupt error.
    quint64 asUnsignedInteger() const;
    double asReal() const; // integers convert
    const QString& asString() const;
    const QByteArray& asData() const;
    Date asDate() const;
    Uid asUid() const;
    const Array& asArray() const;
    Array& asArray();
    const Dictionary& asDictionary() const;
    Dictionary& asDictionary();

    // Keyed access on a dictionary: the value under `key`; a Cocoa
    // CoderValueNotFound (4865) error when the key is absent, 4864 when this
    // is no dictionary.
    const Value& at(const QString& key) const;

    bool operator==(const Value& other) const;

private:
    Error mismatch(Type expected) const;
    // Integers are qint64, and quint64 only above the range of qint64.
    std::variant<Dictionary, bool, qint64, double, QString, QByteArray, Date, Uid, Array, quint64> m_v;
};

// Encodes a value. Binary output follows the "bplist00" layout that Apple's
// encoders write: top object first, equal strings, numbers, dates and data
// written once, integers in the fewest of 1, 2, 4 or 8 bytes (negative ones
// as 8-byte two's complement), reals as 8-byte doubles. Dates keep their full
// double in binary and whole seconds in XML. Throws a Cocoa
// PropertyListWriteInvalid (3852) error for values that could not be read
// back: strings or keys with U+0000, dates outside 1933-2069 (the range the
// underlying library reads), nesting deeper than MaxDepth.
QByteArray encode(const Value& value, Format format = Format::Binary);

// Pieces of the binary form, for a writer of one fixed shape that must give
// encode()'s bytes without building values.
namespace binary {
// The fewest of 1, 2, 4 or 8 bytes that hold `v`.
int widthFor(quint64 v);
void appendBigEndian(QByteArray& out, quint64 v, int width);
// An object's marker and length, as strings, data and containers begin.
void appendHeader(QByteArray& out, quint8 kind, quint64 length);
// The offset table and the trailer after the objects, whose offsets are
// given in object order; the first object is the top one.
void appendTrailer(QByteArray& out, std::span<const quint64> offsets, int refSize);
} // namespace binary

// Decodes a binary or XML property list. `format`, when given, receives the
// format found. Throws a Cocoa PropertyListReadCorrupt (3840) error for input
// that is not a readable property list, with the reason in the debug
// description.
Value decode(const QByteArray& bytes, Format* format = nullptr);

// decode() without the error, for callers that only need to know whether it
// worked.
std::optional<Value> tryDecode(const QByteArray& bytes, Format* format = nullptr);

// Inputs larger than this are refused unread.
constexpr qint64 MaxInputBytes = qint64(1) << 31;
// Deepest nesting of arrays and dictionaries accepted in either direction.
constexpr int MaxDepth = 512;
// Most objects a binary property list may hold, counting an object once per
// reference to it.
constexpr qint64 MaxObjectCount = 65536;

// Binary property lists are checked by a bounded walk of their structure
// before the underlying library reads them: trailer and offset table in range,
// every object inside the file and of a known kind, every reference in range,
// no object containing itself, nesting at most MaxDepth, at most
// MaxObjectCount objects, container and string sizes within the file, keys
// strings without U+0000. Returns an empty string when the structure is sound,
// else the reason. Exposed for tests.
QString checkBinaryStructure(const QByteArray& bytes);

} // namespace platform::plist

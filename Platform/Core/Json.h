/*
 * Turns values into JSON bytes and back through templates on the nlohmann type J, so the same
 * helpers serve both key orders. Writing checks the whole tree, dumps it and hands the text to
 * finishWrite. Reading starts with parse or tryParse. The "to" helpers then convert one value and
 * return nothing on failure, the "as" helpers turn a failure into an error carrying the key, and
 * the "require" and "optional" forms look the member up first. fromVariant and toVariant convert
 * whole trees by recursion.
 */
#pragma once

#include "Platform/Core/DateFormat.h"
#include "Platform/Core/Error.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QUuid>
#include <QVariant>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

// JSON over nlohmann-json, in the shapes our formats fix:
//  - key order per format: Sorted (ascending keys) or Ordered (the order
//    members were added, i.e. declared order);
//  - pretty (two-space indent, one member per line) or compact output;
//    "/" is written as is unless escapeSlashes is set;
//  - integers are exact 64-bit values; non-finite numbers are refused before
//    anything is written;
//  - dates as seconds since 2001-01-01 00:00:00 UTC (a double) or as RFC 3339
//    text with fractional seconds; data as Base64; UUIDs in upper case;
//    optionals left out when absent.
namespace platform::json {

using Sorted = nlohmann::json;
using Ordered = nlohmann::ordered_json;

// The style is not recorded in the JSON: the first gives a number, the second a string. A reader
// must pass the style the writer used, or toDate finds the wrong type and returns nothing.
enum class DateStyle { SecondsSinceReferenceDate, InternetDateTime };

struct WriteOptions {
    bool pretty = false;
    bool escapeSlashes = false;
};

// ---- errors -------------------------------------------------------------

// "The data couldn’t be read because it isn’t in the correct format." (Cocoa 4864)
Error corruptError(const QString& debugDescription);
// A required member is missing (Cocoa 4865).
Error missingValueError(const QString& key);
// A member has the wrong type or an unusable value (Cocoa 4864).
Error typeMismatchError(const QString& key, const QString& expected);
// A value that JSON cannot hold, e.g. NaN (Cocoa 4866).
Error invalidValueError(const QString& debugDescription);

// ---- text conversions ---------------------------------------------------

inline std::string utf8(const QString& s) { return s.toStdString(); }
inline QString qstring(const std::string& s) { return QString::fromStdString(s); }

// ---- reading and writing ------------------------------------------------

namespace detail {
// Walks arrays and objects recursively and stops at the first NaN or infinity. The check has to
// come before dump, because nlohmann writes such numbers as null without reporting an error.
template<class J>
bool allFinite(const J& j)
{
    switch (j.type()) {
    case nlohmann::detail::value_t::number_float:
        return std::isfinite(j.template get<double>());
    case nlohmann::detail::value_t::array:
    case nlohmann::detail::value_t::object:
        for (const auto& element : j)
            if (!allFinite(element))
                return false;
        return true;
    default:
        return true;
    }
}
QByteArray finishWrite(std::string text, const WriteOptions& options);
} // namespace detail

// Throws invalidValueError when a number is NaN or infinite.
template<class J>
QByteArray write(const J& value, const WriteOptions& options = {})
{
    if (!detail::allFinite(value))
        throw invalidValueError(QStringLiteral("Unable to encode a non-finite number in JSON"));
    return detail::finishWrite(value.dump(options.pretty ? 2 : -1, ' ', false, nlohmann::detail::error_handler_t::replace),
                               options);
}

// Parses a whole document (any top-level value); throws corruptError on bad input.
template<class J = Sorted>
J parse(const QByteArray& bytes)
{
    try {
        // The end of the input is given explicitly, so a zero byte inside it does not cut the
        // document short. When a key is repeated in an object, the last value wins.
        return J::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const nlohmann::json::exception& e) {
        // Sorted and Ordered share one exception base class in nlohmann, so this single catch
        // serves both. Other exceptions, such as a failed allocation, pass through unchanged.
        throw corruptError(QString::fromUtf8(e.what()));
    }
}

// The variant for input that may well not be JSON: bad text gives nothing instead of an exception,
// and the reason is lost.
template<class J = Sorted>
std::optional<J> tryParse(const QByteArray& bytes)
{
    // With the last argument false, the parser reports failure by returning a discarded value,
    // which must be tested before use. A document that is just null is not discarded and comes
    // back as a value.
    J out = J::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    if (out.is_discarded())
        return std::nullopt;
    return out;
}

// ---- value helpers ------------------------------------------------------

template<class J>
J date(const QDateTime& d, DateStyle style)
{
    if (style == DateStyle::SecondsSinceReferenceDate)
        return J(text::secondsSinceReferenceDate(d));
    return J(utf8(text::formatInternetDateTime(d, true)));
}

// Returns nothing for a wrong type or an unusable value and leaves the error to asDate, which
// knows the key.
template<class J>
std::optional<QDateTime> toDate(const J& j, DateStyle style)
{
    if (style == DateStyle::SecondsSinceReferenceDate) {
        // Accepts integers as well as floats, so both 0 and 0.0 mean the reference date itself.
        if (!j.is_number())
            return std::nullopt;
        const double s = j.template get<double>();
        // Parsed text cannot get here with an infinity, as nlohmann refuses numbers that overflow
        // a double, but a J built in code can.
        if (!std::isfinite(s))
            return std::nullopt;
        return text::dateFromSecondsSinceReferenceDate(s);
    }
    if (!j.is_string())
        return std::nullopt;
    return text::parseInternetDateTime(qstring(j.template get<std::string>()));
}

inline std::string base64(const QByteArray& data) { return data.toBase64().toStdString(); }

// An empty string is valid Base64 and gives an empty array, which differs from the nothing
// returned for a failure.
template<class J>
std::optional<QByteArray> toData(const J& j)
{
    if (!j.is_string())
        return std::nullopt;
    // Without the abort flag Qt skips characters outside the Base64 alphabet and decodes the rest,
    // so damaged text would pass as different data.
    const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(j.template get<std::string>()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return *decoded;
}

// "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"
inline std::string uuid(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper().toStdString(); }

// Accepts just the plain 36-character form with hyphens; the hex digits may be in either case,
// although uuid writes upper case.
template<class J>
std::optional<QUuid> toUuid(const J& j)
{
    if (!j.is_string())
        return std::nullopt;
    const QString s = qstring(j.template get<std::string>());
    // QUuid also reads the 38-character form in braces, so the length is checked first to keep
    // that out.
    if (s.size() != 36)
        return std::nullopt;
    const QUuid id(s);
    // QUuid reports unreadable text as a null id. The nil UUID gives the same result legitimately,
    // so the text itself decides which case this is.
    if (id.isNull() && s != QLatin1String("00000000-0000-0000-0000-000000000000"))
        return std::nullopt;
    return id;
}

// Sets `key` only when the optional holds a value.
template<class J, class T>
void setOptional(J& object, const char* key, const std::optional<T>& value)
{
    // An empty optional does not remove anything: a member already stored under the key keeps its
    // value.
    if (value)
        object[key] = *value;
}

// QVariant <-> JSON: maps, lists, bool, integers, doubles, strings; data as
// Base64, dates in `style`, UUIDs in upper case; an invalid or null variant is null.
template<class J>
J fromVariant(const QVariant& v, DateStyle style = DateStyle::SecondsSinceReferenceDate);
template<class J>
QVariant toVariant(const J& j);

// ---- reading members with errors ------------------------------------------
// Each throws missingValueError / typeMismatchError; the optional forms give
// nothing for a missing member or null, and still throw on a wrong type.

template<class J>
const J& member(const J& object, const char* key)
{
    if (!object.is_object())
        throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("object"));
    const auto it = object.find(key);
    // An explicit null counts as missing, so callers of member do not have to handle null
    // themselves.
    if (it == object.end() || it->is_null())
        throw missingValueError(QString::fromUtf8(key));
    // The reference points into the object, so it holds only while the object lives and is not
    // changed. Adding a member to an Ordered object can move the existing ones.
    return *it;
}

// The pointer refers into the object and has the same lifetime limits as the reference from
// member. A parent that is not an object is still an error, even though the member is optional.
template<class J>
const J* optionalMember(const J& object, const char* key)
{
    if (!object.is_object())
        throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("object"));
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

// Here and in the other "as" helpers the key plays no part in the conversion; it is passed along
// for the error.
template<class J>
QString asString(const J& j, const char* key)
{
    if (!j.is_string())
        throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("string"));
    return qstring(j.template get<std::string>());
}

// There is no coercion: 0, 1 and "true" are all refused.
template<class J>
bool asBool(const J& j, const char* key)
{
    if (!j.is_boolean())
        throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("bool"));
    return j.template get<bool>();
}

// Integers: exact integers, or a float with no fractional part inside the range.
template<class J>
qint64 asInt(const J& j, const char* key)
{
    // This test must come before is_number_integer, which is also true for unsigned values.
    // Otherwise 9223372036854775808 would skip the range check and wrap to a negative number.
    if (j.is_number_unsigned()) {
        const auto u = j.template get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("Int64"));
        return qint64(u);
    }
    if (j.is_number_integer())
        return j.template get<std::int64_t>();
    if (j.is_number_float()) {
        const double d = j.template get<double>();
        // The upper bound is exclusive because 2^63 is exact as a double but one above the largest
        // qint64, while -2^63 fits and is allowed. The range is tested before the cast, which is
        // undefined outside it. So 1e3 gives 1000, while 3.5 and 1e19 fall through to the error.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
    }
    throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("Int64"));
}

// Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
template<class J>
double asDouble(const J& j, const char* key)
{
    if (!j.is_number())
        throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("Double"));
    return j.template get<double>();
}

template<class J>
QDateTime asDate(const J& j, const char* key, DateStyle style)
{
    // A wrong JSON type and a string that is no date both arrive here as an empty result, so they
    // give the same error.
    if (auto d = toDate(j, style))
        return *d;
    throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("Date"));
}

template<class J>
QByteArray asData(const J& j, const char* key)
{
    // Tests the optional, not the bytes, so empty data is returned as a valid value.
    if (auto d = toData(j))
        return *d;
    throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("Data"));
}

template<class J>
QUuid asUuid(const J& j, const char* key)
{
    // The nil UUID passes this test, since the optional holds a value even when the id in it is
    // null.
    if (auto u = toUuid(j))
        return *u;
    throw typeMismatchError(QString::fromUtf8(key), QStringLiteral("UUID"));
}

// member runs first, so in all the "require" forms a null is reported as a missing value (4865)
// and not as a type mismatch (4864).
template<class J> QString requireString(const J& o, const char* k) { return asString(member(o, k), k); }
template<class J> bool requireBool(const J& o, const char* k) { return asBool(member(o, k), k); }
template<class J> qint64 requireInt(const J& o, const char* k) { return asInt(member(o, k), k); }
template<class J> double requireDouble(const J& o, const char* k) { return asDouble(member(o, k), k); }
template<class J> QDateTime requireDate(const J& o, const char* k, DateStyle s) { return asDate(member(o, k), k, s); }
template<class J> QByteArray requireData(const J& o, const char* k) { return asData(member(o, k), k); }
template<class J> QUuid requireUuid(const J& o, const char* k) { return asUuid(member(o, k), k); }

// In the "optional" forms the value is converted inside the if, while the pointer is valid, and
// returned by value. The result does not depend on the object afterwards.
template<class J> std::optional<QString> optionalString(const J& o, const char* k)
{ if (auto* m = optionalMember(o, k)) return asString(*m, k); return std::nullopt; }
template<class J> std::optional<bool> optionalBool(const J& o, const char* k)
{ if (auto* m = optionalMember(o, k)) return asBool(*m, k); return std::nullopt; }
template<class J> std::optional<qint64> optionalInt(const J& o, const char* k)
{ if (auto* m = optionalMember(o, k)) return asInt(*m, k); return std::nullopt; }
template<class J> std::optional<double> optionalDouble(const J& o, const char* k)
{ if (auto* m = optionalMember(o, k)) return asDouble(*m, k); return std::nullopt; }
template<class J> std::optional<QDateTime> optionalDate(const J& o, const char* k, DateStyle s)
{ if (auto* m = optionalMember(o, k)) return asDate(*m, k, s); return std::nullopt; }
template<class J> std::optional<QByteArray> optionalData(const J& o, const char* k)
{ if (auto* m = optionalMember(o, k)) return asData(*m, k); return std::nullopt; }
template<class J> std::optional<QUuid> optionalUuid(const J& o, const char* k)
{ if (auto* m = optionalMember(o, k)) return asUuid(*m, k); return std::nullopt; }

// ---- QVariant conversion (definitions) -------------------------------------

template<class J>
J fromVariant(const QVariant& v, DateStyle style)
{
    // In Qt 6 a variant that holds a null QString is not itself null, so it goes on to the switch
    // and becomes "" instead of null.
    if (!v.isValid() || v.isNull())
        return J();
    switch (v.typeId()) {
    case QMetaType::Bool:
        return J(v.toBool());
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Char:
    case QMetaType::SChar:
        return J(std::int64_t(v.toLongLong()));
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UChar:
        // Kept unsigned so that values above the qint64 maximum stay exact.
        return J(std::uint64_t(v.toULongLong()));
    case QMetaType::Float:
    case QMetaType::Double:
        // NaN and infinity are let through here; write refuses them later.
        return J(v.toDouble());
    case QMetaType::QString:
        return J(utf8(v.toString()));
    case QMetaType::QByteArray:
        return J(base64(v.toByteArray()));
    case QMetaType::QDateTime:
        return date<J>(v.toDateTime(), style);
    case QMetaType::QUuid:
        return J(uuid(v.toUuid()));
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        J array = J::array();
        // A string list is converted too, because toList wraps its strings in variants. Null
        // elements become JSON null, so positions do not shift.
        for (const QVariant& e : v.toList())
            array.push_back(fromVariant<J>(e, style));
        return array;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        J object = J::object();
        // A hash is turned into a map first, so an Ordered result has its keys in ascending order
        // and not in the hash's arbitrary order.
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            object[utf8(it.key())] = fromVariant<J>(it.value(), style);
        return object;
    }
    default:
        // Other types are written as their text form, for example a QDate as ISO text. A type that
        // has no conversion to a string becomes "".
        return J(utf8(v.toString()));
    }
}

// Not a full inverse of fromVariant: data, ISO dates and UUIDs come back as plain strings, since
// nothing in the JSON marks them.
template<class J>
QVariant toVariant(const J& j)
{
    switch (j.type()) {
    case nlohmann::detail::value_t::null:
        // Gives a valid variant holding a null pointer, which fromVariant turns back into JSON
        // null.
        return QVariant::fromValue(nullptr);
    case nlohmann::detail::value_t::boolean:
        return QVariant(j.template get<bool>());
    case nlohmann::detail::value_t::number_integer:
        return QVariant(qint64(j.template get<std::int64_t>()));
    case nlohmann::detail::value_t::number_unsigned: {
        const auto u = j.template get<std::uint64_t>();
        // The parser stores a plain 5 as unsigned. Values that fit become qint64, so callers see
        // one integer type; from 9223372036854775808 upwards they get quint64.
        if (u <= std::uint64_t(std::numeric_limits<qint64>::max()))
            return QVariant(qint64(u));
        return QVariant(quint64(u));
    }
    case nlohmann::detail::value_t::number_float:
        return QVariant(j.template get<double>());
    case nlohmann::detail::value_t::string:
        return QVariant(qstring(j.template get<std::string>()));
    case nlohmann::detail::value_t::array: {
        QVariantList list;
        for (const auto& e : j)
            list.append(toVariant(e));
        return list;
    }
    case nlohmann::detail::value_t::object: {
        QVariantMap map;
        // QVariantMap sorts by key, so the member order of an Ordered object is lost here.
        for (auto it = j.begin(); it != j.end(); ++it)
            map.insert(qstring(it.key()), toVariant(it.value()));
        return map;
    }
    default:
        // Binary and discarded values end here and give an invalid variant.
        return {};
    }
}

} // namespace platform::json

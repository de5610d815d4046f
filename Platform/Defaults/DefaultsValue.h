#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>

#include <optional>

// Values kept by user defaults, and the rules for reading one kind of value
// as another.
//
// A stored value is one of: Bool, 64-bit integer (qint64), Double, String,
// Data (QByteArray), Date (QDateTime, millisecond precision), array
// (QVariantList) or dictionary (QVariantMap with string keys) of those. Each
// keeps its kind: Bool false, the integer 0, an empty dictionary and empty
// data are four different values.
namespace platform::defaults {

// The stored form of `value`: integer types become qint64, float becomes
// double, QStringList an array, QVariantHash a dictionary, dates UTC.
// Nothing for values defaults cannot hold (and for null/invalid).
std::optional<QVariant> normalized(const QVariant& value);

// Same kind and same value (a Bool true is not the integer 1).
bool sameValue(const QVariant& a, const QVariant& b);

// The reading rules (absent = an invalid QVariant):
//  Bool:    Bool as is; a number is true when not 0; a string is true when,
//           after leading blanks, an optional sign and leading zeros, it
//           starts with "Y", "y", "T", "t" or a digit 1-9 ("YES", "true",
//           "TRUE", "1", "007"); "0.3", "NO", "abc" are false; others false.
//  Integer: a number (Double cut toward zero, saturated; Bool as 0/1); a
//           string's leading decimal integer ("42abc" -> 42, "0.3" -> 0,
//           saturated); anything else 0.
//  Double:  a number; a string's leading decimal number ("0.3", "1e3",
//           " -2.5x"); anything else 0.
//  String:  a string; a number as its decimal text (true -> "1", false ->
//           "0", 0.5 -> "0.5", 2.0 -> "2"); anything else absent.
//  Data, array, dictionary, date: only a value of that kind; a string where
//           data is expected counts as absent.
//  String array: an array whose elements are all strings.
bool boolValue(const QVariant& value);
qint64 integerValue(const QVariant& value);
double doubleValue(const QVariant& value);
std::optional<QString> stringValue(const QVariant& value);
std::optional<QByteArray> dataValue(const QVariant& value);
std::optional<QVariantList> arrayValue(const QVariant& value);
std::optional<QStringList> stringArrayValue(const QVariant& value);
std::optional<QVariantMap> dictionaryValue(const QVariant& value);
std::optional<QDateTime> dateValue(const QVariant& value);

// A short readable form for logs and export texts: dictionaries as
// ["key": value, ...], arrays as [a, b], strings and numbers as their text.
QString describe(const QVariant& value);

} // namespace platform::defaults

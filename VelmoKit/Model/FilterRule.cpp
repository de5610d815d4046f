/*
 * Turns the rule of a smart list into stored JSON and back, and gives the rule types their text
 * names, defaults and hashes. FilterRule::encode and FilterRule::decode hand over to the
 * filterrulejson functions, which nest the same way in both directions: rule, then condition, then
 * creation date. The strings from the rawValue functions double as JSON member names and values,
 * so changing one makes rules already stored under it unreadable or read differently. Decoding
 * reports bad input by throwing and returns no partial rule.
 */
#include "VelmoKit/Model/FilterRule.h"

#include "Platform/Core/DateFormat.h"
#include "Platform/Core/Error.h"

#include <QHashFunctions>
#include <QLocale>

#include <cmath>

using namespace platform;
using Json = json::Ordered;

namespace {

const char* const kRuleName = "ruleName";
const char* const kComposeType = "composeType";
const char* const kPredicateTypes = "predicateTypes";
const char* const kDynamicDate = "dynamicDate";
const char* const kStaticDate = "staticDate";

// A decoding error whose reason is not a single member (Cocoa 4864).
Error dataCorrupted(const QString& debugDescription)
{
    Error e(ErrorDomain::Cocoa, CocoaError::CoderReadCorrupt,
            QStringLiteral("The data couldn\u2019t be read because it isn\u2019t in the correct format."));
    e.setUserInfoValue(Error::DebugDescriptionKey, debugDescription);
    return e;
}

// The date `seconds` after the reference date; none outside the range of
// dates (a rule read from a peer may hold any number).
std::optional<QDateTime> staticDateFromSeconds(double seconds)
{
    // Rounds to the nearest millisecond, so 1.0006 gives 1001 where a plain cast would give 1000.
    // A huge finite input can become infinite in the multiplication; the range test rejects that,
    // and its negated form rejects NaN too.
    const double msecs = std::round(seconds * 1000.0);
    // Doubles in [-2^63, 2^63) convert to qint64 exactly.
    if (!(msecs >= -0x1p63 && msecs < 0x1p63))
        return std::nullopt;
    qint64 sinceEpoch = 0;
    // Moving from the reference date to the Unix epoch can overflow even when the cast was in
    // range. Signed overflow is undefined in C++, so the builtin reports it instead.
    if (__builtin_add_overflow(qint64(msecs), text::referenceDate().toMSecsSinceEpoch(), &sinceEpoch))
        return std::nullopt;
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(sinceEpoch, Qt::UTC);
    if (!date.isValid())
        return std::nullopt;
    return date;
}

// Each decoder calls this first, so a value of the wrong shape is reported as a type mismatch
// naming `what` before a member is looked up in it.
void requireObject(const Json& j, const char* what)
{
    if (!j.is_object())
        throw json::typeMismatchError(QString::fromUtf8(what), QStringLiteral("Dictionary<String, Any>"));
}

} // namespace

// Takes the full 64-bit number so that the test runs before narrowing: 4294967297 cut to 32 bits
// would pass for 1.
std::optional<ComposeType> composeTypeFromRawValue(qint64 raw)
{
    if (raw == 0 || raw == 1)
        return ComposeType(raw);
    return std::nullopt;
}

// The names are written to stored rules. The switch has no default, which lets the compiler warn
// about a period without a name; the final return covers values outside the enumerators.
QString rawValue(DynamicDateType type)
{
    switch (type) {
    case DynamicDateType::today: return QStringLiteral("today");
    case DynamicDateType::yesterday: return QStringLiteral("yesterday");
    case DynamicDateType::thisWeek: return QStringLiteral("thisWeek");
    case DynamicDateType::thisMonth: return QStringLiteral("thisMonth");
    case DynamicDateType::thisYear: return QStringLiteral("thisYear");
    }
    return {};
}

// Searches allDynamicDateTypes through rawValue, so each name is spelled in one place. A new
// period must also join that array, or its own stored name will not be found. The comparison is
// case-sensitive: "Today" gives nothing.
std::optional<DynamicDateType> dynamicDateTypeFromRawValue(const QString& raw)
{
    for (auto t : allDynamicDateTypes) {
        if (rawValue(t) == raw)
            return t;
    }
    return std::nullopt;
}

QString PredicateType::rawValue(Kind kind)
{
    switch (kind) {
    case Kind::appBundleID: return QStringLiteral("appBundleID");
    case Kind::creationDate: return QStringLiteral("creationDate");
    case Kind::uniformType: return QStringLiteral("uniformType");
    case Kind::containText: return QStringLiteral("containText");
    case Kind::fileExtension: return QStringLiteral("fileExtension");
    }
    return {};
}

// Inverse of rawValue by the same kind of search, over allKinds; an unknown name gives nothing.
std::optional<PredicateType::Kind> PredicateType::kindFromRawValue(const QString& raw)
{
    for (auto k : allKinds) {
        if (rawValue(k) == raw)
            return k;
    }
    return std::nullopt;
}

PredicateType PredicateType::defaultPredicate(Kind kind)
{
    switch (kind) {
    case Kind::appBundleID: return appBundleID(defaultAppBundleID);
    case Kind::creationDate: return creationDate(CreationDateType::dynamicDate(DynamicDateType::today));
    case Kind::uniformType: return uniformType(QStringLiteral("public.text"));
    case Kind::containText: return containText(QString(""));
    case Kind::fileExtension: return fileExtension(QString(""));
    }
    return containText(QString(""));
}

QString PredicateType::debugDescription() const
{
    switch (m_kind) {
    case Kind::appBundleID: return QStringLiteral("App Bundle ID: ") + m_string;
    case Kind::creationDate:
        // m_date can be dereferenced here because the private constructors fill it exactly when
        // the kind is creationDate. The leading :: is needed, since the member rawValue hides the
        // free function for periods.
        if (m_date->isDynamic())
            return QStringLiteral("Dynamic Date: ") + ::rawValue(m_date->dynamicValue());
        // The fixed +0000 suffix relies on CreationDateType::staticDate having converted the date
        // to UTC.
        return QStringLiteral("Static Date: ")
            + text::formatDate(m_date->staticValue(), QStringLiteral("yyyy-MM-dd HH:mm:ss"))
            + QStringLiteral(" +0000");
    case Kind::uniformType: return QStringLiteral("Content Type: ") + m_string;
    case Kind::containText: return QStringLiteral("Contain Text: ") + m_string;
    case Kind::fileExtension: return QStringLiteral("File Extension: ") + m_string;
    }
    return {};
}

// Only the leading run of stars, dots and white space is removed, so "*.tar.GZ" gives "tar.gz" and
// "pdf*" keeps its star. Lower case gives one spelling for extensions that differ only in case.
std::optional<QString> PredicateType::normalizedFileExtension(const QString& text)
{
    const QString trimmed = text.trimmed();
    qsizetype i = 0;
    while (i < trimmed.size() && (trimmed[i] == u'*' || trimmed[i] == u'.' || trimmed[i].isSpace()))
        ++i;
    if (i >= trimmed.size())
        return std::nullopt;
    return trimmed.mid(i).toLower();
}

FilterRule FilterRule::defaultRule()
{
    return FilterRule{QString(""), ComposeType::all,
                      {PredicateType::creationDate(CreationDateType::dynamicDate(DynamicDateType::today))}};
}

QByteArray FilterRule::encode() const
{
    return json::write(filterrulejson::encode(*this));
}

// Errors from parsing and from the nested decoders pass straight through to the caller.
FilterRule FilterRule::decode(const QByteArray& bytes)
{
    return filterrulejson::decodeFilterRule(json::parse<Json>(bytes));
}

// The leading 0 or 1 keeps a period and a fixed date apart even when their numbers agree. Hashing
// the instant in milliseconds agrees with QDateTime equality, which also compares instants; equal
// values must hash alike.
size_t qHash(const CreationDateType& value, size_t seed)
{
    if (value.isDynamic())
        return qHashMulti(seed, 0, int(value.dynamicValue()));
    return qHashMulti(seed, 1, value.staticValue().toMSecsSinceEpoch());
}

size_t qHash(const PredicateType& value, size_t seed)
{
    seed = qHashMulti(seed, int(value.kind()), value.stringValue());
    if (value.creationDateValue())
        seed = qHash(*value.creationDateValue(), seed);
    return seed;
}

// Each condition's hash seeds the next, so order counts, as it does in the list comparison of
// operator==. A field added to the rule and compared there may be left out here, but a field
// hashed here must also be compared.
size_t qHash(const FilterRule& value, size_t seed)
{
    seed = qHashMulti(seed, value.ruleName, int(value.composeType), value.predicateTypes.size());
    for (const auto& p : value.predicateTypes)
        seed = qHash(p, seed);
    return seed;
}

namespace filterrulejson {

// Writes exactly one member, whose name tells the decoder which case it holds. The number is in
// seconds from the reference date, the unit staticDateFromSeconds expects.
Json encode(const CreationDateType& value)
{
    Json j = Json::object();
    if (value.isDynamic())
        j[kDynamicDate] = json::utf8(rawValue(value.dynamicValue()));
    else
        j[kStaticDate] = json::date<Json>(value.staticValue(), json::DateStyle::SecondsSinceReferenceDate);
    return j;
}

// The single member's name carries the kind, as in {"fileExtension":"pdf"}. Only creationDate
// nests an object; the other four kinds store their string directly.
Json encode(const PredicateType& value)
{
    Json j = Json::object();
    const std::string key = json::utf8(PredicateType::rawValue(value.kind()));
    if (value.kind() == PredicateType::Kind::creationDate)
        j[key] = encode(*value.creationDateValue());
    else
        j[key] = json::utf8(value.stringValue());
    return j;
}

Json encode(const FilterRule& value)
{
    Json j = Json::object();
    j[kRuleName] = json::utf8(value.ruleName);
    // Stored as the number 0 or 1, which composeTypeFromRawValue checks on the way back.
    j[kComposeType] = int(value.composeType);
    Json conditions = Json::array();
    for (const auto& p : value.predicateTypes)
        conditions.push_back(encode(p));
    j[kPredicateTypes] = std::move(conditions);
    return j;
}

CreationDateType decodeCreationDate(const Json& j)
{
    requireObject(j, "creationDate");
    // Writers write one member; with both, the dynamic one is read.
    if (const auto it = j.find(kDynamicDate); it != j.end()) {
        if (!it->is_string())
            throw json::typeMismatchError(QString::fromUtf8(kDynamicDate), QStringLiteral("String"));
        // An unknown period reads as today.
        const auto type = dynamicDateTypeFromRawValue(json::qstring(it->get<std::string>()));
        // The fallback loses the original name: a rule read with "lastWeek" is written back as
        // "today". Only an unknown string is tolerated; a value of another type has already
        // thrown.
        return CreationDateType::dynamicDate(type.value_or(DynamicDateType::today));
    }
    if (const auto it = j.find(kStaticDate); it != j.end()) {
        // The type test must come first, because || then skips the conversion for values that are
        // not numbers.
        if (!it->is_number() || !std::isfinite(it->get<double>()))
            throw json::typeMismatchError(QString::fromUtf8(kStaticDate), QStringLiteral("Double"));
        const auto date = staticDateFromSeconds(it->get<double>());
        // A finite number can still lie outside the dates that can be represented, such as 1e300.
        // That counts as corrupt data rather than a wrong type, and the message quotes the number
        // in its shortest exact form.
        if (!date)
            throw dataCorrupted(QStringLiteral("Date %1 is out of range.")
                                    .arg(QString::number(it->get<double>(), 'g', QLocale::FloatingPointShortest)));
        return CreationDateType::staticDate(*date);
    }
    throw dataCorrupted(QStringLiteral("Unable to decode CreationDateType: no coding key found."));
}

PredicateType decodePredicateType(const Json& j)
{
    requireObject(j, "predicateTypes");
    // Members of other names are ignored; with several known ones, the first
    // kind in declaration order is read.
    for (const auto kind : PredicateType::allKinds) {
        const std::string key = json::utf8(PredicateType::rawValue(kind));
        const auto it = j.find(key);
        if (it == j.end())
            continue;
        // Handled before the null and string tests because its payload is an object. A null here
        // is therefore reported by requireObject as a type mismatch, while a null for a string
        // kind is a missing value.
        if (kind == PredicateType::Kind::creationDate)
            return PredicateType::creationDate(decodeCreationDate(*it));
        if (it->is_null())
            throw json::missingValueError(PredicateType::rawValue(kind));
        if (!it->is_string())
            throw json::typeMismatchError(PredicateType::rawValue(kind), QStringLiteral("String"));
        const QString value = json::qstring(it->get<std::string>());
        switch (kind) {
        case PredicateType::Kind::appBundleID: return PredicateType::appBundleID(value);
        case PredicateType::Kind::uniformType: return PredicateType::uniformType(value);
        case PredicateType::Kind::containText: return PredicateType::containText(value);
        case PredicateType::Kind::fileExtension: return PredicateType::fileExtension(value);
        // Cannot be reached, since creationDate returned above; the case keeps the switch complete
        // without a default.
        case PredicateType::Kind::creationDate: break;
        }
    }
    throw dataCorrupted(QStringLiteral("Unable to decode PredicateType: no coding key found."));
}

// Members are checked in the order name, compose type, conditions, so the first bad one decides
// the error.
FilterRule decodeFilterRule(const Json& j)
{
    requireObject(j, "FilterRule");
    FilterRule rule;
    rule.ruleName = json::requireString(j, kRuleName);
    const qint64 compose = json::requireInt(j, kComposeType);
    const auto composeType = composeTypeFromRawValue(compose);
    if (!composeType)
        throw dataCorrupted(QStringLiteral("Cannot initialize ComposeType from invalid Int value %1").arg(compose));
    rule.composeType = *composeType;
    const Json& conditions = json::member(j, kPredicateTypes);
    if (!conditions.is_array())
        throw json::typeMismatchError(QString::fromUtf8(kPredicateTypes), QStringLiteral("Array<Any>"));
    // One condition that fails to decode rejects the whole rule. An empty array is accepted and
    // leaves the rule without conditions.
    for (const auto& c : conditions)
        rule.predicateTypes.append(decodePredicateType(c));
    return rule;
}

} // namespace filterrulejson

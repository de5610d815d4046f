/*
 * Builds diagnostic events from checked parts and turns them into JSON and back. Empty names are
 * handled in two ways: the public constructors treat them as a programming mistake and end the
 * program, while decode tests the text first and throws, so bad stored data stays an ordinary
 * error. Encoding works from the inside out, with the event calling the encoders for its source
 * and metadata. Decoding reads the same keys and builds the event only once each part has been
 * accepted. The form of timestamps is left to the caller, who passes the date encoder or decoder.
 */
#include "DiagnosticsKit/DiagnosticEvent.h"

#include <QHash>
#include <QtGlobal>

#include <cmath>
#include <cstdlib>
#include <limits>

using Json = platform::json::Sorted;

namespace {

// Position is meaning in both tables: rawValue indexes them with the enum's integer value and
// fromRawValue casts the index back. A new or moved enumerator needs the same change here, in the
// loop bounds 5 and 6, and in allCases. The texts also go into the JSON, so changing one makes
// events already written with it fail to decode.
const char* const kLevelTexts[] = {"debug", "info", "notice", "error", "fault"};
const char* const kOutcomeTexts[] = {"success", "failure", "timeout", "denied", "cancelled", "recovered"};

// Ends the program instead of throwing, so no object with an empty name can come out of the
// constructors that call this.
[[noreturn]] void emptyNameFailure(const char* what)
{
    qFatal("DiagnosticsKit: %s must not be empty", what);
    std::abort();
}

// A whole number within the signed 64-bit range, from any JSON number.
std::optional<qint64> wholeInt64(const Json& j)
{
    // Unsigned numbers are taken first so that one above 2^63 - 1 is refused here rather than
    // converted to a signed value.
    if (j.is_number_unsigned()) {
        const auto u = j.get<std::uint64_t>();
        if (u > std::uint64_t(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(u);
    }
    if (j.is_number_integer())
        return j.get<std::int64_t>();
    if (j.is_number_float()) {
        const double d = j.get<double>();
        // The bounds differ on purpose: -2^63 is a valid qint64 and an exact double, while 2^63 is
        // one past the largest qint64, and converting it would be undefined. So 1e3 gives 1000,
        // while 3.5 and 1e19 give nothing.
        if (std::isfinite(d) && std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return qint64(d);
    }
    return std::nullopt;
}

platform::Error corrupt(const QString& what)
{
    return platform::json::corruptError(what);
}

} // namespace

namespace DiagnosticLevels {
QString rawValue(DiagnosticLevel level) { return QString::fromLatin1(kLevelTexts[int(level)]); }
std::optional<DiagnosticLevel> fromRawValue(const QString& text)
{
    // The match is exact and case-sensitive: "error" is found, "Error" is not.
    for (int i = 0; i < 5; ++i)
        if (text == QLatin1String(kLevelTexts[i]))
            return DiagnosticLevel(i);
    return std::nullopt;
}
const std::vector<DiagnosticLevel>& allCases()
{
    static const std::vector<DiagnosticLevel> all{DiagnosticLevel::debug, DiagnosticLevel::info,
                                                  DiagnosticLevel::notice, DiagnosticLevel::error,
                                                  DiagnosticLevel::fault};
    return all;
}
} // namespace DiagnosticLevels

namespace DiagnosticOutcomes {
QString rawValue(DiagnosticOutcome outcome) { return QString::fromLatin1(kOutcomeTexts[int(outcome)]); }
std::optional<DiagnosticOutcome> fromRawValue(const QString& text)
{
    for (int i = 0; i < 6; ++i)
        if (text == QLatin1String(kOutcomeTexts[i]))
            return DiagnosticOutcome(i);
    return std::nullopt;
}
const std::vector<DiagnosticOutcome>& allCases()
{
    static const std::vector<DiagnosticOutcome> all{DiagnosticOutcome::success, DiagnosticOutcome::failure,
                                                    DiagnosticOutcome::timeout, DiagnosticOutcome::denied,
                                                    DiagnosticOutcome::cancelled, DiagnosticOutcome::recovered};
    return all;
}
} // namespace DiagnosticOutcomes

DiagnosticEventName::DiagnosticEventName(const QString& rawValue)
    : m_rawValue(rawValue)
{
    if (m_rawValue.isEmpty())
        emptyNameFailure("DiagnosticEventName");
}

const DiagnosticEventName& DiagnosticEventName::appLaunch()
{
    // Built on the first call and shared afterwards, so the returned reference stays valid for
    // later callers.
    static const DiagnosticEventName name("app.launch");
    return name;
}

const DiagnosticEventName& DiagnosticEventName::appTerminate()
{
    static const DiagnosticEventName name("app.terminate");
    return name;
}

DiagnosticProcess::DiagnosticProcess(const QString& rawValue)
    : m_rawValue(rawValue)
{
    if (m_rawValue.isEmpty())
        emptyNameFailure("DiagnosticProcess");
}

const DiagnosticProcess& DiagnosticProcess::main()
{
    static const DiagnosticProcess process("main");
    return process;
}

size_t qHash(const DiagnosticEventName& name, size_t seed) { return qHash(name.rawValue(), seed); }
size_t qHash(const DiagnosticProcess& process, size_t seed) { return qHash(process.rawValue(), seed); }

DiagnosticSource::DiagnosticSource(const QString& application, DiagnosticProcess process)
    : application(application)
    , process(std::move(process))
{
    if (this->application.isEmpty())
        emptyNameFailure("DiagnosticSource.application");
}

// Converts to whole milliseconds and saturates instead of overflowing. NaN becomes 0, and the
// infinities become the largest and smallest qint64.
DiagnosticDuration DiagnosticDuration::fromSeconds(double seconds)
{
    constexpr qint64 maxValue = std::numeric_limits<qint64>::max();
    constexpr qint64 minValue = std::numeric_limits<qint64>::min();
    if (std::isnan(seconds))
        return DiagnosticDuration(0);
    if (std::isinf(seconds))
        return DiagnosticDuration(seconds > 0 ? maxValue : minValue);
    // A large finite input can still overflow to infinity here (1e306 * 1000), and the two
    // comparisons below catch that as well. They must come before the cast, because converting an
    // out-of-range double to qint64 is undefined.
    const double product = seconds * 1000.0;
    if (product >= 9223372036854775808.0)
        return DiagnosticDuration(maxValue);
    if (product <= -9223372036854775808.0)
        return DiagnosticDuration(minValue);
    // Halves round away from zero: 0.0625 s is 62.5 ms and becomes 63, and -0.0625 s becomes -63.
    // Rounding cannot push the value past the limits tested above, since doubles that large are
    // already whole.
    return DiagnosticDuration(qint64(std::round(product)));
}

QVariant DiagnosticValue::plainValue() const
{
    // Each dereference below relies on kind() having named that alternative, so a case must use
    // the accessor of its own kind.
    switch (kind()) {
    case Kind::string:
        return *string();
    case Kind::integer:
        return QVariant::fromValue(*integer());
    case Kind::double_:
        return *doubleValue();
    case Kind::boolean:
        return *boolean();
    }
    return {};
}

// When a key is repeated, the last pair wins: {"a", 1}, {"a", 2} leaves 2.
DiagnosticMetadata::DiagnosticMetadata(std::initializer_list<std::pair<QString, DiagnosticValue>> pairs)
{
    for (const auto& [key, value] : pairs)
        values.insert_or_assign(key, value);
}

std::optional<DiagnosticValue> DiagnosticMetadata::value(const QString& key) const
{
    const auto it = values.find(key);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

// An empty optional removes the key, and removing an absent key changes nothing.
void DiagnosticMetadata::set(const QString& key, std::optional<DiagnosticValue> value)
{
    if (value)
        values.insert_or_assign(key, *value);
    else
        values.erase(key);
}

QVariantMap DiagnosticMetadata::propertyDictionary() const
{
    QVariantMap map;
    for (const auto& [key, value] : values)
        map.insert(key, value.plainValue());
    return map;
}

DiagnosticEvent::DiagnosticEvent(qint64 schema, QUuid id, QDateTime timestamp, DiagnosticLevel level,
                                 DiagnosticEventName name, DiagnosticSource source, QUuid launchID,
                                 std::optional<DiagnosticOutcome> outcome, std::optional<qint64> durationMilliseconds,
                                 std::optional<QString> summary, DiagnosticMetadata metadata)
    : schema(schema)
    , id(id)
    , timestamp(std::move(timestamp))
    , level(level)
    , name(std::move(name))
    , source(std::move(source))
    , launchID(launchID)
    , outcome(outcome)
    , durationMilliseconds(durationMilliseconds)
    , summary(std::move(summary))
    , metadata(std::move(metadata))
{
}

// ---- JSON ------------------------------------------------------------------

Json DiagnosticEventCoding::encode(const DiagnosticValue& value)
{
    // The value is written bare, with no tag for its kind, so decodeValue has to infer the kind
    // from the JSON type.
    switch (value.kind()) {
    case DiagnosticValue::Kind::string:
        return Json(platform::json::utf8(*value.string()));
    case DiagnosticValue::Kind::integer:
        return Json(std::int64_t(*value.integer()));
    case DiagnosticValue::Kind::double_:
        return Json(*value.doubleValue());
    case DiagnosticValue::Kind::boolean:
        return Json(*value.boolean());
    }
    return Json();
}

DiagnosticValue DiagnosticEventCoding::decodeValue(const Json& json)
{
    if (json.is_boolean())
        return DiagnosticValue(json.get<bool>());
    if (json.is_number()) {
        // Whole numbers become integers however they were written, so a double stored as 2.0 comes
        // back as the integer 2. Fractions, and whole numbers outside the qint64 range, stay
        // doubles.
        if (auto i = wholeInt64(json))
            return DiagnosticValue(static_cast<long long>(*i));
        return DiagnosticValue(json.get<double>());
    }
    if (json.is_string())
        return DiagnosticValue(platform::json::qstring(json.get<std::string>()));
    throw corrupt(QStringLiteral("Metadata value is not a string, integer, double or Boolean."));
}

Json DiagnosticEventCoding::encode(const DiagnosticMetadata& metadata)
{
    // Starting from an explicit object makes empty metadata come out as {"values": {}}, which
    // decode accepts; it refuses anything but an object under "values".
    Json values = Json::object();
    for (const auto& [key, value] : metadata.values)
        values[platform::json::utf8(key)] = encode(value);
    Json object = Json::object();
    object["values"] = std::move(values);
    return object;
}

Json DiagnosticEventCoding::encode(const DiagnosticSource& source)
{
    Json object = Json::object();
    object["application"] = platform::json::utf8(source.application);
    object["process"] = platform::json::utf8(source.process.rawValue());
    return object;
}

// A duration on its own is an object with one key. Inside an event it is a plain number under
// "durationMilliseconds" instead, so the two forms are not interchangeable.
Json DiagnosticEventCoding::encode(const DiagnosticDuration& duration)
{
    Json object = Json::object();
    object["milliseconds"] = std::int64_t(duration.milliseconds);
    return object;
}

Json DiagnosticEventCoding::encode(const DiagnosticEvent& event, DateEncoder encodeDate)
{
    Json object = Json::object();
    object["schema"] = std::int64_t(event.schema);
    object["id"] = platform::json::uuid(event.id);
    // The caller's encoder sets the timestamp's form, so decode must be given a decoder that reads
    // the same form.
    object["timestamp"] = encodeDate(event.timestamp);
    object["level"] = platform::json::utf8(DiagnosticLevels::rawValue(event.level));
    object["name"] = platform::json::utf8(event.name.rawValue());
    object["source"] = encode(event.source);
    object["launchID"] = platform::json::uuid(event.launchID);
    // Optional parts that are empty are left out rather than written as null, whereas metadata is
    // written even when it has no entries.
    if (event.outcome)
        object["outcome"] = platform::json::utf8(DiagnosticOutcomes::rawValue(*event.outcome));
    if (event.durationMilliseconds)
        object["durationMilliseconds"] = std::int64_t(*event.durationMilliseconds);
    if (event.summary)
        object["summary"] = platform::json::utf8(*event.summary);
    object["metadata"] = encode(event.metadata);
    return object;
}

// Rebuilds an event, or throws at the first part that does not fit; no partly filled event is
// returned. Keys it does not look up are ignored.
DiagnosticEvent DiagnosticEventCoding::decode(const Json& json, DateDecoder decodeDate)
{
    namespace pj = platform::json;
    if (!json.is_object())
        throw pj::typeMismatchError(QStringLiteral("event"), QStringLiteral("object"));

    // The schema only has to be a whole number, so 1.0 is read as 1. It is carried into the event
    // and not compared with a known version here.
    const auto schema = wholeInt64(pj::member(json, "schema"));
    if (!schema)
        throw pj::typeMismatchError(QStringLiteral("schema"), QStringLiteral("Int64"));
    const QUuid id = pj::requireUuid(json, "id");
    const QDateTime timestamp = decodeDate(pj::member(json, "timestamp"));
    const auto level = DiagnosticLevels::fromRawValue(pj::requireString(json, "level"));
    if (!level)
        throw corrupt(QStringLiteral("Cannot initialize DiagnosticLevel from invalid String value"));
    const QString name = pj::requireString(json, "name");
    // This must be tested before DiagnosticEventName is built below, because that constructor ends
    // the program on empty text. The process test further down exists for the same reason.
    if (name.isEmpty())
        throw corrupt(QStringLiteral("Empty diagnostic event name"));
    const Json& sourceJson = pj::member(json, "source");
    const QString application = pj::requireString(sourceJson, "application");
    const QString process = pj::requireString(sourceJson, "process");
    if (process.isEmpty())
        throw corrupt(QStringLiteral("Empty diagnostic process"));
    const QUuid launchID = pj::requireUuid(json, "launchID");

    std::optional<DiagnosticOutcome> outcome;
    if (auto text = pj::optionalString(json, "outcome")) {
        // A missing outcome stays empty, but a text outside the table is an error, so an unknown
        // outcome is not mistaken for none.
        outcome = DiagnosticOutcomes::fromRawValue(*text);
        if (!outcome)
            throw corrupt(QStringLiteral("Cannot initialize DiagnosticOutcome from invalid String value"));
    }
    std::optional<qint64> duration;
    if (const Json* d = pj::optionalMember(json, "durationMilliseconds")) {
        // Goes through wholeInt64, so 250 and 250.0 both give 250, while 250.5 is a type error
        // rather than being rounded.
        duration = wholeInt64(*d);
        if (!duration)
            throw pj::typeMismatchError(QStringLiteral("durationMilliseconds"), QStringLiteral("Int64"));
    }
    const std::optional<QString> summary = pj::optionalString(json, "summary");

    const Json& values = pj::member(pj::member(json, "metadata"), "values");
    if (!values.is_object())
        throw pj::typeMismatchError(QStringLiteral("values"), QStringLiteral("object"));
    DiagnosticMetadata metadata;
    // One value of an unsupported type, such as an array or null, makes decodeValue throw and so
    // fails the whole event.
    for (auto it = values.begin(); it != values.end(); ++it)
        metadata.values.insert_or_assign(pj::qstring(it.key()), decodeValue(it.value()));

    // The name and process were found non-empty above, so their constructors cannot end the
    // program here. The application text has had no such test, and goes in through the constructor
    // that takes the Unchecked tag.
    return DiagnosticEvent(*schema, id, timestamp, *level, DiagnosticEventName(name),
                           DiagnosticSource(DiagnosticSource::Unchecked{}, application, DiagnosticProcess(process)),
                           launchID, outcome, duration, summary, std::move(metadata));
}

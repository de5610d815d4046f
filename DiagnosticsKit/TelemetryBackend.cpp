/*
 * Builds telemetry records, converts them to and from JSON, and supplies back ends that do nothing
 * or pass calls on to several others. Encoding writes members in a fixed order, and decoding
 * checks the shape and then goes through the records' own constructors, so the rules there hold
 * for stored data too. Metadata crosses between two JSON types as text on its way to and from
 * DiagnosticEventCoding. The composite back ends await their members one after another in list
 * order, and a member that throws ends the round.
 */
#include "DiagnosticsKit/TelemetryBackend.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace pj = platform::json;
using OrderedJson = TelemetryRecordCoding::Json;

namespace {

// __cxa_demangle returns a malloc'ed buffer, so it is released with free() after the text has been
// copied; free() accepts the null of a failed call. On failure the raw type name is used, so the
// result is still usable as a label.
QString qualifiedTypeName(const std::type_info& type)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromUtf8(demangled) : QString::fromUtf8(type.name());
    std::free(demangled);
    return name;
}

// decodeDate() must name the same style, or written records could not be read back.
OrderedJson encodeDate(const QDateTime& date) { return pj::date<OrderedJson>(date, pj::DateStyle::InternetDateTime); }

QDateTime decodeDate(const OrderedJson& object, const char* key)
{
    return pj::requireDate(object, key, pj::DateStyle::InternetDateTime);
}

OrderedJson encodeMetadata(const DiagnosticMetadata& metadata)
{
    // Dumping and parsing again turns the event coder's JSON into the ordered type used for
    // records; decodeMetadata() takes the reverse way for single values.
    return OrderedJson::parse(DiagnosticEventCoding::encode(metadata).dump());
}

DiagnosticMetadata decodeMetadata(const OrderedJson& object, const char* key)
{
    // The entries sit one level down, as in {"metadata": {"values": {...}}}. Both levels are
    // looked up as members, and "values" must be an object, even if an empty one.
    const OrderedJson& values = pj::member(pj::member(object, key), "values");
    if (!values.is_object())
        throw pj::typeMismatchError(QStringLiteral("values"), QStringLiteral("object"));
    DiagnosticMetadata metadata;
    for (auto it = values.begin(); it != values.end(); ++it) {
        // decodeValue() is given the sorted JSON type, hence the detour through text for each
        // entry.
        const auto value = pj::Sorted::parse(it.value().dump());
        metadata.values.insert_or_assign(pj::qstring(it.key()), DiagnosticEventCoding::decodeValue(value));
    }
    return metadata;
}

DiagnosticLevel decodeLevel(const OrderedJson& object)
{
    const auto level = DiagnosticLevels::fromRawValue(pj::requireString(object, "level"));
    // An unknown level is an error, not replaced by a default, so a damaged record does not pass
    // as an ordinary one.
    if (!level)
        throw pj::corruptError(QStringLiteral("Cannot initialize DiagnosticLevel from invalid String value"));
    return *level;
}

} // namespace

// ---- records ----------------------------------------------------------------

AnalyticsEventPayload::AnalyticsEventPayload(QString name, DiagnosticMetadata properties, QDateTime timestamp)
    : name(std::move(name))
    , properties(std::move(properties))
    , timestamp(std::move(timestamp))
{
    // `this->` matters: the parameter of the same name has been moved from and may be empty by
    // now. Decoded payloads pass through here as well, so a stored record with an empty name is
    // refused.
    if (this->name.isEmpty())
        throw pj::invalidValueError(QStringLiteral("An analytics event needs a name."));
}

CrashBreadcrumb::CrashBreadcrumb(QDateTime timestamp, DiagnosticLevel level, QString category, QString message,
                                 DiagnosticMetadata metadata)
    : timestamp(std::move(timestamp))
    , level(level)
    , category(std::move(category))
    , message(std::move(message))
    , metadata(std::move(metadata))
{
}

// Takes the fields as they are and derives nothing; decodeReport() uses it so that a stored
// fingerprint comes back unchanged.
ErrorReport::ErrorReport(QUuid id, QDateTime timestamp, DiagnosticLevel level, QString domain,
                         std::optional<qint64> code, QString typeName, std::optional<DiagnosticEventName> eventName,
                         QString summary, QStringList fingerprint, DiagnosticMetadata metadata)
    : id(id)
    , timestamp(std::move(timestamp))
    , level(level)
    , domain(std::move(domain))
    , code(code)
    , typeName(std::move(typeName))
    , eventName(std::move(eventName))
    , summary(std::move(summary))
    , fingerprint(std::move(fingerprint))
    , metadata(std::move(metadata))
{
}

// Derives what the caller does not give: domain, code and type name come from the error, and the
// summary falls back to its localized description. An explicit summary is kept even when it is
// empty.
ErrorReport::ErrorReport(const platform::Error& error, QUuid id, QDateTime timestamp, DiagnosticLevel level,
                         std::optional<DiagnosticEventName> eventName, std::optional<QString> summary,
                         std::optional<QStringList> fingerprint, DiagnosticMetadata metadata)
    : id(id)
    , timestamp(std::move(timestamp))
    , level(level)
    , domain(error.domain())
    , code(error.code())
    , typeName(qualifiedTypeName(typeid(error)))
    , eventName(std::move(eventName))
    , summary(summary ? *summary : error.localizedDescription())
    , metadata(std::move(metadata))
{
    // An empty list is treated like none, so a report made here does not end up without a
    // fingerprint.
    if (fingerprint && !fingerprint->isEmpty()) {
        this->fingerprint = *fingerprint;
    } else {
        // Reads the member, since the parameter has been moved from. For event "sync.failed",
        // domain "Net" and code 7 the result is "sync.failed", "Net", "7"; without an event name
        // it is "Net", "7". Summary and metadata stay out, so differing texts do not split the
        // same error.
        if (this->eventName)
            this->fingerprint << this->eventName->rawValue();
        this->fingerprint << domain << QString::number(error.code());
    }
}

// ---- coding -----------------------------------------------------------------

OrderedJson TelemetryRecordCoding::encode(const AnalyticsEventPayload& payload)
{
    OrderedJson object = OrderedJson::object();
    object["name"] = pj::utf8(payload.name);
    object["properties"] = encodeMetadata(payload.properties);
    object["timestamp"] = encodeDate(payload.timestamp);
    return object;
}

// The member names must match those in decodeBreadcrumb(), which requires all five.
OrderedJson TelemetryRecordCoding::encode(const CrashBreadcrumb& breadcrumb)
{
    OrderedJson object = OrderedJson::object();
    object["timestamp"] = encodeDate(breadcrumb.timestamp);
    object["level"] = pj::utf8(DiagnosticLevels::rawValue(breadcrumb.level));
    object["category"] = pj::utf8(breadcrumb.category);
    object["message"] = pj::utf8(breadcrumb.message);
    object["metadata"] = encodeMetadata(breadcrumb.metadata);
    return object;
}

OrderedJson TelemetryRecordCoding::encode(const ErrorReport& report)
{
    OrderedJson object = OrderedJson::object();
    object["id"] = pj::uuid(report.id);
    object["timestamp"] = encodeDate(report.timestamp);
    object["level"] = pj::utf8(DiagnosticLevels::rawValue(report.level));
    object["domain"] = pj::utf8(report.domain);
    // An absent code is left out instead of written as null, and the event name below is handled
    // alike. decodeReport() reads both as optional members.
    if (report.code)
        object["code"] = std::int64_t(*report.code);
    object["typeName"] = pj::utf8(report.typeName);
    if (report.eventName)
        object["eventName"] = pj::utf8(report.eventName->rawValue());
    object["summary"] = pj::utf8(report.summary);
    // Written even when empty, because decodeReport() insists on an array.
    OrderedJson fingerprint = OrderedJson::array();
    for (const QString& entry : report.fingerprint)
        fingerprint.push_back(pj::utf8(entry));
    object["fingerprint"] = std::move(fingerprint);
    object["metadata"] = encodeMetadata(report.metadata);
    return object;
}

// Failures are thrown: a wrong shape here, a missing or mistyped member in the helpers, an empty
// name in the constructor.
AnalyticsEventPayload TelemetryRecordCoding::decodePayload(const OrderedJson& json)
{
    if (!json.is_object())
        throw pj::typeMismatchError(QStringLiteral("payload"), QStringLiteral("object"));
    return AnalyticsEventPayload(pj::requireString(json, "name"), decodeMetadata(json, "properties"),
                                 decodeDate(json, "timestamp"));
}

// The arguments may be evaluated in any order, so with several faulty members it is not fixed
// which one the error names.
CrashBreadcrumb TelemetryRecordCoding::decodeBreadcrumb(const OrderedJson& json)
{
    if (!json.is_object())
        throw pj::typeMismatchError(QStringLiteral("breadcrumb"), QStringLiteral("object"));
    return CrashBreadcrumb(decodeDate(json, "timestamp"), decodeLevel(json), pj::requireString(json, "category"),
                           pj::requireString(json, "message"), decodeMetadata(json, "metadata"));
}

ErrorReport TelemetryRecordCoding::decodeReport(const OrderedJson& json)
{
    if (!json.is_object())
        throw pj::typeMismatchError(QStringLiteral("report"), QStringLiteral("object"));
    std::optional<DiagnosticEventName> eventName;
    if (auto text = pj::optionalString(json, "eventName")) {
        // Checked before the name object is built, so empty text is reported as corrupt data. An
        // absent name is fine and stays empty.
        if (text->isEmpty())
            throw pj::corruptError(QStringLiteral("Empty diagnostic event name"));
        eventName = DiagnosticEventName(*text);
    }
    const OrderedJson& fingerprintJson = pj::member(json, "fingerprint");
    if (!fingerprintJson.is_array())
        throw pj::typeMismatchError(QStringLiteral("fingerprint"), QStringLiteral("array"));
    QStringList fingerprint;
    // A single entry that is not text fails the whole report; entries are not skipped, since a
    // shortened fingerprint would be a different one.
    for (const OrderedJson& entry : fingerprintJson)
        fingerprint << pj::asString(entry, "fingerprint");
    // `code` and `eventName` may be empty; the other members are required. As the constructor
    // derives nothing, a report written without a code comes back without one.
    return ErrorReport(pj::requireUuid(json, "id"), decodeDate(json, "timestamp"), decodeLevel(json),
                       pj::requireString(json, "domain"), pj::optionalInt(json, "code"),
                       pj::requireString(json, "typeName"), std::move(eventName), pj::requireString(json, "summary"),
                       std::move(fingerprint), decodeMetadata(json, "metadata"));
}

// ---- no-op back ends ----------------------------------------------------------

QCoro::Task<void> NoopAnalyticsBackend::start() { co_return; }
// The co_return makes these bodies coroutines, so callers can await them like any other back end;
// they finish without suspending.
QCoro::Task<void> NoopAnalyticsBackend::stop() { co_return; }
QCoro::Task<void> NoopAnalyticsBackend::capture(AnalyticsEventPayload) { co_return; }
QCoro::Task<void> NoopAnalyticsBackend::identify(QString, DiagnosticMetadata) { co_return; }
QCoro::Task<void> NoopAnalyticsBackend::reset() { co_return; }
QCoro::Task<void> NoopAnalyticsBackend::flush() { co_return; }

// Answers "active", the neutral value of the composite's start(), so this back end does not cause
// a relaunch recommendation.
QCoro::Task<CrashBackendStartResult> NoopCrashReportingBackend::start() { co_return CrashBackendStartResult::active; }
QCoro::Task<void> NoopCrashReportingBackend::stop() { co_return; }
QCoro::Task<void> NoopCrashReportingBackend::addBreadcrumb(CrashBreadcrumb) { co_return; }
QCoro::Task<void> NoopCrashReportingBackend::capture(ErrorReport) { co_return; }
QCoro::Task<void> NoopCrashReportingBackend::captureMessage(QString, DiagnosticLevel, DiagnosticMetadata) { co_return; }
QCoro::Task<void> NoopCrashReportingBackend::setUserID(std::optional<QString>) { co_return; }
QCoro::Task<void> NoopCrashReportingBackend::setTag(QString, QString) { co_return; }
QCoro::Task<void> NoopCrashReportingBackend::flush(double) { co_return; }

// ---- composites ----------------------------------------------------------------
// Each member's call is held in a named task before it is awaited.

CompositeAnalyticsBackend::CompositeAnalyticsBackend(std::vector<std::shared_ptr<AnalyticsBackend>> backends)
    : m_backends(std::move(backends))
{
}

// Starts the members strictly in turn: the next one begins when the previous has finished. The
// pointers must not be null, and the composite must live until the task ends, since the loop goes
// on using m_backends after a suspension.
QCoro::Task<void> CompositeAnalyticsBackend::start()
{
    for (const auto& backend : m_backends) {
        auto call = backend->start();
        co_await call;
    }
}

// Runs in the same order as start(), not in reverse, so members must not depend on later ones
// being stopped first.
QCoro::Task<void> CompositeAnalyticsBackend::stop()
{
    for (const auto& backend : m_backends) {
        auto call = backend->stop();
        co_await call;
    }
}

// The payload is taken by value, so it lives in the coroutine's frame and outlasts the caller's
// object across suspensions. It is passed on as a copy, not moved, because the next member needs
// it too.
QCoro::Task<void> CompositeAnalyticsBackend::capture(AnalyticsEventPayload payload)
{
    for (const auto& backend : m_backends) {
        auto call = backend->capture(payload);
        co_await call;
    }
}

// As in capture(), both arguments stay intact for the following members.
QCoro::Task<void> CompositeAnalyticsBackend::identify(QString distinctID, DiagnosticMetadata properties)
{
    for (const auto& backend : m_backends) {
        auto call = backend->identify(distinctID, properties);
        co_await call;
    }
}

QCoro::Task<void> CompositeAnalyticsBackend::reset()
{
    for (const auto& backend : m_backends) {
        auto call = backend->reset();
        co_await call;
    }
}

// The waits add up: the task finishes only after the last member has flushed.
QCoro::Task<void> CompositeAnalyticsBackend::flush()
{
    for (const auto& backend : m_backends) {
        auto call = backend->flush();
        co_await call;
    }
}

CompositeCrashReportingBackend::CompositeCrashReportingBackend(
    std::vector<std::shared_ptr<CrashReportingBackend>> backends)
    : m_backends(std::move(backends))
{
}

// All members are started even after one has recommended a relaunch, because the loop does not
// stop early.
QCoro::Task<CrashBackendStartResult> CompositeCrashReportingBackend::start()
{
    CrashBackendStartResult result = CrashBackendStartResult::active;
    for (const auto& backend : m_backends) {
        auto call = backend->start();
        const CrashBackendStartResult member = co_await call;
        // The recommendation sticks: with answers active, relaunch, active the result is still
        // relaunch. An empty list gives active.
        if (member == CrashBackendStartResult::relaunchRecommendedForNativeCrashes)
            result = member;
    }
    co_return result;
}

QCoro::Task<void> CompositeCrashReportingBackend::stop()
{
    for (const auto& backend : m_backends) {
        auto call = backend->stop();
        co_await call;
    }
}

QCoro::Task<void> CompositeCrashReportingBackend::addBreadcrumb(CrashBreadcrumb breadcrumb)
{
    for (const auto& backend : m_backends) {
        auto call = backend->addBreadcrumb(breadcrumb);
        co_await call;
    }
}

// Members receive the same id and fingerprint, so a report can be matched across the services
// behind them.
QCoro::Task<void> CompositeCrashReportingBackend::capture(ErrorReport report)
{
    for (const auto& backend : m_backends) {
        auto call = backend->capture(report);
        co_await call;
    }
}

QCoro::Task<void> CompositeCrashReportingBackend::captureMessage(QString message, DiagnosticLevel level,
                                                                 DiagnosticMetadata metadata)
{
    for (const auto& backend : m_backends) {
        auto call = backend->captureMessage(message, level, metadata);
        co_await call;
    }
}

// An empty optional is passed on as it is, so what it means is left to the member.
QCoro::Task<void> CompositeCrashReportingBackend::setUserID(std::optional<QString> userID)
{
    for (const auto& backend : m_backends) {
        auto call = backend->setUserID(userID);
        co_await call;
    }
}

QCoro::Task<void> CompositeCrashReportingBackend::setTag(QString key, QString value)
{
    for (const auto& backend : m_backends) {
        auto call = backend->setTag(key, value);
        co_await call;
    }
}

QCoro::Task<void> CompositeCrashReportingBackend::flush(double timeoutSeconds)
{
    for (const auto& backend : m_backends) {
        auto call = backend->flush(timeoutSeconds);
        co_await call;
    }
}

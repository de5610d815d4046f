/*
 * Makes cloud operations fail on purpose, following a JSON list of planned faults that are used up
 * one by one. A plan is parsed strictly, so one bad entry refuses the whole of it, and a take
 * hands out the first matching fault with uses left. The file wrapper reads the plan afresh for a
 * take and writes the lowered count back before it gives out the fault. The counts therefore live
 * in the file, and an edit to it applies from the next take.
 */
#include "Platform/CloudDatabase/FaultPlan.h"

#include "Platform/Core/Json.h"
#include "Platform/Core/Logging.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cmath>
#include <utility>

VELMO_LOGGING_CATEGORY(lcFaultPlan, "Platform.CloudDatabase")

namespace platform::cloud {

namespace {

// Serves both directions: operationNamed() reads it by name and nameOf() by kind. A kind without a
// row here cannot be planned.
const std::pair<const char*, OperationKind> kOperations[] = {
    {"accountStatus", OperationKind::AccountStatus},
    {"userRecordID", OperationKind::UserRecordID},
    {"modifyZones", OperationKind::ModifyZones},
    {"fetchZones", OperationKind::FetchZones},
    {"modifySubscriptions", OperationKind::ModifySubscriptions},
    {"fetchSubscriptions", OperationKind::FetchSubscriptions},
    {"databaseChanges", OperationKind::DatabaseChanges},
    {"zoneChanges", OperationKind::ZoneChanges},
    {"modifyRecords", OperationKind::ModifyRecords},
    {"fetchRecords", OperationKind::FetchRecords},
};

// Names of the codes 1-36, in order.
const char* const kCodeNames[] = {
    "internalError", "partialFailure", "networkUnavailable", "networkFailure", "badContainer",
    "serviceUnavailable", "requestRateLimited", "missingEntitlement", "notAuthenticated", "permissionFailure",
    "unknownItem", "invalidArguments", "resultsTruncated", "serverRecordChanged", "serverRejectedRequest",
    "assetFileNotFound", "assetFileModified", "incompatibleVersion", "constraintViolation", "operationCancelled",
    "changeTokenExpired", "batchRequestFailed", "zoneBusy", "badDatabase", "quotaExceeded",
    "zoneNotFound", "limitExceeded", "userDeletedZone", "tooManyParticipants", "alreadyShared",
    "referenceViolation", "managedAccountRestricted", "participantMayNeedVerification", "serverResponseLost",
    "assetNotAvailable", "accountTemporarilyUnavailable",
};
// Taken from the size of the name table, so a name added at its end also widens the range of
// numbers accepted. The name at index i belongs to code i + 1.
constexpr qint64 kLastCode = qint64(std::size(kCodeNames));
constexpr double kMaxRetryAfter = 86400;
// Bounds count and afterItems, and is small enough that their casts to int lose nothing.
constexpr qint64 kMaxCount = 1000000;

// Reads one entry; throws a text that says what is wrong.
PlannedFault faultFrom(const json::Sorted& entry)
{
    if (!entry.is_object())
        throw QStringLiteral("an entry is not an object");
    // Unknown members are refused, so that a misspelt optional one is reported instead of silently
    // having no effect.
    static const QStringList known{"operation", "code", "retryAfter", "count", "afterItems", "recordName"};
    for (auto it = entry.begin(); it != entry.end(); ++it) {
        if (!known.contains(QString::fromStdString(it.key())))
            throw QStringLiteral("unknown member \"%1\"").arg(QString::fromStdString(it.key()).left(40));
    }
    PlannedFault fault;
    // The JSON helpers report trouble by throwing Error, while parse() catches QString. The
    // handler below turns the first into the second; texts thrown in this block pass through it
    // untouched.
    try {
        const QString operation = json::requireString(entry, "operation");
        const auto kind = FaultPlan::operationNamed(operation);
        if (!kind)
            throw QStringLiteral("unknown operation \"%1\"").arg(operation.left(40));
        fault.operation = *kind;

        // A code may be given as a name or a number: "serverRecordChanged" and 14 mean the same.
        const json::Sorted& code = json::member(entry, "code");
        if (code.is_string()) {
            const QString name = json::asString(code, "code");
            const auto named = FaultPlan::codeNamed(name);
            if (!named)
                throw QStringLiteral("unknown error code \"%1\"").arg(name.left(40));
            fault.code = *named;
        } else {
            fault.code = json::asInt(code, "code");
            if (fault.code < 1 || fault.code > kLastCode)
                throw QStringLiteral("error code %1 is not one of the service's").arg(fault.code);
        }

        if (const auto retryAfter = json::optionalDouble(entry, "retryAfter")) {
            // The finite test is needed for NaN, which is neither below 0 nor above the limit and
            // would pass the two comparisons.
            if (!std::isfinite(*retryAfter) || *retryAfter < 0 || *retryAfter > kMaxRetryAfter)
                throw QStringLiteral("retryAfter must be 0 to %1 seconds").arg(kMaxRetryAfter);
            fault.retryAfterSeconds = *retryAfter;
        }
        if (const auto count = json::optionalInt(entry, "count")) {
            // Zero is allowed because a used-up fault stays in the file with count 0 and must be
            // readable on the next take.
            if (*count < 0 || *count > kMaxCount)
                throw QStringLiteral("count must be 0 to %1").arg(kMaxCount);
            fault.count = int(*count);
        }
        if (const auto afterItems = json::optionalInt(entry, "afterItems")) {
            // The lower bound is -1, the value that toJson() leaves out.
            if (*afterItems < -1 || *afterItems > kMaxCount)
                throw QStringLiteral("afterItems must be -1 to %1").arg(kMaxCount);
            fault.afterItems = int(*afterItems);
        }
        if (const auto recordName = json::optionalString(entry, "recordName")) {
            if (recordName->isEmpty() || recordName->size() > 255)
                throw QStringLiteral("recordName must be 1 to 255 characters");
            // Relies on the operation having been read above. The rule matters to
            // takeRecordFault(), which matches by record name and does not look at the operation.
            if (fault.operation != OperationKind::ModifyRecords)
                throw QStringLiteral("recordName goes with modifyRecords only");
            fault.recordName = *recordName;
        }
    } catch (const Error& e) {
        throw e.debugDescription();
    }
    return fault;
}

} // namespace

Error PlannedFault::error() const
{
    const QString description = QStringLiteral("Planned fault");
    // Tests whether a delay was given, not its size, so a delay of 0 still makes a retryable
    // error.
    return retryAfterSeconds ? makeRetryableError(code, *retryAfterSeconds, description) : makeError(code, description);
}

// The match is exact and case-sensitive; an unknown name gives nothing.
std::optional<OperationKind> FaultPlan::operationNamed(const QString& name)
{
    for (const auto& [text, kind] : kOperations) {
        if (name == QLatin1String(text))
            return kind;
    }
    return std::nullopt;
}

// Gives an empty string for a kind that has no row in the table.
QString FaultPlan::nameOf(OperationKind kind)
{
    for (const auto& [text, k] : kOperations) {
        if (k == kind)
            return QString::fromLatin1(text);
    }
    return {};
}

std::optional<qint64> FaultPlan::codeNamed(const QString& name)
{
    for (qint64 i = 0; i < kLastCode; ++i) {
        // The index counts from 0 and the codes from 1: "internalError" at index 0 gives 1.
        if (name == QLatin1String(kCodeNames[i]))
            return i + 1;
    }
    return std::nullopt;
}

std::optional<FaultPlan> FaultPlan::parse(const QByteArray& bytes, QString* why)
{
    // The reason is optional, so a caller may pass null for it; on success it is left untouched.
    const auto refuse = [why](const QString& reason) -> std::optional<FaultPlan> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    // Checked before parsing, so an oversized text costs no parsing work.
    if (bytes.size() > MaxFileBytes)
        return refuse(QStringLiteral("larger than %1 bytes").arg(MaxFileBytes));
    const auto document = json::tryParse<json::Sorted>(bytes);
    if (!document)
        return refuse(QStringLiteral("not JSON"));
    if (!document->is_object())
        return refuse(QStringLiteral("not a JSON object"));
    for (auto it = document->begin(); it != document->end(); ++it) {
        if (it.key() != "faults")
            return refuse(QStringLiteral("unknown member \"%1\"").arg(QString::fromStdString(it.key()).left(40)));
    }
    const auto faults = document->find("faults");
    // The member is required, but its list may be empty, which gives a plan without faults.
    if (faults == document->end() || !faults->is_array())
        return refuse(QStringLiteral("\"faults\" must be a list"));
    if (faults->size() > std::size_t(MaxFaults))
        return refuse(QStringLiteral("more than %1 faults").arg(MaxFaults));
    FaultPlan plan;
    // Messages count from 0, so a bad second entry is reported as "fault 1".
    int index = 0;
    for (const auto& entry : *faults) {
        try {
            plan.faults.append(faultFrom(entry));
        } catch (const QString& reason) {
            return refuse(QStringLiteral("fault %1: %2").arg(index).arg(reason));
        }
        ++index;
    }
    return plan;
}

// Writes a form that parse() accepts. Used-up faults are kept with count 0, and a code read as a
// number comes out as its name, so 14 becomes "serverRecordChanged".
QByteArray FaultPlan::toJson() const
{
    json::Ordered list = json::Ordered::array();
    for (const PlannedFault& f : faults) {
        json::Ordered entry = json::Ordered::object();
        entry["operation"] = json::utf8(nameOf(f.operation));
        // The code must lie within 1 to 36 or the index leaves the table; faultFrom() ensures this
        // for parsed plans.
        entry["code"] = json::utf8(QString::fromLatin1(kCodeNames[f.code - 1]));
        if (f.retryAfterSeconds)
            entry["retryAfter"] = *f.retryAfterSeconds;
        entry["count"] = f.count;
        if (f.afterItems != -1)
            entry["afterItems"] = f.afterItems;
        if (!f.recordName.isEmpty())
            entry["recordName"] = json::utf8(f.recordName);
        list.push_back(std::move(entry));
    }
    json::Ordered document = json::Ordered::object();
    document["faults"] = std::move(list);
    return json::write(document, {.pretty = true});
}

// Picks by list order. With two faults for one operation, counts 2 and 1, the first two takes give
// the first fault, the third gives the second and the fourth gives nothing. Faults that name a
// record are passed over and left to takeRecordFault().
std::optional<Injection> FaultPlan::take(OperationKind kind)
{
    for (PlannedFault& f : faults) {
        if (f.operation == kind && f.recordName.isEmpty() && f.count > 0) {
            --f.count;
            return Injection{f.error(), f.afterItems};
        }
    }
    return std::nullopt;
}

std::optional<Error> FaultPlan::takeRecordFault(const QString& recordName)
{
    for (PlannedFault& f : faults) {
        // The empty name is ruled out because faults meant for a whole operation hold an empty
        // record name and would otherwise match it.
        if (f.recordName == recordName && !recordName.isEmpty() && f.count > 0) {
            --f.count;
            return f.error();
        }
    }
    return std::nullopt;
}

// Sums both sorts of fault, those for whole operations and those for single records.
int FaultPlan::usesLeft() const
{
    int n = 0;
    for (const PlannedFault& f : faults)
        n += f.count;
    return n;
}

// ---- FaultPlanFile ----

std::optional<FaultPlan> FaultPlanFile::read()
{
    QFile file(m_path);
    // A missing file counts as an empty plan and not as a refusal, so running without one logs
    // nothing.
    if (!file.exists())
        return FaultPlan{};
    QString why;
    std::optional<FaultPlan> plan;
    QByteArray bytes;
    if (!QFileInfo(m_path).isFile()) {
        // A pipe or a device would block or never end.
        why = QStringLiteral("not a regular file");
    } else if (!file.open(QIODevice::ReadOnly)) {
        why = file.errorString();
    } else {
        // Reads one byte past the limit, which is enough for parse() to see that the file is too
        // large without loading all of it.
        bytes = file.read(FaultPlan::MaxFileBytes + 1);
        plan = FaultPlan::parse(bytes, &why);
    }
    // Reason and contents together identify a refusal. A bad file is read again on later takes,
    // and this keeps it to one warning until its contents or the reason change.
    const QByteArray refusal = why.toUtf8() + '\0' + bytes;
    if (!plan && refusal != m_lastRefused) {
        m_lastRefused = refusal;
        qCWarning(lcFaultPlan).noquote() << "Cloud fault plan" << m_path << "refused:" << why;
    }
    // After a good read the memory is cleared, so the same bad contents are reported again if they
    // return.
    if (plan)
        m_lastRefused.reset();
    return plan;
}

bool FaultPlanFile::write(const FaultPlan& plan)
{
    // The save file replaces the old plan at commit, so a failed write leaves the previous plan
    // and its counts in place.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly) || file.write(plan.toJson()) < 0 || !file.commit()) {
        qCWarning(lcFaultPlan).noquote() << "Cloud fault plan" << m_path << "cannot be written:" << file.errorString();
        return false;
    }
    return true;
}

// Reads, counts down and writes back in one call. A refused plan acts as no fault, and when
// nothing matches the file is not rewritten.
std::optional<Injection> FaultPlanFile::take(OperationKind kind)
{
    std::optional<FaultPlan> plan = read();
    if (!plan)
        return std::nullopt;
    std::optional<Injection> injection = plan->take(kind);
    // A use that cannot be counted down is not used.
    if (injection && !write(*plan))
        return std::nullopt;
    return injection;
}

// Follows the same order as take(): the lowered count must reach the file before the error is
// given, or one planned use could fire again and again.
std::optional<Error> FaultPlanFile::takeRecordFault(const QString& recordName)
{
    std::optional<FaultPlan> plan = read();
    if (!plan)
        return std::nullopt;
    std::optional<Error> error = plan->takeRecordFault(recordName);
    if (error && !write(*plan))
        return std::nullopt;
    return error;
}

} // namespace platform::cloud

/*
 * Wraps sync errors as failures with an id and a date, carries them inside sync statuses, and
 * decides whether local edits outlast fetched ones. toError() and from() are a pair that pass a
 * failure through code that knows only platform::Error, using the shared keys below. Identity
 * rests on the id: it survives that round trip, and comparing failed statuses comes down to
 * comparing ids.
 */
#include "StratovaCore/CloudSyncStatus.h"

#include "StratovaCore/SyncErrorKind.h"

namespace {
const QString kIdKey = QStringLiteral("id");
const QString kDateKey = QStringLiteral("date");
} // namespace

CloudSyncFailure::CloudSyncFailure(const platform::Error& error, const QDateTime& date, const QUuid& id)
{
    // When the error is already a failure, its own id and date win and the ones passed in are
    // ignored. This keeps one failure recognisable however often it is wrapped.
    if (auto inner = from(error)) {
        *this = *inner;
        return;
    }
    m_error = error;
    m_date = date;
    m_id = id;
}

CloudSyncFailure CloudSyncFailure::now(const platform::Error& error)
{
    return CloudSyncFailure(error, QDateTime::currentDateTimeUtc(), QUuid::createUuid());
}

QString CloudSyncFailure::description() const
{
    return QStringLiteral("CloudSyncFailure(") + syncErrorKindName(syncErrorKind(m_error)) + QStringLiteral(", ")
        + m_error.debugDescription() + QLatin1Char(')');
}

platform::Error CloudSyncFailure::toError() const
{
    // The message is that of the inner error, so wrapping does not change what a user reads.
    platform::Error e(ErrorDomain, 1,
                      QVariantMap{{platform::Error::LocalizedDescriptionKey, m_error.localizedDescription()},
                                  {kIdKey, m_id.toString(QUuid::WithoutBraces)},
                                  {kDateKey, m_date}});
    e.setUnderlying(m_error);
    return e;
}

std::optional<CloudSyncFailure> CloudSyncFailure::from(const platform::Error& error)
{
    if (error.domain() != ErrorDomain || !error.underlying())
        return std::nullopt;
    CloudSyncFailure f(*error.underlying(), error.userInfoValue(kDateKey).toDateTime(),
                       QUuid::fromString(error.userInfoValue(kIdKey).toString()));
    return f;
}

CloudSyncStatus CloudSyncStatus::failed(const CloudSyncFailure& failure)
{
    CloudSyncStatus s(Case::failed);
    s.m_failure = failure;
    return s;
}

CloudSyncStatus CloudSyncStatus::stop(const std::optional<platform::Error>& error)
{
    if (!error)
        return idle();
    // Each call creates a new id, so two stops with the same error give statuses that compare
    // unequal.
    return failed(CloudSyncFailure::now(*error));
}

bool CloudSyncStatus::operator==(const CloudSyncStatus& other) const
{
    if (m_case != other.m_case)
        return false;
    if (m_case == Case::failed)
        return m_failure == other.m_failure;
    return true;
}

namespace LastWriterWins {

bool keepsLocal(bool hasUnsentChanges, const std::optional<QDateTime>& localModifiedAt,
                const std::optional<QDateTime>& remoteModifiedAt)
{
    if (!hasUnsentChanges)
        return false;
    // Stands in for a missing or invalid date, so a dated copy from later years beats an undated
    // one.
    const QDateTime distantPast(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
    const QDateTime local = localModifiedAt && localModifiedAt->isValid() ? *localModifiedAt : distantPast;
    const QDateTime remote = remoteModifiedAt && remoteModifiedAt->isValid() ? *remoteModifiedAt : distantPast;
    // Ties go to the local copy. With unsent changes and no date on either side, both become the
    // year 1 and local is kept; if only the remote has a date, such as 2024, remote wins.
    return local >= remote;
}

} // namespace LastWriterWins

#pragma once

#include "Platform/Core/Error.h"

#include <QDateTime>
#include <QUuid>

#include <optional>

// One failure of a sync attempt, with an identity of its own. Failures never
// nest: making one from an error that already is a failure gives that failure.
class CloudSyncFailure {
public:
    static inline const QString ErrorDomain = QStringLiteral("Stratova.CloudSyncFailure");

    CloudSyncFailure(const platform::Error& error, const QDateTime& date, const QUuid& id);
    // A failure of `error` now, with a fresh identity.
    static CloudSyncFailure now(const platform::Error& error);

    const QUuid& id() const { return m_id; }
    const QDateTime& date() const { return m_date; }
    const platform::Error& error() const { return m_error; }

    QString errorDescription() const { return m_error.localizedDescription(); }
    QString description() const;

    // The failure as an error value that can be thrown and caught; `from`
    // reads it back (nothing for any other error).
    platform::Error toError() const;
    static std::optional<CloudSyncFailure> from(const platform::Error& error);

    bool operator==(const CloudSyncFailure& other) const { return m_id == other.m_id; }

private:
    QUuid m_id;
    QDateTime m_date;
    platform::Error m_error;
};

class CloudSyncStatus {
public:
    enum class Case { idle, syncing, waitingForRetry, failed };

    CloudSyncStatus() = default;
    static CloudSyncStatus idle() { return CloudSyncStatus(Case::idle); }
    static CloudSyncStatus syncing() { return CloudSyncStatus(Case::syncing); }
    static CloudSyncStatus waitingForRetry() { return CloudSyncStatus(Case::waitingForRetry); }
    static CloudSyncStatus failed(const CloudSyncFailure& failure);
    // idle without an error; failed with a new failure of the error otherwise.
    static CloudSyncStatus stop(const std::optional<platform::Error>& error);

    Case kind() const { return m_case; }
    const std::optional<CloudSyncFailure>& failure() const { return m_failure; }
    bool isSyncing() const { return m_case == Case::syncing; }

    bool operator==(const CloudSyncStatus& other) const;

private:
    explicit CloudSyncStatus(Case c) : m_case(c) {}
    Case m_case = Case::idle;
    std::optional<CloudSyncFailure> m_failure;
};

// A value handed between threads on the holder's promise that it is used safely.
template<class T>
struct UncheckedSendable {
    explicit UncheckedSendable(T v) : value(std::move(v)) {}
    const T value;
};

namespace LastWriterWins {
// Whether a local copy keeps its values against a fetched version.
bool keepsLocal(bool hasUnsentChanges, const std::optional<QDateTime>& localModifiedAt,
                const std::optional<QDateTime>& remoteModifiedAt);
} // namespace LastWriterWins

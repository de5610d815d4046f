/*
 * Holds one moment's picture of sync as a plain value that is filled in one go by its constructor.
 * The scope says which cloud data the picture is about, the status and counters say how far sync
 * has come, and the failure fields say what went wrong. The fields are public, and changing one
 * later does not by itself add or remove a note.
 */
#pragma once

#include "StratovaCore/AccountChange.h"
#include "StratovaCore/CloudSyncScope.h"
#include "StratovaCore/CloudSyncStatus.h"

#include <QDateTime>
#include <QList>
#include <QStringList>

#include <optional>

// A snapshot of the sync state for support and debugging screens.
struct CloudSyncDiagnostics {
    struct FailedRecord {
        QString recordName;
        QString message;
        QDateTime date;

        platform::json::Ordered toJson(platform::json::DateStyle dates = platform::json::DateStyle::SecondsSinceReferenceDate) const;
        // Pass the same date style that toJson wrote with, because the style decides how the
        // stored date is read.
        static FailedRecord fromJson(const platform::json::Ordered& json,
                                     platform::json::DateStyle dates = platform::json::DateStyle::SecondsSinceReferenceDate);
        bool operator==(const FailedRecord&) const = default;
    };

    QString engine;
    CloudSyncScope scope;
    std::optional<CloudSyncEnvironment> entitlementEnvironment;
    CloudSyncStatus status;
    bool isRunning = false;
    bool hasChangeToken = false;
    qint64 pendingUploadCount = 0;
    // Unlike the upload count this may be absent, so an absent count and a count of zero stay
    // distinct.
    std::optional<qint64> pendingDeletionCount;
    std::optional<QDateTime> lastSyncDate;
    // Separate from status, which holds a failure only in its failed case.
    std::optional<CloudSyncFailure> lastFailure;
    QList<FailedRecord> failedRecords;
    std::optional<PendingAccountChange> pendingAccountChange;
    QStringList notes;

    // Stores every field; a signed environment that differs from the scope's
    // puts a note about it first.
    CloudSyncDiagnostics(QString engine, CloudSyncScope scope, std::optional<CloudSyncEnvironment> entitlementEnvironment,
                         CloudSyncStatus status, bool isRunning, bool hasChangeToken, qint64 pendingUploadCount,
                         std::optional<qint64> pendingDeletionCount, std::optional<QDateTime> lastSyncDate,
                         std::optional<CloudSyncFailure> lastFailure, QList<FailedRecord> failedRecords,
                         std::optional<PendingAccountChange> pendingAccountChange, QStringList notes);

    QString summary() const;
};

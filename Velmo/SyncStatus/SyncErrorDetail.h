#pragma once

#include "Platform/Core/Error.h"

#include <QString>
#include <QStringList>

// A sync error put into words: a title, a message (lines joined by line
// feeds) and a category that tells the caller which follow-up actions fit.
// Every detail gets a fresh id, also two made from one error. The one
// description of a sync failure, for the status line and the alerts.
struct SyncErrorDetail {
    enum class ErrorType {
        notAuthenticated = 0,
        quotaExceeded = 1,
        limitExceeded = 2,
        accountTemporarilyUnavailable = 3,
        userDeletedZone = 4,
        accountChanged = 5,
        network = 6,
        other = 7,
    };

    explicit SyncErrorDetail(const platform::Error& error);

    QString id;
    QString title;
    QString message;
    ErrorType errorType = ErrorType::other;
    // limitExceeded: the record names of the items the cloud refused as too
    // large (item errors with that code), sorted; empty when none are named.
    QStringList oversizedRecordNames;

    // The category of a cloud error by the codes it holds (its own, its
    // underlying errors', its item errors'); the first of notAuthenticated,
    // quotaExceeded, userDeletedZone, limitExceeded and
    // accountTemporarilyUnavailable wins, else other.
    static ErrorType categoryOf(const platform::Error& cloudError);
    // "<item>: <error>" for each item error that is a cloud error other than a
    // batch casualty, sorted, under "Underlying item errors:"; empty without any.
    static QStringList underlyingItemErrorLines(const platform::Error& error);
    // The record names of the item errors that say their record is too large.
    static QStringList oversizedRecordNamesIn(const platform::Error& error);
};

QString syncErrorTypeName(SyncErrorDetail::ErrorType type);

#pragma once

#include "Platform/Core/Error.h"

#include <QSet>
#include <QString>

#include <optional>

enum class SyncErrorKind { transient, requiresUserAction, other };

QString syncErrorKindName(SyncErrorKind kind);

namespace SyncErrorClassification {
const QSet<qint64>& userActionCloudKitCodes();
const QSet<qint64>& transientCloudKitCodes();
const QSet<qint64>& transientURLErrorCodes();

SyncErrorKind classify(const platform::Error& error);
SyncErrorKind kindOfCloudKitError(const platform::Error& error);
SyncErrorKind kindOfNSError(const platform::Error& error);
} // namespace SyncErrorClassification

inline SyncErrorKind syncErrorKind(const platform::Error& error) { return SyncErrorClassification::classify(error); }

// The wait the service asks for: the largest retry-after of the error and its
// per-item errors, after unpacking partial-modify wrappers.
std::optional<double> suggestedRetryAfterSeconds(const platform::Error& error);

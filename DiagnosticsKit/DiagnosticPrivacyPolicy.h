#pragma once

#include "DiagnosticsKit/DiagnosticEvent.h"

#include <QSet>
#include <QString>

#include <optional>

// What of an event's free-form parts may be recorded.
struct DiagnosticPrivacyPolicy {
    // Fragments are normalised and limits bounded here only; values assigned to
    // the fields later are used as they are.
    DiagnosticPrivacyPolicy(const QSet<QString>& excludedKeyFragments, qint64 maximumMetadataEntries,
                            qint64 maximumKeyLength, qint64 maximumStringValueLength, qint64 maximumSummaryLength);

    static const DiagnosticPrivacyPolicy& defaultPolicy();
    static const QSet<QString>& defaultExcludedKeyFragments();

    // Lower-cased without locale, with "_", "-" and "." removed.
    static QString normalizedKey(const QString& key);

    DiagnosticMetadata sanitize(const DiagnosticMetadata& metadata) const;
    std::optional<QString> sanitizeSummary(const std::optional<QString>& summary) const;

    bool operator==(const DiagnosticPrivacyPolicy&) const = default;

    QSet<QString> excludedKeyFragments;
    qint64 maximumMetadataEntries;
    qint64 maximumKeyLength;
    qint64 maximumStringValueLength;
    qint64 maximumSummaryLength;
};

/*
 * Decides which metadata and how much text of an event may be recorded. The constructor bounds the
 * limits and normalises the excluded fragments with the same normalizedKey that sanitize applies
 * to each key it tests, so the two sides stay comparable. sanitize puts the entries in a fixed
 * order, takes as many as the limit allows, drops excluded keys and shortens the rest, while
 * sanitizeSummary only shortens.
 */
#include "DiagnosticsKit/DiagnosticPrivacyPolicy.h"

#include "Platform/Core/Text.h"

#include <QList>

#include <algorithm>

namespace {
// The first `count` characters; a text of no more UTF-16 units is whole already.
QString firstCharacters(const QString& text, qint64 count)
{
    if (text.size() <= count)
        return text;
    return platform::text::graphemePrefix(text, count);
}
} // namespace

// Zero entries is a valid limit and records no metadata. The lengths are at least 1, so a
// non-empty key or text is never cut down to nothing.
DiagnosticPrivacyPolicy::DiagnosticPrivacyPolicy(const QSet<QString>& fragments, qint64 maximumMetadataEntries,
                                                 qint64 maximumKeyLength, qint64 maximumStringValueLength,
                                                 qint64 maximumSummaryLength)
    : maximumMetadataEntries(std::max<qint64>(0, maximumMetadataEntries))
    , maximumKeyLength(std::max<qint64>(1, maximumKeyLength))
    , maximumStringValueLength(std::max<qint64>(1, maximumStringValueLength))
    , maximumSummaryLength(std::max<qint64>(1, maximumSummaryLength))
{
    // A fragment given as "api_key" is stored as "apikey"; unnormalised it could never match, as
    // tested keys have lost their underscores.
    for (const QString& fragment : fragments)
        excludedKeyFragments.insert(normalizedKey(fragment));
}

const QSet<QString>& DiagnosticPrivacyPolicy::defaultExcludedKeyFragments()
{
    static const QSet<QString> fragments{
        QStringLiteral("apikey"),     QStringLiteral("authorization"), QStringLiteral("clipboard"),
        QStringLiteral("content"),    QStringLiteral("credential"),    QStringLiteral("password"),
        QStringLiteral("path"),       QStringLiteral("secret"),        QStringLiteral("token"),
        QStringLiteral("url")};
    return fragments;
}

const DiagnosticPrivacyPolicy& DiagnosticPrivacyPolicy::defaultPolicy()
{
    static const DiagnosticPrivacyPolicy policy(defaultExcludedKeyFragments(), 24, 128, 2048, 2048);
    return policy;
}

QString DiagnosticPrivacyPolicy::normalizedKey(const QString& key)
{
    QString out = key.toLower();
    out.remove(u'_');
    out.remove(u'-');
    out.remove(u'.');
    return out;
}

DiagnosticMetadata DiagnosticPrivacyPolicy::sanitize(const DiagnosticMetadata& metadata) const
{
    struct Entry {
        QList<uint> order;
        const QString* key;
        const DiagnosticValue* value;
    };
    // Entries point into the caller's map, which stays unchanged for the whole call.
    std::vector<Entry> entries;
    entries.reserve(metadata.values.size());
    for (const auto& [key, value] : metadata.values) {
        // NFC leaves ASCII as it is, and nearly every key is ASCII.
        const bool ascii = std::all_of(key.begin(), key.end(), [](QChar c) { return c.unicode() < 0x80; });
        entries.push_back({(ascii ? key : key.normalized(QString::NormalizationForm_C)).toUcs4(), &key, &value});
    }
    // Code point order differs from the map's UTF-16 order for characters beyond the basic plane.
    // Keys that are equal after NFC keep their map order.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });

    DiagnosticMetadata result;
    // The limit counts entries before exclusion: with a limit of 24 and 30 keys, the last six are
    // not looked at, and an excluded key still uses up a place.
    const auto limit = std::min<qint64>(maximumMetadataEntries, qint64(entries.size()));
    for (qint64 i = 0; i < limit; ++i) {
        const Entry& entry = entries[size_t(i)];
        const QString normalized = normalizedKey(*entry.key);
        // A fragment matches anywhere in the key, so "file_Path" becomes "filepath" and is dropped
        // for "path".
        const bool excluded = std::any_of(excludedKeyFragments.begin(), excludedKeyFragments.end(),
                                          [&](const QString& fragment) { return normalized.contains(fragment); });
        if (excluded)
            continue;
        const QString key = firstCharacters(*entry.key, maximumKeyLength);
        // Shortening can make two keys equal; the first in order wins. At length 3, "abcd" and
        // "abce" both give "abc", and the value of "abcd" stays.
        if (result.values.count(key))
            continue;
        if (const QString* text = entry.value->string())
            result.values.insert_or_assign(key, DiagnosticValue(firstCharacters(*text, maximumStringValueLength)));
        else
            result.values.insert_or_assign(key, *entry.value);
    }
    return result;
}

std::optional<QString> DiagnosticPrivacyPolicy::sanitizeSummary(const std::optional<QString>& summary) const
{
    if (!summary)
        return std::nullopt;
    return firstCharacters(*summary, maximumSummaryLength);
}

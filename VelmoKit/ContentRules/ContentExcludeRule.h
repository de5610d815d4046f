#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <optional>

enum class ContentExcludeRuleKind {
    filePathPrefix,
    filePathContains,
    fileNamePattern,
    pasteboardType,
    textContains,
    textPrefix,
    textRegex,
};

namespace ContentExcludeRuleKinds {
// Every kind in its fixed order (the order the rule editor lists them in).
const QList<ContentExcludeRuleKind>& allCases();
QString rawValue(ContentExcludeRuleKind kind);
inline QString id(ContentExcludeRuleKind kind) { return rawValue(kind); }
// Exactly the seven case names, compared exactly.
std::optional<ContentExcludeRuleKind> fromRawValue(const QString& raw);
bool isPathRule(ContentExcludeRuleKind kind);
bool isTextRule(ContentExcludeRuleKind kind);
bool normalizesHomePath(ContentExcludeRuleKind kind);
} // namespace ContentExcludeRuleKinds

// Canonical forms of file-path patterns and file paths. Pure functions of
// their arguments; "~" stands for the user's real home folder.
namespace ContentExcludePathNormalizer {
QString realHomeDirectory(const QString& homeDirectory);
QString normalizeForStorage(const QString& path, const QString& homeDirectory);
// As the storage form, with any user's home under "/Users/" or "/home/"
// written as "~", so rules move between machines and accounts.
QString normalizeForPortableExport(const QString& path, const QString& homeDirectory);
QString expandForMatching(const QString& path, const QString& homeDirectory);
bool pathHasDirectoryPrefix(const QString& path, const QString& prefix, bool caseSensitive,
                            const QString& homeDirectory);
QStringList extractPathLikeLines(const QString& text);

// Helpers shared by the matcher.
QString trimmed(const QString& text);
QString lowercased(const QString& text);
// Unicode canonical composition (NFC), the form paths and texts are compared in.
QString nfc(const QString& text);
} // namespace ContentExcludePathNormalizer

struct ContentExcludeRuleStruct;

struct ContentExcludeRule {
    QUuid id;
    ContentExcludeRuleKind kind = ContentExcludeRuleKind::textContains;
    QString pattern;
    std::optional<QString> name;
    bool isEnabled = true;
    bool isCaseSensitive = false;
    std::optional<QString> presetID;
    QDateTime createdAt;
    QDateTime updatedAt;

    ContentExcludeRule() = default;
    // Stores the pattern normalised for its kind and the name trimmed; no validation.
    ContentExcludeRule(const QUuid& id, ContentExcludeRuleKind kind, const QString& pattern,
                       const std::optional<QString>& name, bool isEnabled, bool isCaseSensitive,
                       const std::optional<QString>& presetID, const QDateTime& createdAt,
                       const QDateTime& updatedAt, const QString& homeDirectory);

    static QString normalizePattern(const QString& pattern, ContentExcludeRuleKind kind, const QString& homeDirectory);
    static std::optional<QString> normalizeName(const std::optional<QString>& name);
    static QString deduplicationKey(ContentExcludeRuleKind kind, const QString& pattern, bool isCaseSensitive,
                                    const QString& homeDirectory);
    QString deduplicationKey(const QString& homeDirectory) const;

    // The archive form; path patterns in portable form.
    ContentExcludeRuleStruct createStruct(const QString& homeDirectory) const;

    bool operator==(const ContentExcludeRule& other) const;
};

size_t qHash(const ContentExcludeRule& rule, size_t seed = 0);

struct ContentExcludeRuleStats {
    qint64 hitCount = 0;
    std::optional<QDateTime> lastHitDate;

    bool operator==(const ContentExcludeRuleStats& other) const
    {
        return hitCount == other.hitCount && lastHitDate == other.lastHitDate;
    }
};

// One content-exclusion rule as the library archive carries it.
struct ContentExcludeRuleStruct {
    std::optional<QUuid> id;
    QString kind;  // a ContentExcludeRuleKind raw value
    QString pattern;
    std::optional<QString> name;
    bool enabled = true;
    bool isCaseSensitive = false;
    std::optional<QString> presetID;

    // A rule made from the record: the archive's id (or a new one), dates now.
    ContentExcludeRule createRule(const QString& homeDirectory) const;

    bool operator==(const ContentExcludeRuleStruct& other) const = default;
};

// JSON records: the store's form (dates as seconds since 2001) and the archive's.
// Decoding throws platform::Error on a missing key, a wrong type, a bad UUID or
// date, or an unknown kind.
namespace ContentExcludeRuleCoding {
QByteArray encodeRules(const QList<ContentExcludeRule>& rules);
QList<ContentExcludeRule> decodeRules(const QByteArray& json);
QByteArray encodeStats(const QHash<QUuid, ContentExcludeRuleStats>& stats);
// Keys that are not UUID text are dropped.
QHash<QUuid, ContentExcludeRuleStats> decodeStats(const QByteArray& json);
} // namespace ContentExcludeRuleCoding

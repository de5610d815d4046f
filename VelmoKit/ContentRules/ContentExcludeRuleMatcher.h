#pragma once

#include "VelmoKit/ContentRules/ContentExcludeRule.h"

#include <QHash>
#include <QSet>

#include <functional>
#include <memory>
#include <mutex>

namespace platform::text {
class RegularExpression;
}


// One capture as the matcher sees it; paths and text are fetched only when a
// rule needs them, at most once per match.
struct ContentExcludeEvaluationInput {
    QStringList pasteboardTypes;
    std::function<QStringList()> filePathsProvider;
    std::function<std::optional<QString>()> plainTextProvider;
};

struct ContentExcludeMatchResult {
    ContentExcludeRule rule;
    // The rule could not be checked in time (its pattern, or the copy's
    // budget, ran out): it counts as matched, so what it keeps out stays out.
    bool timedOut = false;
    bool operator==(const ContentExcludeMatchResult& other) const { return rule == other.rule; }
};

// The enabled rules with a pattern, grouped by what they test, in list order.
struct PreparedContentExcludeRules {
    QList<ContentExcludeRule> typeRules;
    QList<ContentExcludeRule> pathRules;
    QList<ContentExcludeRule> textRules;

    PreparedContentExcludeRules() = default;
    explicit PreparedContentExcludeRules(const QList<ContentExcludeRule>& rules);
    bool isEmpty() const { return typeRules.isEmpty() && pathRules.isEmpty() && textRules.isEmpty(); }
};

class ContentExcludeRuleMatcher {
public:
    static constexpr int defaultMaxTextUTF8Bytes = 65536;
    static constexpr int regexCacheLimit = 128;

    ContentExcludeRuleMatcher(const QString& homeDirectory, int maxTextUTF8Bytes);
    ~ContentExcludeRuleMatcher();
    ContentExcludeRuleMatcher(const ContentExcludeRuleMatcher&) = delete;
    ContentExcludeRuleMatcher& operator=(const ContentExcludeRuleMatcher&) = delete;

    const QString& homeDirectory() const { return m_homeDirectory; }
    int maxTextUTF8Bytes() const { return m_maxTextUTF8Bytes; }

    std::optional<ContentExcludeMatchResult> firstMatch(const PreparedContentExcludeRules& rules,
                                                        const ContentExcludeEvaluationInput& input) const;
    std::optional<ContentExcludeMatchResult> firstMatch(const QList<ContentExcludeRule>& rules,
                                                        const ContentExcludeEvaluationInput& input) const;

    // Nothing when the pattern is usable, else the message to show.
    static std::optional<QString> validateRegex(const QString& pattern);

    // Number of compiled (or failed) patterns held; for tests.
    int regexCacheCount() const;
    bool regexCacheContains(const QString& pattern, bool caseSensitive) const;

    // Time limit of one regular-expression search, in ICU match steps.
    void setRegexTimeLimit(int steps) { m_regexTimeLimit = steps; }
    // Time all the rules together may take for one copy; a rule reached
    // after it ran out counts as timed out.
    static constexpr int defaultBudgetMs = 500;
    void setBudgetMs(int ms) { m_budgetMs = ms; }

    // A text tested by many rules (internal).
    class Subject;

private:
    struct CacheKey {
        QString pattern;
        bool caseSensitive = false;
        bool operator==(const CacheKey& o) const { return pattern == o.pattern && caseSensitive == o.caseSensitive; }
    };
    friend size_t qHash(const CacheKey& key, size_t seed) { return qHashMulti(seed, key.pattern, key.caseSensitive); }
    using CachedRegex = std::shared_ptr<const platform::text::RegularExpression>; // null: invalid

    std::optional<ContentExcludeMatchResult> firstMatchWithin(const PreparedContentExcludeRules& rules,
                                                              const ContentExcludeEvaluationInput& input) const;
    QString capText(const QString& text) const;
    bool typeRulePasses(const ContentExcludeRule& rule, const QStringList& types) const;
    bool pathRulePasses(const ContentExcludeRule& rule, const QString& matchingPath) const;
    bool textRulePasses(const ContentExcludeRule& rule, const Subject& text) const;
    bool fileNamePasses(const ContentExcludeRule& rule, const QString& name) const;
    bool regexFinds(const ContentExcludeRule& rule, const QString& pattern, const QString& text) const;
    CachedRegex cachedRegex(const QString& pattern, bool caseSensitive) const;

    QString m_homeDirectory;
    int m_maxTextUTF8Bytes;
    int m_regexTimeLimit;
    int m_budgetMs = defaultBudgetMs;
    mutable std::mutex m_cacheLock;
    mutable QHash<CacheKey, CachedRegex> m_regexCache;
    mutable QSet<QUuid> m_timedOutRules;
};

struct ContentExcludeRulePreset {
    QString id;
    ContentExcludeRuleKind kind;
    QString pattern;
    QString defaultName;
    bool isEnabledByDefault = false;

    ContentExcludeRule makeRule(const std::optional<QString>& name, const QString& homeDirectory) const;
    bool operator==(const ContentExcludeRulePreset& other) const = default;
};

namespace ContentExcludeRulePresets {
const QList<ContentExcludeRulePreset>& all();
QList<ContentExcludeRulePreset> defaultEnabled();
std::optional<ContentExcludeRulePreset> preset(const QString& id);
} // namespace ContentExcludeRulePresets

#pragma once

#include "VelmoKit/ContentRules/ContentExcludeRuleMatcher.h"

#include <QHash>
#include <QSet>

#include <memory>
#include <mutex>

namespace platform {
class UserDefaults;
}

// The user's content-exclusion rules and their hit statistics, kept in a
// defaults suite as JSON. Thread-safe; every change is written at once and
// announced with contentExcludeRulesDidChange after the lock is released.
class ContentExcludeRuleStore {
public:
    static inline const QString rulesDefaultsKey = QStringLiteral("contentExcludeRulesV1");
    static inline const QString statsDefaultsKey = QStringLiteral("contentExcludeRuleStatsV1");
    static inline const QString defaultRulesSeededKey = QStringLiteral("contentExcludeDefaultRulesSeededV1");
    static inline const QString contentExcludeRulesDidChange = QStringLiteral("app.velmo.contentExcludeRulesDidChange");

    // The process-wide store on the app-group suite, made on first use.
    static ContentExcludeRuleStore& shared();

    ContentExcludeRuleStore(std::shared_ptr<platform::UserDefaults> defaults, const QString& homeDirectory,
                            int maxTextUTF8Bytes = ContentExcludeRuleMatcher::defaultMaxTextUTF8Bytes);
    ContentExcludeRuleStore(const ContentExcludeRuleStore&) = delete;
    ContentExcludeRuleStore& operator=(const ContentExcludeRuleStore&) = delete;

    QList<ContentExcludeRule> rules() const;
    bool hasEnabledRules() const;
    // Enabled rules that read a copy's text or file paths (the slow kind).
    bool hasEnabledContentRules() const;
    ContentExcludeRuleStats stats(const QUuid& ruleID) const;
    QHash<QUuid, ContentExcludeRuleStats> allStats() const;
    bool containsPreset(const QString& presetID) const;

    int seedDefaultRulesIfNeeded();
    bool addRule(const ContentExcludeRule& rule);
    bool updateRule(const ContentExcludeRule& rule);
    void setRuleEnabled(const QUuid& ruleID, bool enabled);
    void removeRules(const QSet<QUuid>& ids);
    void recordHit(const QUuid& ruleID, const QDateTime& at);
    void resetStats(const QUuid& ruleID);
    std::optional<ContentExcludeMatchResult> firstMatch(const ContentExcludeEvaluationInput& input, bool recordHit,
                                                        const QDateTime& now);

    QList<ContentExcludeRuleStruct> exportStructs() const;
    int importStructs(const QList<ContentExcludeRuleStruct>& structs);

    const ContentExcludeRuleMatcher& matcher() const { return m_matcher; }
    const QString& homeDirectory() const { return m_homeDirectory; }

private:
    struct State {
        QList<ContentExcludeRule> rules;
        std::shared_ptr<const PreparedContentExcludeRules> preparedRules;
        QHash<QUuid, ContentExcludeRuleStats> stats;
    };

    std::optional<ContentExcludeRule> normalizeIncoming(ContentExcludeRule rule, bool renewUpdateTime) const;
    int insertBatch(const QList<ContentExcludeRule>& incoming);  // under the lock
    void rulesChanged();                                       // under the lock
    void saveRules();                                          // under the lock
    void saveStats();                                          // under the lock
    void post();

    std::shared_ptr<platform::UserDefaults> m_defaults;
    QString m_homeDirectory;
    ContentExcludeRuleMatcher m_matcher;
    mutable std::mutex m_lock;
    State m_state;
};

/*
 * Keeps the exclusion rules and their hit statistics in memory, stores both in user defaults, and
 * matches copies against the rules. One mutex guards the state. Changes to the rules end in
 * rulesChanged, which builds a new grouped snapshot and saves the list. A match takes only the
 * snapshot pointer under the lock, so a slow search does not hold up edits. Change notices are
 * posted after the lock is released, so an observer can call back into the store.
 */
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"

#include "Platform/Core/NotificationCenter.h"
#include "Platform/Defaults/UserDefaults.h"
#include "VelmoKit/Store/AppGroup.h"

#include <QDir>

#include <limits>

ContentExcludeRuleStore& ContentExcludeRuleStore::shared()
{
    // The store is deliberately never deleted, so it stays usable by code that runs during process
    // exit.
    static ContentExcludeRuleStore* store = [] {
        std::shared_ptr<platform::UserDefaults> suite = platform::UserDefaults::suite(appGroupIdentifier());
        if (!suite)
            suite = std::shared_ptr<platform::UserDefaults>(&platform::UserDefaults::standard(),
                                                            [](platform::UserDefaults*) {});
        return new ContentExcludeRuleStore(suite, QDir::homePath(), ContentExcludeRuleMatcher::defaultMaxTextUTF8Bytes);
    }();
    return *store;
}

ContentExcludeRuleStore::ContentExcludeRuleStore(std::shared_ptr<platform::UserDefaults> defaults,
                                                 const QString& homeDirectory, int maxTextUTF8Bytes)
    : m_defaults(std::move(defaults)), m_homeDirectory(homeDirectory), m_matcher(homeDirectory, maxTextUTF8Bytes)
{
    // Rules and statistics are decoded separately, so unreadable data in one leaves the other
    // intact. An unreadable value becomes an empty collection in memory, and the stored bytes stay
    // until the next save.
    if (auto data = m_defaults->data(rulesDefaultsKey)) {
        try {
            m_state.rules = ContentExcludeRuleCoding::decodeRules(*data);
        } catch (const std::exception&) {
            m_state.rules.clear();
        }
    }
    if (auto data = m_defaults->data(statsDefaultsKey)) {
        try {
            m_state.stats = ContentExcludeRuleCoding::decodeStats(*data);
        } catch (const std::exception&) {
            m_state.stats.clear();
        }
    }
    // The snapshot must exist from the start, because the readers below dereference it without a
    // null check.
    m_state.preparedRules = std::make_shared<const PreparedContentExcludeRules>(m_state.rules);
}

QList<ContentExcludeRule> ContentExcludeRuleStore::rules() const
{
    std::lock_guard lock(m_lock);
    return m_state.rules;
}

// The snapshot holds only enabled rules with a pattern, so a list of disabled rules gives false.
bool ContentExcludeRuleStore::hasEnabledRules() const
{
    std::lock_guard lock(m_lock);
    return !m_state.preparedRules->isEmpty();
}

// False when only type rules are active; those are decided without the file paths or text of a
// copy.
bool ContentExcludeRuleStore::hasEnabledContentRules() const
{
    std::lock_guard lock(m_lock);
    return !m_state.preparedRules->textRules.isEmpty() || !m_state.preparedRules->pathRules.isEmpty();
}

ContentExcludeRuleStats ContentExcludeRuleStore::stats(const QUuid& ruleID) const
{
    std::lock_guard lock(m_lock);
    return m_state.stats.value(ruleID);
}

QHash<QUuid, ContentExcludeRuleStats> ContentExcludeRuleStore::allStats() const
{
    std::lock_guard lock(m_lock);
    return m_state.stats;
}

bool ContentExcludeRuleStore::containsPreset(const QString& presetID) const
{
    std::lock_guard lock(m_lock);
    for (const auto& r : m_state.rules) {
        if (r.presetID == presetID)
            return true;
    }
    return false;
}

// Reads no guarded state, so callers run it before taking the lock. The pattern is normalised
// first because the preset comparison here and the callers' deduplication keys depend on its final
// form.
std::optional<ContentExcludeRule> ContentExcludeRuleStore::normalizeIncoming(ContentExcludeRule rule,
                                                                             bool renewUpdateTime) const
{
    rule.pattern = ContentExcludeRule::normalizePattern(rule.pattern, rule.kind, m_homeDirectory);
    if (rule.pattern.isEmpty())
        return std::nullopt;
    rule.name = ContentExcludeRule::normalizeName(rule.name);
    // A rule keeps its preset link only while kind and pattern still agree with the preset. If
    // "*.tmp" is edited to "*.log", the link is dropped and the preset can be added again beside
    // it.
    if (rule.presetID) {
        const auto preset = ContentExcludeRulePresets::preset(*rule.presetID);
        const bool same = preset && preset->kind == rule.kind
            && ContentExcludeRule::normalizePattern(preset->pattern, preset->kind, m_homeDirectory) == rule.pattern;
        if (!same)
            rule.presetID.reset();
    }
    if (renewUpdateTime)
        rule.updatedAt = QDateTime::currentDateTimeUtc();
    return rule;
}

// Call with m_lock held, after each change to the rules. It makes a new snapshot instead of
// altering the old one, which a running match may still be reading.
void ContentExcludeRuleStore::rulesChanged()
{
    m_state.preparedRules = std::make_shared<const PreparedContentExcludeRules>(m_state.rules);
    saveRules();
}

void ContentExcludeRuleStore::saveRules()
{
    try {
        m_defaults->setData(rulesDefaultsKey, ContentExcludeRuleCoding::encodeRules(m_state.rules));
    } catch (const std::exception&) {
        // The previous stored value stays; memory keeps the change.
    }
}

void ContentExcludeRuleStore::saveStats()
{
    try {
        m_defaults->setData(statsDefaultsKey, ContentExcludeRuleCoding::encodeStats(m_state.stats));
    } catch (const std::exception&) {
    }
}

void ContentExcludeRuleStore::post()
{
    platform::NotificationCenter::defaultCenter().post(contentExcludeRulesDidChange, this);
}

// Call with m_lock held and post afterwards if the result is above zero. The sets grow as rules go
// in, so duplicates within the batch are caught too: two incoming rules with the same key add one
// and return 1.
int ContentExcludeRuleStore::insertBatch(const QList<ContentExcludeRule>& incoming)
{
    QSet<QString> keys;
    QSet<QString> presets;
    QSet<QUuid> ids;
    for (const auto& r : m_state.rules) {
        keys.insert(r.deduplicationKey(m_homeDirectory));
        if (r.presetID)
            presets.insert(*r.presetID);
        ids.insert(r.id);
    }
    int count = 0;
    for (ContentExcludeRule r : incoming) {
        if (r.pattern.isEmpty())
            continue;
        const QString key = r.deduplicationKey(m_homeDirectory);
        // A duplicate is skipped outright here; unlike addRule, nothing is merged into the
        // existing rule.
        if (keys.contains(key) || (r.presetID && presets.contains(*r.presetID)))
            continue;
        // A newcomer whose id is taken gets a fresh one, so two rules never
        // share an id, its statistics or its removal.
        while (ids.contains(r.id) || r.id.isNull())
            r.id = QUuid::createUuid();
        m_state.rules << r;
        keys.insert(key);
        ids.insert(r.id);
        if (r.presetID)
            presets.insert(*r.presetID);
        ++count;
    }
    // Saving once after the loop writes the list a single time however large the batch is.
    if (count > 0)
        rulesChanged();
    return count;
}

int ContentExcludeRuleStore::seedDefaultRulesIfNeeded()
{
    int count = 0;
    {
        std::lock_guard lock(m_lock);
        // The flag is read and set under the same lock, so two threads cannot both seed.
        if (m_defaults->boolValue(defaultRulesSeededKey))
            return 0;
        QList<ContentExcludeRule> seeds;
        for (const auto& preset : ContentExcludeRulePresets::defaultEnabled()) {
            const QDateTime now = QDateTime::currentDateTimeUtc();
            seeds << ContentExcludeRule(QUuid::createUuid(), preset.kind, preset.pattern, std::nullopt, true, false,
                                        preset.id, now, now, m_homeDirectory);
        }
        count = insertBatch(seeds);
        // Set even when nothing was added, so that default rules the user has removed do not come
        // back on a later call.
        m_defaults->setBool(defaultRulesSeededKey, true);
    }
    if (count > 0)
        post();
    return count;
}

// Adds the rule, or merges it into an existing one with the same key or preset. Returns true only
// if the list changed, so adding an identical rule twice gives true, then false without a save or
// a notice.
bool ContentExcludeRuleStore::addRule(const ContentExcludeRule& incoming)
{
    const auto rule = normalizeIncoming(incoming, false);
    if (!rule)
        return false;
    const QString key = rule->deduplicationKey(m_homeDirectory);
    bool changed = false;
    {
        std::lock_guard lock(m_lock);
        qsizetype duplicate = -1;
        for (qsizetype i = 0; i < m_state.rules.size(); ++i) {
            const auto& existing = m_state.rules[i];
            // Both ids must be present: two rules with no preset would otherwise compare equal and
            // be taken for duplicates.
            const bool samePreset = existing.presetID && rule->presetID && *existing.presetID == *rule->presetID;
            if (samePreset || existing.deduplicationKey(m_homeDirectory) == key) {
                duplicate = i;
                break;
            }
        }
        if (duplicate >= 0) {
            ContentExcludeRule merged = m_state.rules[duplicate];
            bool gained = false;
            // A merge only adds: it can switch a disabled rule on and name an unnamed one, but
            // does not switch a rule off or replace a name. A disabled, unnamed "*.tmp" met by an
            // enabled one named "Temp" becomes enabled and takes that name.
            if (!merged.isEnabled && rule->isEnabled) {
                merged.isEnabled = true;
                gained = true;
            }
            if (!merged.name && rule->name) {
                merged.name = rule->name;
                gained = true;
            }
            if (gained) {
                merged.updatedAt = QDateTime::currentDateTimeUtc();
                m_state.rules[duplicate] = merged;
                rulesChanged();
                changed = true;
            }
        } else {
            m_state.rules << *rule;
            rulesChanged();
            changed = true;
        }
    }
    if (changed)
        post();
    return changed;
}

// Returns false and changes nothing if the pattern normalises to empty, the id is unknown, or
// another rule already has the same key.
bool ContentExcludeRuleStore::updateRule(const ContentExcludeRule& incoming)
{
    const auto rule = normalizeIncoming(incoming, true);
    if (!rule)
        return false;
    const QString key = rule->deduplicationKey(m_homeDirectory);
    {
        std::lock_guard lock(m_lock);
        qsizetype at = -1;
        for (qsizetype i = 0; i < m_state.rules.size(); ++i) {
            if (m_state.rules[i].id == rule->id) {
                at = i;
                break;
            }
        }
        if (at < 0)
            return false;
        for (const auto& other : m_state.rules) {
            // The rule's own entry is left out of the comparison, or an edit that changes only its
            // name would collide with itself.
            if (other.id != rule->id && other.deduplicationKey(m_homeDirectory) == key)
                return false;
        }
        // Replaced in place, so the rule keeps its position and thus its precedence within its
        // group. Its statistics carry over because they are keyed by id.
        m_state.rules[at] = *rule;
        rulesChanged();
    }
    post();
    return true;
}

void ContentExcludeRuleStore::setRuleEnabled(const QUuid& ruleID, bool enabled)
{
    {
        std::lock_guard lock(m_lock);
        auto it = std::find_if(m_state.rules.begin(), m_state.rules.end(),
                               [&](const ContentExcludeRule& r) { return r.id == ruleID; });
        // Setting the state it already has leaves updatedAt alone and causes no save or notice.
        if (it == m_state.rules.end() || it->isEnabled == enabled)
            return;
        it->isEnabled = enabled;
        it->updatedAt = QDateTime::currentDateTimeUtc();
        rulesChanged();
    }
    post();
}

void ContentExcludeRuleStore::removeRules(const QSet<QUuid>& ids)
{
    if (ids.isEmpty())
        return;
    {
        std::lock_guard lock(m_lock);
        const qsizetype removed = m_state.rules.removeIf([&](const ContentExcludeRule& r) { return ids.contains(r.id); });
        if (removed == 0)
            return;
        // Statistics go with their rules, so no counts stay behind for ids that have left the
        // list.
        for (const QUuid& id : ids)
            m_state.stats.remove(id);
        rulesChanged();
        saveStats();
    }
    post();
}

// Saves the statistics at each hit but does not rebuild the snapshot, since the rules themselves
// are unchanged. Takes m_lock itself, so it must not be called with the lock held.
void ContentExcludeRuleStore::recordHit(const QUuid& ruleID, const QDateTime& at)
{
    {
        std::lock_guard lock(m_lock);
        ContentExcludeRuleStats s = m_state.stats.value(ruleID);
        if (s.hitCount < std::numeric_limits<qint64>::max())  // saturates
            ++s.hitCount;
        s.lastHitDate = at;
        m_state.stats.insert(ruleID, s);
        saveStats();
    }
    post();
}

void ContentExcludeRuleStore::resetStats(const QUuid& ruleID)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_state.stats.remove(ruleID))
            return;
        saveStats();
    }
    post();
}

// Rules edited during a match take effect from the next one, as this one keeps its snapshot. A
// timed-out match counts as a hit as well when recording is on.
std::optional<ContentExcludeMatchResult> ContentExcludeRuleStore::firstMatch(const ContentExcludeEvaluationInput& input,
                                                                             bool record, const QDateTime& now)
{
    std::shared_ptr<const PreparedContentExcludeRules> prepared;
    {
        std::lock_guard lock(m_lock);
        prepared = m_state.preparedRules;
    }
    // Runs unlocked because the providers and pattern searches can take a while, and a provider
    // may call into this store.
    auto match = m_matcher.firstMatch(*prepared, input);
    if (match && record)
        recordHit(match->rule.id, now);
    return match;
}

QList<ContentExcludeRuleStruct> ContentExcludeRuleStore::exportStructs() const
{
    // Works on a copy, so the conversion runs without the lock.
    const QList<ContentExcludeRule> copy = rules();
    QList<ContentExcludeRuleStruct> out;
    for (const auto& r : copy)
        out << r.createStruct(m_homeDirectory);
    return out;
}

// Returns how many rules were added, not how many were read: five entries with one unknown kind
// and one duplicate give 3.
int ContentExcludeRuleStore::importStructs(const QList<ContentExcludeRuleStruct>& structs)
{
    if (structs.isEmpty())
        return 0;
    QList<ContentExcludeRule> incoming;
    for (const auto& s : structs) {
        const auto kind = ContentExcludeRuleKinds::fromRawValue(s.kind);
        // An entry of an unknown kind is passed over, so it does not stop the rest of the import.
        if (!kind)
            continue;
        // False keeps the update time that came with the entry instead of stamping the moment of
        // import.
        if (auto r = normalizeIncoming(s.createRule(m_homeDirectory), false))
            incoming << *r;
    }
    if (incoming.isEmpty())
        return 0;
    int count = 0;
    {
        std::lock_guard lock(m_lock);
        count = insertBatch(incoming);
    }
    if (count > 0)
        post();
    return count;
}

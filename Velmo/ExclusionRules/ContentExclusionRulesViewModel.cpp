/*
 * Keeps a copy of the stored content rules for the list and the editor, and turns user actions
 * into store calls. Adding, removing, enabling and saving write to the store first and then call
 * reload, which compares the store's state with the copies and emits a signal for what differs. A
 * store notification ends in the same reload, posted to the main thread. Editing runs on a draft:
 * a begin method makes it with the keys of the other rules, and saveDraft checks it twice, against
 * those keys and against the store's current ones.
 */
#include "Velmo/ExclusionRules/ContentExclusionRulesViewModel.h"

#include "Platform/Core/Localization.h"
#include "Platform/Pasteboard/Pasteboard.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleStore.h"

#include <QDateTime>

namespace ContentRuleMessages {
QString emptyPattern()
{
    return platform::localized(QStringLiteral("exclusion-rules.editor.error-empty"),
                               QStringLiteral("Pattern cannot be empty."));
}
// saveDraft also returns this when addRule or updateRule reports that nothing was written.
QString duplicate()
{
    return platform::localized(QStringLiteral("exclusion-rules.editor.error-duplicate"),
                               QStringLiteral("An identical rule already exists."));
}
} // namespace ContentRuleMessages

namespace {
// Leaves out the rule being edited, which would otherwise count as a duplicate of itself when
// saved unchanged. Without `except` the keys of all rules are taken. `home` goes into each key, so
// sets built with different home folders must not be compared.
QSet<QString> keysOf(const QList<ContentExcludeRule>& rules, const std::optional<QUuid>& except, const QString& home)
{
    QSet<QString> keys;
    for (const auto& r : rules)
        if (!except || r.id != *except)
            keys.insert(r.deduplicationKey(home));
    return keys;
}
} // namespace

// A rule without a name gives an empty name field, since the draft has no separate state for a
// missing name.
ContentExcludeRuleDraft::ContentExcludeRuleDraft(const ContentExcludeRule& rule, QSet<QString> keys,
                                                 const QString& home)
    : editingRuleID(rule.id)
    , existingRuleKeys(std::move(keys))
    , kind(rule.kind)
    , pattern(rule.pattern)
    , name(rule.name.value_or(QString()))
    , isEnabled(rule.isEnabled)
    , isCaseSensitive(rule.isCaseSensitive)
    , homeDirectory(home)
{
}

// The empty check comes first, so the regex check and the key lookup get a pattern with content.
// Only the first problem is reported. The lookup uses the draft's own homeDirectory, which has to
// be the one existingRuleKeys was built with.
std::optional<QString> ContentExcludeRuleDraft::validationError() const
{
    // Blanks are real content for text rules: two spaces pass this check for textContains, while
    // the same input for filePathPrefix trims to nothing and counts as empty. The trimmed string
    // serves this check only; the later ones get the pattern as typed.
    const QString tested =
        ContentExcludeRuleKinds::isTextRule(kind) ? pattern : ContentExcludePathNormalizer::trimmed(pattern);
    if (tested.isEmpty())
        return ContentRuleMessages::emptyPattern();
    if (kind == ContentExcludeRuleKind::textRegex)
        if (auto message = ContentExcludeRuleMatcher::validateRegex(pattern))
            return message;
    if (existingRuleKeys.contains(
            ContentExcludeRule::deduplicationKey(kind, pattern, isCaseSensitive, homeDirectory)))
        return ContentRuleMessages::duplicate();
    return std::nullopt;
}

ContentExclusionRulesViewModel::ContentExclusionRulesViewModel(ContentExcludeRuleStore& store,
                                                               platform::Pasteboard* pasteboard, QObject* parent)
    : QObject(parent)
    , m_store(store)
    , m_pasteboard(pasteboard ? pasteboard : platform::Pasteboard::general())
    , m_filters(nullptr, &store)
{
    reload();
    // The store may announce from any thread; the reload runs later on the
    // main thread, never inside the store's caller.
    QPointer<ContentExclusionRulesViewModel> self(this);
    // The block holds a QPointer instead of `this`, because both the block and the call it queues
    // may run after the model is gone; hence the test in each of them.
    m_changeObserver = platform::NotificationCenter::defaultCenter().addObserver(
        ContentExcludeRuleStore::contentExcludeRulesDidChange, &m_store,
        [self](const platform::Notification&) {
            if (self)
                QMetaObject::invokeMethod(
                    self.data(),
                    [self] {
                        if (self)
                            self->reload();
                    },
                    Qt::QueuedConnection);
        },
        platform::NotificationCenter::Delivery::MainThread);
}

ContentExclusionRulesViewModel::~ContentExclusionRulesViewModel() = default;

// The two signals are independent: moving from one rule to another emits only
// selectedRuleIDChanged, while selecting the first rule or clearing the selection emits both.
void ContentExclusionRulesViewModel::setSelectedRuleID(const std::optional<QUuid>& id)
{
    if (m_selectedRuleID != id) {
        m_selectedRuleID = id;
        emit selectedRuleIDChanged();
    }
    if (m_hasSelection != m_selectedRuleID.has_value()) {
        m_hasSelection = m_selectedRuleID.has_value();
        emit hasSelectionChanged(m_hasSelection);
    }
}

// An equal report is dropped, so repeating a test with the same outcome gives no signal here; the
// end of a test shows in isTestingClipboardChanged.
void ContentExclusionRulesViewModel::setLastTestReport(const std::optional<PasteboardContentExclusionTestReport>& report)
{
    if (m_lastTestReport == report)
        return;
    m_lastTestReport = report;
    emit lastTestReportChanged();
}

// The comparison includes the draft's id, which is new for each begin, so opening the editor again
// on the same rule still emits.
void ContentExclusionRulesViewModel::setEditorDraft(const std::optional<ContentExcludeRuleDraft>& draft)
{
    if (m_editorDraft == draft)
        return;
    m_editorDraft = draft;
    emit editorDraftChanged();
}

void ContentExclusionRulesViewModel::setTestingClipboard(bool testing)
{
    if (m_isTestingClipboard == testing)
        return;
    m_isTestingClipboard = testing;
    emit isTestingClipboardChanged(testing);
}

void ContentExclusionRulesViewModel::reload()
{
    // The preset ids are derived from this same list, so they agree with the rules: when the last
    // rule carrying a presetID is removed, that id leaves addedPresetIDs too.
    const QList<ContentExcludeRule> rules = m_store.rules();
    QSet<QString> presets;
    for (const auto& r : rules)
        if (r.presetID)
            presets.insert(*r.presetID);
    const QHash<QUuid, ContentExcludeRuleStats> stats = m_store.allStats();

    if (m_rules != rules) {
        m_rules = rules;
        emit rulesChanged();
    }
    if (m_addedPresetIDs != presets) {
        m_addedPresetIDs = presets;
        emit addedPresetIDsChanged();
    }
    if (m_statsByRuleID != stats) {
        m_statsByRuleID = stats;
        emit statsByRuleIDChanged();
    }
    // Has to follow the update of m_rules, because rule() searches that list. A selection lasts
    // only as long as its rule is in it.
    if (m_selectedRuleID && !rule(*m_selectedRuleID))
        setSelectedRuleID(std::nullopt);
}

ContentExcludeRuleStats ContentExclusionRulesViewModel::stats(const QUuid& ruleID) const
{
    return m_statsByRuleID.value(ruleID);
}

// False for an unknown id as well as for a disabled rule.
bool ContentExclusionRulesViewModel::isRuleEnabled(const QUuid& ruleID) const
{
    const auto r = rule(ruleID);
    return r && r->isEnabled;
}

// Searches the copy from the last reload, not the store. The rule is returned by value, so it
// stays usable after a later reload replaces the list.
std::optional<ContentExcludeRule> ContentExclusionRulesViewModel::rule(const QUuid& ruleID) const
{
    for (const auto& r : m_rules)
        if (r.id == ruleID)
            return r;
    return std::nullopt;
}

QSet<QString> ContentExclusionRulesViewModel::existingRuleKeys(const std::optional<QUuid>& except) const
{
    return keysOf(m_rules, except, m_store.homeDirectory());
}

void ContentExclusionRulesViewModel::beginAddingRule()
{
    // editingRuleID stays empty, which is what leads saveDraft to its add branch.
    ContentExcludeRuleDraft draft;
    draft.existingRuleKeys = existingRuleKeys();
    draft.homeDirectory = m_store.homeDirectory();
    setEditorDraft(draft);
}

void ContentExclusionRulesViewModel::beginEditing(const ContentExcludeRule& rule)
{
    setEditorDraft(ContentExcludeRuleDraft(rule, existingRuleKeys(rule.id), m_store.homeDirectory()));
}

std::optional<QString> ContentExclusionRulesViewModel::saveDraft(const ContentExcludeRuleDraft& draft)
{
    // Tests the draft against its own keys first; an error found here returns without reading the
    // store or reloading.
    if (auto error = draft.validationError())
        return error;
    const QString home = m_store.homeDirectory();
    // The draft's keys were taken when editing began; another writer may
    // have changed the rules since, so it is checked against them as they
    // are now.
    const QList<ContentExcludeRule> stored = m_store.rules();
    // Stays empty for a new rule, and also for one removed while its editor was open. In that
    // second case the draft is stored as a new rule with a fresh id and no presetID.
    std::optional<ContentExcludeRule> edited;
    for (const auto& r : stored)
        if (draft.editingRuleID && r.id == *draft.editingRuleID)
            edited = r;
    ContentExcludeRuleDraft current = draft;
    current.existingRuleKeys = keysOf(stored, edited ? std::optional<QUuid>(edited->id) : std::nullopt, home);
    std::optional<QString> error = current.validationError();
    // A pattern can pass the trim test and still normalise to nothing, so the normalised form is
    // tested as well.
    if (!error && ContentExcludeRule::normalizePattern(draft.pattern, draft.kind, home).isEmpty())
        error = ContentRuleMessages::emptyPattern();
    if (error) {
        // The message may concern a rule the list does not show yet, so the list is brought up to
        // date with it.
        reload();
        return error;
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    bool written = false;
    if (edited) {
        // Starts from the stored rule so that what the draft does not carry, such as presetID,
        // keeps its value.
        ContentExcludeRule updated = *edited;
        updated.kind = draft.kind;
        updated.pattern = draft.pattern;
        updated.name = draft.name;
        updated.isEnabled = draft.isEnabled;
        updated.isCaseSensitive = draft.isCaseSensitive;
        written = m_store.updateRule(updated);
    } else {
        const ContentExcludeRule added(QUuid::createUuid(), draft.kind, draft.pattern, draft.name, draft.isEnabled,
                                       draft.isCaseSensitive, std::nullopt, now, now, home);
        written = m_store.addRule(added);
    }
    // Runs whether or not the write went through; only a successful write goes on to close the
    // editor.
    reload();
    if (!written)
        return ContentRuleMessages::duplicate();
    setEditorDraft(std::nullopt);
    return std::nullopt;
}

void ContentExclusionRulesViewModel::removeSelectedRules()
{
    if (!m_selectedRuleID)
        return;
    // The selection is not cleared here: reload drops it once the store no longer returns the
    // rule.
    m_store.removeRules({*m_selectedRuleID});
    reload();
}

void ContentExclusionRulesViewModel::addPreset(const ContentExcludeRulePreset& preset)
{
    m_store.addRule(preset.makeRule(std::nullopt, m_store.homeDirectory()));
    reload();
}

void ContentExclusionRulesViewModel::setRuleEnabled(const QUuid& ruleID, bool enabled)
{
    m_store.setRuleEnabled(ruleID, enabled);
    reload();
}

void ContentExclusionRulesViewModel::removeRule(const QUuid& ruleID)
{
    m_store.removeRules({ruleID});
    reload();
}

void ContentExclusionRulesViewModel::testClipboard()
{
    // m_pasteboard is a QPointer and turns null if the pasteboard is destroyed before the model.
    if (m_isTestingClipboard || !m_pasteboard)
        return;
    // Set before the read starts, because a pasteboard in memory may call back at once; set
    // afterwards, the flag would stay true after the test had ended.
    setTestingClipboard(true);
    QPointer<ContentExclusionRulesViewModel> self(this);
    m_pasteboard->readSnapshot([self](platform::PasteboardSnapshot snapshot) {
        if (!self)
            return;
        // The test reads the snapshot, not the live clipboard, so a copy made meanwhile does not
        // affect the result.
        platform::SnapshotPasteboard read(std::move(snapshot));
        const PasteboardContentExclusionTestReport report = self->m_filters.testClipboard(read);
        // The report is stored before the flag is cleared, so a slot reacting to the end of the
        // test already finds the new result.
        self->setLastTestReport(report);
        self->setTestingClipboard(false);
    });
}

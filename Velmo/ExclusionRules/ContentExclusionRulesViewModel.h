#pragma once

#include "Platform/Core/NotificationCenter.h"
#include "Velmo/Capture/CaptureFilters.h"
#include "VelmoKit/ContentRules/ContentExcludeRule.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleMatcher.h"

#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QUuid>

#include <optional>

class ContentExcludeRuleStore;
namespace platform {
class Pasteboard;
}

// What the rule editor edits: a new rule or a copy of a stored one, with the
// deduplication keys of the rules it must not duplicate. A value; nothing
// reaches the store until it is saved.
struct ContentExcludeRuleDraft {
    QUuid id = QUuid::createUuid();         // new on every begin: one editor per draft
    std::optional<QUuid> editingRuleID;     // none for a new rule
    QSet<QString> existingRuleKeys;         // the other rules, taken when editing began
    ContentExcludeRuleKind kind = ContentExcludeRuleKind::filePathPrefix;
    QString pattern;                        // as typed
    QString name;                           // as typed; empty: no label
    bool isEnabled = true;
    bool isCaseSensitive = false;
    QString homeDirectory;                  // the "~" of folder patterns

    ContentExcludeRuleDraft() = default;
    // A copy of `rule` (its stored pattern) under a new id.
    ContentExcludeRuleDraft(const ContentExcludeRule& rule, QSet<QString> existingRuleKeys,
                            const QString& homeDirectory);

    bool isEditing() const { return editingRuleID.has_value(); }
    // The first problem of: an empty pattern (blanks count as empty except for
    // the text kinds), a regular expression that does not compile, a
    // duplicate of another rule. Nothing when the draft can be saved.
    std::optional<QString> validationError() const;

    bool operator==(const ContentExcludeRuleDraft&) const = default;
};

namespace ContentRuleMessages {
QString emptyPattern();
QString duplicate();
} // namespace ContentRuleMessages

// The By Content list's state over the content-rule store: the rules, their
// hits and the presets already added, the selection, the last clipboard
// test and the draft being edited. Every change goes to the store; the model
// reads the store again after its own changes and whenever the store
// announces one. Change signals fire only for a different value.
// Main thread only.
class ContentExclusionRulesViewModel : public QObject {
    Q_OBJECT
public:
    // `pasteboard` is what "Test Clipboard" reads (the X11 clipboard when
    // null).
    explicit ContentExclusionRulesViewModel(ContentExcludeRuleStore& store, platform::Pasteboard* pasteboard = nullptr,
                                            QObject* parent = nullptr);
    ~ContentExclusionRulesViewModel() override;

    ContentExcludeRuleStore& store() const { return m_store; }

    const QList<ContentExcludeRule>& rules() const { return m_rules; }
    const QHash<QUuid, ContentExcludeRuleStats>& statsByRuleID() const { return m_statsByRuleID; }
    const QSet<QString>& addedPresetIDs() const { return m_addedPresetIDs; }
    bool hasSelection() const { return m_hasSelection; }
    const std::optional<QUuid>& selectedRuleID() const { return m_selectedRuleID; }
    void setSelectedRuleID(const std::optional<QUuid>& id);
    const std::optional<PasteboardContentExclusionTestReport>& lastTestReport() const { return m_lastTestReport; }
    void setLastTestReport(const std::optional<PasteboardContentExclusionTestReport>& report);
    const std::optional<ContentExcludeRuleDraft>& editorDraft() const { return m_editorDraft; }
    void setEditorDraft(const std::optional<ContentExcludeRuleDraft>& draft);
    // A clipboard test is reading the clipboard.
    bool isTestingClipboard() const { return m_isTestingClipboard; }

    void reload();
    // Hit count 0 and no date for a rule that never matched.
    ContentExcludeRuleStats stats(const QUuid& ruleID) const;
    bool isRuleEnabled(const QUuid& ruleID) const;
    std::optional<ContentExcludeRule> rule(const QUuid& ruleID) const;
    // The deduplication keys of every rule but `except`.
    QSet<QString> existingRuleKeys(const std::optional<QUuid>& except = std::nullopt) const;

    void beginAddingRule();
    void beginEditing(const ContentExcludeRule& rule);
    // Writes a valid draft to the store, closes the editor and reloads.
    // When the draft is invalid against the rules as they are now (a
    // duplicate made meanwhile, a pattern that normalises to nothing) or the
    // store refuses it, nothing is written, the editor stays open and the
    // message is returned.
    std::optional<QString> saveDraft(const ContentExcludeRuleDraft& draft);
    void removeSelectedRules();
    void addPreset(const ContentExcludeRulePreset& preset);
    // Straight to the store, then reload.
    void setRuleEnabled(const QUuid& ruleID, bool enabled);
    void removeRule(const QUuid& ruleID);

    // Reads the clipboard as the capture does (off the main thread for the
    // X11 clipboard; at once for a pasteboard in memory) and tests it
    // against the enabled rules without counting a hit; the result lands in
    // lastTestReport. A test already running is not started twice.
    void testClipboard();

signals:
    void rulesChanged();
    void statsByRuleIDChanged();
    void addedPresetIDsChanged();
    void hasSelectionChanged(bool hasSelection);
    void selectedRuleIDChanged();
    void lastTestReportChanged();
    void editorDraftChanged();
    void isTestingClipboardChanged(bool testing);

private:
    void setTestingClipboard(bool testing);

    ContentExcludeRuleStore& m_store;
    QPointer<platform::Pasteboard> m_pasteboard;
    CaptureFilters m_filters;
    QList<ContentExcludeRule> m_rules;
    QHash<QUuid, ContentExcludeRuleStats> m_statsByRuleID;
    QSet<QString> m_addedPresetIDs;
    bool m_hasSelection = false;
    std::optional<QUuid> m_selectedRuleID;
    std::optional<PasteboardContentExclusionTestReport> m_lastTestReport;
    std::optional<ContentExcludeRuleDraft> m_editorDraft;
    bool m_isTestingClipboard = false;
    platform::NotificationCenter::Observation m_changeObserver;
};

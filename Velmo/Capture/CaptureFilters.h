#pragma once

#include "Velmo/Capture/PasteboardDiagnostics.h"
#include "Velmo/Capture/PasteboardReadPolicy.h"
#include "VelmoKit/ContentRules/ContentExcludeRule.h"
#include "VelmoKit/ContentRules/ContentExcludeRuleMatcher.h"

#include <QDateTime>
#include <QStringList>

#include <memory>
#include <optional>

class ContentExcludeRuleStore;
namespace platform {
class Pasteboard;
class UserDefaults;
} // namespace platform

// A filter's verdict: the reason and the event metadata it adds.
struct CaptureSkip {
    PasteboardSkipReason reason = PasteboardSkipReason::emptyContent;
    DiagnosticMetadata metadata;
    bool operator==(const CaptureSkip&) const = default;
};

// Result of testing the clipboard against the content rules ("Test Clipboard").
struct PasteboardContentExclusionTestReport {
    std::optional<ContentExcludeRule> matchedRule;
    QStringList pasteboardTypes;
    bool isClipboardEmpty = true;
    bool operator==(const PasteboardContentExclusionTestReport&) const = default;
};

// The capture filters, run in a fixed order on each new change before the
// capture: concealed marker (the password-manager hint counts), auto-
// generated marker, transient marker, content rules, blank text, remote
// clipboard, size. Main thread (the rule store may be called from any).
class CaptureFilters {
public:
    // Copies above this many bytes in memory are never captured, with or
    // without a size limit in the settings (the desktop layer's read cap).
    static constexpr qint64 defaultHardSizeCap = 256LL * 1024 * 1024;

    // Null arguments stand for the application's settings suite and the
    // shared content-rule store, looked up at each use.
    explicit CaptureFilters(std::shared_ptr<platform::UserDefaults> settings = nullptr,
                            ContentExcludeRuleStore* ruleStore = nullptr);

    // The first filter that fires, with its reason and metadata; nothing when
    // the copy passes every filter. A matched content rule has its hit
    // recorded at `now`.
    std::optional<CaptureSkip> skipReason(platform::Pasteboard& pasteboard, const PasteboardReadPolicy& readPolicy,
                                          const QDateTime& now = QDateTime::currentDateTimeUtc());

    // The same in two stages, so that the content rules can be matched on
    // another thread: the markers (before the rules), then the rest (after).
    std::optional<CaptureSkip> skipReasonBeforeRules(platform::Pasteboard& pasteboard);
    std::optional<CaptureSkip> skipReasonAfterRules(platform::Pasteboard& pasteboard,
                                                    const PasteboardReadPolicy& readPolicy);
    bool hasContentRules() const;
    // Rules that read the copy's text or paths: worth matching off the main thread.
    bool hasSlowContentRules() const;
    // The first content rule matching the copy; records nothing. Any thread.
    std::optional<ContentExcludeMatchResult> matchContentRules(platform::Pasteboard& pasteboard,
                                                               const PasteboardReadPolicy& readPolicy) const;
    // The skip for a matched rule, its hit recorded at `now`.
    CaptureSkip contentRuleSkip(const ContentExcludeMatchResult& match, const QDateTime& now);

    // Tests the pasteboard against the content rules without recording a hit
    // and without running the other filters.
    PasteboardContentExclusionTestReport testClipboard(platform::Pasteboard& pasteboard,
                                                       const QDateTime& now = QDateTime::currentDateTimeUtc());

    // The content rules' view of a pasteboard: every type, and lazy readers
    // of the file paths and the plain text (read only when asked and only
    // when the type list offers them). Valid while `pasteboard` lives.
    static ContentExcludeEvaluationInput evaluationInput(platform::Pasteboard& pasteboard,
                                                         const PasteboardReadPolicy& readPolicy);

    qint64 hardSizeCap() const { return m_hardSizeCap; }
    void setHardSizeCap(qint64 bytes) { m_hardSizeCap = bytes; }

private:
    platform::UserDefaults& settings() const;
    ContentExcludeRuleStore& ruleStore() const;

    std::shared_ptr<platform::UserDefaults> m_settings;
    ContentExcludeRuleStore* m_ruleStore = nullptr;
    qint64 m_hardSizeCap = defaultHardSizeCap;
};

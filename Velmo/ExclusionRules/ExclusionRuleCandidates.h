#pragma once

#include "Platform/ObjectStore/ManagedObjectContext.h"
#include "VelmoKit/ContentRules/ContentExcludeRule.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

// The facts of one history item that exclusion rules can be drawn from.
struct PasteItemExclusionSource {
    std::optional<QString> filePath;
    std::optional<QString> plainText;
    QStringList pasteboardTypes;  // stored representations' types, in order
    bool isImage = false;
    std::optional<QString> appBundleID;
    std::optional<QString> appName;
    bool isAppAlreadyExcluded = false;  // an enabled rule exists

    // Reads the item on its context's queue; missing facts stay empty.
    static PasteItemExclusionSource fromPasteItem(const platform::ManagedObject& item,
                                                  platform::ManagedObjectContext& context);

    bool operator==(const PasteItemExclusionSource&) const = default;
};

// What a candidate becomes when saved: a content rule of a kind (its pattern
// is the candidate's), or an application rule.
struct ExclusionRuleCandidateTarget {
    struct App {
        QString bundleID;
        QString appName;
        bool operator==(const App&) const = default;
    };
    std::variant<ContentExcludeRuleKind, App> value;

    static ExclusionRuleCandidateTarget content(ContentExcludeRuleKind kind) { return {kind}; }
    static ExclusionRuleCandidateTarget app(const QString& bundleID, const QString& appName)
    {
        return {App{bundleID, appName}};
    }
    bool isApp() const { return std::holds_alternative<App>(value); }
    const App* appTarget() const { return std::get_if<App>(&value); }
    std::optional<ContentExcludeRuleKind> contentKind() const
    {
        if (const auto* kind = std::get_if<ContentExcludeRuleKind>(&value))
            return *kind;
        return std::nullopt;
    }
    bool operator==(const ExclusionRuleCandidateTarget&) const = default;
};

size_t qHash(const ExclusionRuleCandidateTarget& target, size_t seed = 0);

// One proposed rule. `id` is fixed when the list is built.
struct ExclusionRuleCandidate {
    QString id;
    ExclusionRuleCandidateTarget target;
    QString title;
    QString subtitle;
    QString pattern;
    bool isSelected = false;
    bool isEditable = false;

    // The ordered proposals for an item; at most one ticked. Pure.
    // `ownBundleID`: this application's identifier, never offered.
    static QList<ExclusionRuleCandidate> candidates(const PasteItemExclusionSource& source,
                                                    const QString& homeDirectory,
                                                    const std::optional<QString>& ownBundleID);

    bool operator==(const ExclusionRuleCandidate&) const = default;
};

namespace exclusioncandidates {

// The item's file path, or the single path-like line of its text.
std::optional<QString> resolvedFilePath(const PasteItemExclusionSource& source);
// "*.pdf" for report.pdf, ".cache*" for .cache_1f2e, else the name itself.
std::optional<QString> fileNamePattern(const QString& fileName);
// The item's private types: first occurrences, without well-known, system
// ("dyn." other than "dyn.mime.", marker) or toolkit-internal ones.
QStringList customPasteboardTypes(const QStringList& types);
// The first non-empty line of the text, at most 120 characters; none when the
// text is just the path.
std::optional<QString> textKeyword(const std::optional<QString>& plainText,
                                   const std::optional<QString>& excludingPath);
// Types never offered as custom ones.
const QSet<QString>& wellKnownPasteboardTypes();

} // namespace exclusioncandidates

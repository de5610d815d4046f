#pragma once

// Which notes apply here, the display content of a note in one language, the
// note presented automatically after an update, and the version line.

#include "VelmoKit/ReleaseNotes/ReleaseNotesManifest.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <optional>
#include <vector>

struct ReleaseNotesContext {
    ReleaseNotePlatform platform = currentReleaseNotePlatform;
    qint64 currentBuild = 0;
    qint64 baselineBuild = 0;
    QSet<QString> seenNoteIDs;
    QStringList preferredLanguages;
};

struct ReleaseNoteContent {
    struct Highlight {
        QString symbol;
        ReleaseNoteTint tint = ReleaseNoteTint::blue;
        QString title;
        QString detail;
        bool operator==(const Highlight&) const = default;
    };
    struct Section {
        ReleaseNoteSectionKind kind = ReleaseNoteSectionKind::new_;
        QStringList items;
        bool operator==(const Section&) const = default;
    };

    static constexpr int maximumHighlightCount = 4;

    QString id;
    QDateTime publishedAt;
    QString title;
    std::optional<QString> subtitle;
    std::vector<Highlight> highlights;
    std::vector<Section> sections;
    QString language;

    // The changes listed besides the highlights: all items of all sections.
    int additionalChangeCount() const;

    bool operator==(const ReleaseNoteContent&) const = default;
};

struct ReleaseNotesAutomaticPresentation {
    ReleaseNoteContent content;
    QStringList noteIDsToMarkSeen; // the presented note first
    bool operator==(const ReleaseNotesAutomaticPresentation&) const = default;
};

namespace ReleaseNotesSelection {
// Contents of the notes that apply to the context's platform and build, newest first.
std::vector<ReleaseNoteContent> history(const ReleaseNotesManifest& manifest, const ReleaseNotesContext& context);
// The newest unseen automatic note above the baseline, with every such note to retire.
std::optional<ReleaseNotesAutomaticPresentation> automaticPresentation(const ReleaseNotesManifest& manifest,
                                                                        const ReleaseNotesContext& context);
} // namespace ReleaseNotesSelection

namespace ReleaseNotesBaseline {
// The recorded value; else 0 with earlier install data; else the current build.
qint64 resolve(std::optional<qint64> recorded, qint64 currentBuild, bool hasEarlierInstallData);
} // namespace ReleaseNotesBaseline

// What the release-notes code needs of an application bundle: its bundle
// information and the localisations it prefers for the user.
struct ReleaseNotesBundle {
    QVariantMap info;
    QStringList preferredLocalizations;

    // The running program: its compiled-in bundle information, and of the
    // languages it ships tables for (":/l10n/<language>.json", English always)
    // those the user prefers, in the user's order, else "en".
    static ReleaseNotesBundle main();

    std::optional<QString> string(const QString& key) const;
};

struct ReleaseNotesVersion {
    QString shortVersion;
    QString build;

    ReleaseNotesVersion() = default;
    ReleaseNotesVersion(QString shortVersion, QString build)
        : shortVersion(std::move(shortVersion))
        , build(std::move(build))
    {
    }
    // "CFBundleShortVersionString" and "CFBundleVersion" when they are text, else "—".
    explicit ReleaseNotesVersion(const ReleaseNotesBundle& bundle);

    // True when the subtitle names the short version on its own (not inside a
    // longer number), so the version line can be left out.
    bool isRedundant(const std::optional<QString>& subtitle) const;

    bool operator==(const ReleaseNotesVersion&) const = default;
};

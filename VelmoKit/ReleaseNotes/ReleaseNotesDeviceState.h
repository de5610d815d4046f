#pragma once

// Which notes this installation has presented, and from which build on notes
// count as news, kept in a user-defaults domain.

#include <QSet>
#include <QString>
#include <QStringList>

namespace platform { class UserDefaults; }

class ReleaseNotesDeviceState {
public:
    static inline const QString seenNoteIDsKey = QStringLiteral("releaseNotes.seenNoteIDs");
    static inline const QString baselineBuildKey = QStringLiteral("releaseNotes.baselineBuild");

    explicit ReleaseNotesDeviceState(platform::UserDefaults& defaults)
        : m_defaults(&defaults)
    {
    }

    // Empty when the key is absent or not an array of strings.
    QSet<QString> seenNoteIDs() const;
    // Adds the ids and writes the union sorted ascending (always writes).
    void markSeen(const QStringList& noteIDs);
    // The stored baseline when it is an integer; otherwise computes it
    // (0 after an earlier install, else the current build) and stores it.
    qint64 resolveBaseline(qint64 currentBuild, bool hasEarlierInstallData);
    void reset();

    // True when the persistent domain `domainName` exists and holds a key.
    static bool hasEarlierInstallData(platform::UserDefaults& defaults, const QString& domainName);

    platform::UserDefaults& defaults() const { return *m_defaults; }

private:
    platform::UserDefaults* m_defaults;
};

#pragma once

#include "Platform/Desktop/DesktopEntry.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>
#include <vector>

namespace platform {

// Where association files and desktop entries are looked up, each list most
// important first.
struct ApplicationSearchPaths {
    QStringList configFolders;      // XDG_CONFIG_HOME, then XDG_CONFIG_DIRS
    QStringList applicationFolders; // "applications" of XDG_DATA_HOME, then of XDG_DATA_DIRS
    QStringList desktops;           // XDG_CURRENT_DESKTOP's names, lower case

    static ApplicationSearchPaths fromEnvironment();
};

// Which application opens a MIME type, a file or a link: the user's and the
// system's mimeapps.list files (desktop-specific ones first), then the
// applications whose entries list the type (mimeinfo.cache gives their
// order). Entries that are hidden, whose TryExec program is missing, that
// run in a terminal or have no Exec line are not installed for this.
// NoDisplay entries still open types (they are only kept out of lists shown
// to people). The scan is cached and done again when one of the folders or
// files changes. Main thread only.
class DefaultApplications {
public:
    explicit DefaultApplications(ApplicationSearchPaths paths);
    // The instance for this process' XDG environment.
    static DefaultApplications& shared();

    // The application that opens `mimeType`: a stated default, else the most
    // preferred application that lists it; its parent types are tried when
    // it has none of its own.
    std::optional<DesktopEntry> defaultApplication(const QString& mimeType);
    // Every application that opens `mimeType`, most preferred first;
    // `shownOnly` leaves out NoDisplay entries.
    QList<DesktopEntry> applications(const QString& mimeType, bool shownOnly = false);
    // The application for a file (by its content type; folders are
    // "inode/directory") or a link ("x-scheme-handler/<scheme>").
    std::optional<DesktopEntry> applicationForURL(const QUrl& url);
    // The installed entry of a desktop-file id ("org.example.App.desktop").
    std::optional<DesktopEntry> application(const QString& desktopId);

    // The type a URL is opened as.
    static QString mimeTypeForURL(const QUrl& url);

    // How many times the folders were scanned (for tests).
    int scanCount() const { return m_scanCount; }

private:
    struct AssociationFile {
        bool desktopSpecific = false;
        QHash<QString, QStringList> defaults;
        QHash<QString, QStringList> added;
        QHash<QString, QStringList> removed;
    };
    struct Installed {
        std::optional<DesktopEntry> entry; // none: masked (Hidden, TryExec, Terminal, no Exec)
        int folder = 0;
        QSet<QString> mimeTypes;
    };

    void refreshIfChanged();
    void scan();
    QStringList stamps() const;
    QStringList typesToTry(const QString& mimeType) const;
    const Installed* installed(const QString& id) const;
    bool isAssociated(const QString& id, const QString& mimeType) const;
    QStringList orderedApplications(const QString& mimeType) const;

    ApplicationSearchPaths m_paths;
    std::vector<AssociationFile> m_files;
    QHash<QString, Installed> m_installed;
    // Per application folder: mimeinfo.cache's order of ids for each type.
    std::vector<QHash<QString, QStringList>> m_cacheOrder;
    // Per application folder: the ids it defines, sorted.
    std::vector<QStringList> m_folderIds;
    QStringList m_watchedFolders;
    QStringList m_stamps;
    bool m_scanned = false;
    int m_scanCount = 0;
};

} // namespace platform

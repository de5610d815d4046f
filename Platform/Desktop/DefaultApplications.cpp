/*
 * Answers which installed applications open a MIME type or URL, from association files and desktop
 * entries in the config and application folders. A scan reads everything into memory: association
 * files in order of precedence, entries by id, and for each application folder its cache order and
 * sorted ids. Public queries by type or id first call refreshIfChanged, which compares stamps of
 * the watched paths and scans again when one differs. Lookups then try the type itself before its
 * parents. Pointers from installed() lead into the scanned table, so they must not be kept across
 * a refresh.
 */
#include "Platform/Desktop/DefaultApplications.h"

#include "Platform/Core/Paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QStandardPaths>

namespace platform {

namespace {

// The first three groups are read from the mimeapps.list files, the last one from mimeinfo.cache.
const QString kDefaultGroup = QStringLiteral("Default Applications");
const QString kAddedGroup = QStringLiteral("Added Associations");
const QString kRemovedGroup = QStringLiteral("Removed Associations");
const QString kCacheGroup = QStringLiteral("MIME Cache");

// Order and duplicates are kept, since the order states preference. "a.desktop; b.desktop;" gives
// two items, and the closing semicolon adds no empty one.
QStringList splitList(const QString& value)
{
    QStringList items;
    for (const QString& part : value.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            items << trimmed;
    }
    return items;
}

// The groups of a key file: group -> key -> value. Unreadable or oversized
// files read as empty.
QHash<QString, QHash<QString, QString>> readKeyFile(const QString& path)
{
    QHash<QString, QHash<QString, QString>> groups;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 8 * 1024 * 1024)
        return groups;
    QString group;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            group = line.mid(1, line.size() - 2);
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Skips lines without "=", with nothing before it, or ahead of the first group. Groups are
        // created only by the insert below, so a file of bare headers also reads as empty.
        if (eq <= 0 || group.isEmpty())
            continue;
        // The first "=" divides the line, so "a=b=c" gives key a with value "b=c". A key that is
        // repeated within a group keeps its last value.
        groups[group].insert(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return groups;
}

QHash<QString, QStringList> lists(const QHash<QString, QString>& group)
{
    QHash<QString, QStringList> result;
    for (auto it = group.begin(); it != group.end(); ++it)
        result.insert(it.key(), splitList(it.value()));
    return result;
}

bool isTrue(const DesktopEntry& entry, const QString& key)
{
    return entry.value(key).trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

bool tryExecFound(const QString& program)
{
    // Without a TryExec there is no condition to meet.
    if (program.isEmpty())
        return true;
    if (QDir::isAbsolutePath(program)) {
        const QFileInfo info(program);
        return info.isFile() && info.isExecutable();
    }
    return !QStandardPaths::findExecutable(program).isEmpty();
}

// Usable to open files and links from here: an application with an Exec
// line, not hidden, its TryExec program present, not run in a terminal.
bool isUsable(const DesktopEntry& entry)
{
    return entry.value(QStringLiteral("Type")) == QLatin1String("Application") && !isTrue(entry, QStringLiteral("Hidden"))
        && !entry.value(QStringLiteral("Exec")).trimmed().isEmpty() && !isTrue(entry, QStringLiteral("Terminal"))
        && tryExecFound(entry.value(QStringLiteral("TryExec")).trimmed());
}

QString stamp(const QString& path)
{
    const QFileInfo info(path);
    // A missing path gets a stamp of its own, so creating or deleting the file changes the result.
    if (!info.exists())
        return path + QStringLiteral(":-");
    // A folder's size is left out as 0; its modification time already shows entries being added or
    // removed.
    return QStringLiteral("%1:%2:%3")
        .arg(path)
        .arg(info.lastModified().toMSecsSinceEpoch())
        .arg(info.isDir() ? 0 : info.size());
}

// A variable that is set but empty counts as unset and gives the fallback.
QStringList splitFolders(const QByteArray& variable, const QString& fallback)
{
    QString value = qEnvironmentVariable(variable.constData());
    if (value.isEmpty())
        value = fallback;
    return value.split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

} // namespace

ApplicationSearchPaths ApplicationSearchPaths::fromEnvironment()
{
    ApplicationSearchPaths paths;
    // The order of the folders is their precedence: the user's own folder comes before the system
    // ones, here and in applicationFolders.
    paths.configFolders << paths::configHome();
    paths.configFolders << splitFolders("XDG_CONFIG_DIRS", QStringLiteral("/etc/xdg"));
    paths.applicationFolders << paths::dataHome() + QStringLiteral("/applications");
    for (const QString& folder : splitFolders("XDG_DATA_DIRS", QStringLiteral("/usr/local/share:/usr/share")))
        paths.applicationFolders << folder + QStringLiteral("/applications");
    // Lower case because these names become the start of file names in scan(), as in
    // "gnome-mimeapps.list".
    for (const QString& name : qEnvironmentVariable("XDG_CURRENT_DESKTOP").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        paths.desktops << name.toLower();
    return paths;
}

// Nothing is read from disk here; the first query does that.
DefaultApplications::DefaultApplications(ApplicationSearchPaths paths) : m_paths(std::move(paths)) {}

DefaultApplications& DefaultApplications::shared()
{
    // Created at the first call. The environment is read once, so later changes to the variables
    // have no effect on this instance.
    static DefaultApplications instance(ApplicationSearchPaths::fromEnvironment());
    return instance;
}

QStringList DefaultApplications::stamps() const
{
    // One stamp per watched path in the same order, which makes a plain list comparison enough.
    // The watched list holds files as well as folders.
    QStringList result;
    for (const QString& path : m_watchedFolders)
        result << stamp(path);
    return result;
}

void DefaultApplications::refreshIfChanged()
{
    // Every query pays for a look at each watched path; only a difference leads to a full scan.
    if (m_scanned && stamps() == m_stamps)
        return;
    scan();
}

void DefaultApplications::scan()
{
    m_files.clear();
    m_installed.clear();
    m_cacheOrder.clear();
    m_folderIds.clear();
    m_watchedFolders.clear();

    // Association files in the order they count.
    auto addFile = [&](const QString& path, bool desktopSpecific) {
        // Watched before it is read, and even if it does not exist, so that a file created later
        // is noticed.
        m_watchedFolders << path;
        const auto groups = readKeyFile(path);
        if (groups.isEmpty())
            return;
        AssociationFile file;
        file.desktopSpecific = desktopSpecific;
        file.defaults = lists(groups.value(kDefaultGroup));
        // Only the plain files may add or remove associations.
        if (!desktopSpecific) {
            file.added = lists(groups.value(kAddedGroup));
            file.removed = lists(groups.value(kRemovedGroup));
        }
        // The position in m_files is the precedence: lookups go from front to back, and earlier
        // files win.
        m_files.push_back(std::move(file));
    };
    auto addFolderFiles = [&](const QString& folder) {
        m_watchedFolders << folder;
        // Within a folder the files for the current desktops come before the plain one and so
        // outrank it.
        for (const QString& desktop : std::as_const(m_paths.desktops))
            addFile(folder + QLatin1Char('/') + desktop + QStringLiteral("-mimeapps.list"), true);
        addFile(folder + QStringLiteral("/mimeapps.list"), false);
    };
    for (const QString& folder : std::as_const(m_paths.configFolders))
        addFolderFiles(folder);
    for (const QString& folder : std::as_const(m_paths.applicationFolders))
        addFolderFiles(folder);

    // Desktop entries: the first folder that has an id decides it.
    for (int index = 0; index < m_paths.applicationFolders.size(); ++index) {
        const QString folder = m_paths.applicationFolders[index];
        const QString cachePath = folder + QStringLiteral("/mimeinfo.cache");
        m_watchedFolders << cachePath;
        QHash<QString, QStringList> order = lists(readKeyFile(cachePath).value(kCacheGroup));
        // One element is added per application folder, here and in m_folderIds, even when the
        // folder has no cache. Both are indexed by folder number and must stay equally long.
        m_cacheOrder.push_back(std::move(order));
        QStringList ids;
        // Subfolders are watched one by one because a folder's modification time does not show
        // changes deeper down.
        QDirIterator dirs(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (dirs.hasNext())
            m_watchedFolders << dirs.next();
        QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The id is the path below the folder with dashes for slashes: "kde/viewer.desktop"
            // becomes "kde-viewer.desktop".
            QString id = QDir(folder).relativeFilePath(path);
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (m_installed.contains(id))
                continue;
            Installed installed;
            installed.folder = index;
            if (auto entry = DesktopEntry::read(path, id)) {
                for (const QString& type : splitList(entry->value(QStringLiteral("MimeType"))))
                    installed.mimeTypes.insert(type);
                if (isUsable(*entry))
                    installed.entry = std::move(entry);
            }
            // Stored even if the entry could not be read or is not usable. That way a hidden entry
            // in the user's folder masks one with the same id in a later folder, instead of
            // letting it through.
            m_installed.insert(id, std::move(installed));
            ids << id;
        }
        // Folder iteration has no fixed order; sorting keeps the answers the same from one scan to
        // the next.
        ids.sort();
        m_folderIds.push_back(ids);
    }
    m_stamps = stamps();
    m_scanned = true;
    ++m_scanCount;
}

const DefaultApplications::Installed* DefaultApplications::installed(const QString& id) const
{
    const auto it = m_installed.constFind(id);
    // An id that is known but not usable is treated like an unknown one, so a result that is not
    // null always has an entry.
    if (it == m_installed.cend() || !it->entry)
        return nullptr;
    return &*it;
}

bool DefaultApplications::isAssociated(const QString& id, const QString& mimeType) const
{
    const Installed* app = installed(id);
    if (!app)
        return false;
    if (app->mimeTypes.contains(mimeType))
        return true;
    // An addition in any file counts, whatever its rank. Removals are not looked at here;
    // defaultApplication applies them itself.
    for (const AssociationFile& file : m_files)
        if (file.added.value(mimeType).contains(id))
            return true;
    return false;
}

QStringList DefaultApplications::typesToTry(const QString& mimeType) const
{
    // The name as given comes first, even if the MIME database does not know it. For an unknown
    // type it is the only one tried.
    QStringList types{mimeType};
    const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
    if (type.isValid()) {
        // An alias resolves to a type with another name, so that name is tried as well.
        if (!types.contains(type.name()))
            types << type.name();
        for (const QString& ancestor : type.allAncestors())
            if (!types.contains(ancestor))
                types << ancestor;
    }
    return types;
}

QStringList DefaultApplications::orderedApplications(const QString& mimeType) const
{
    QStringList result;
    QSet<QString> removed;
    for (const AssociationFile& file : m_files) {
        for (const QString& id : file.defaults.value(mimeType) + file.added.value(mimeType))
            if (!removed.contains(id) && installed(id) && !result.contains(id))
                result << id;
        // Applied after the file's own entries, so a removal affects only files of lower rank and
        // the folders below. If the first file adds an id and the second removes it, the id stays;
        // the other way round it is left out.
        for (const QString& id : file.removed.value(mimeType))
            removed.insert(id);
    }
    for (size_t folder = 0; folder < m_folderIds.size(); ++folder) {
        // Applications named in the cache come first in its order, then the folder's other ids by
        // name. A cache that is out of date does no harm to the result, as each id is checked
        // against its entry below.
        QStringList ids = m_cacheOrder[folder].value(mimeType);
        for (const QString& id : m_folderIds[folder])
            if (!ids.contains(id))
                ids << id;
        for (const QString& id : std::as_const(ids)) {
            const Installed* app = installed(id);
            // The entry that decides an id must be this folder's and list the type.
            if (!app || app->folder != int(folder) || !app->mimeTypes.contains(mimeType) || removed.contains(id)
                || result.contains(id))
                continue;
            result << id;
        }
    }
    return result;
}

std::optional<DesktopEntry> DefaultApplications::defaultApplication(const QString& mimeType)
{
    if (mimeType.isEmpty())
        return std::nullopt;
    refreshIfChanged();
    // The type first, then its parents: for each, a stated default, else
    // the most preferred application that takes it.
    for (const QString& type : typesToTry(mimeType)) {
        QSet<QString> removed;
        for (const AssociationFile& file : m_files) {
            // isAssociated is true only for an id with a usable entry, so installed(id) cannot be
            // null in the return.
            for (const QString& id : file.defaults.value(type))
                if (!removed.contains(id) && isAssociated(id, type))
                    return installed(id)->entry;
            for (const QString& id : file.removed.value(type))
                removed.insert(id);
        }
        // Reached when no stated default fits. Since this happens before the next type, an
        // application for the type itself wins over a default stated for its parent.
        const QStringList ids = orderedApplications(type);
        if (!ids.isEmpty())
            return installed(ids.first())->entry;
    }
    return std::nullopt;
}

QList<DesktopEntry> DefaultApplications::applications(const QString& mimeType, bool shownOnly)
{
    QList<DesktopEntry> result;
    if (mimeType.isEmpty())
        return result;
    refreshIfChanged();
    QSet<QString> seen;
    for (const QString& type : typesToTry(mimeType)) {
        for (const QString& id : orderedApplications(type)) {
            if (seen.contains(id))
                continue;
            // Marked before the NoDisplay test, so an id that is left out is not looked at again
            // for a parent type.
            seen.insert(id);
            // orderedApplications returns only ids with a usable entry, so neither step can be
            // null.
            const DesktopEntry& entry = *installed(id)->entry;
            if (shownOnly && isTrue(entry, QStringLiteral("NoDisplay")))
                continue;
            result << entry;
        }
    }
    return result;
}

std::optional<DesktopEntry> DefaultApplications::applicationForURL(const QUrl& url)
{
    // An invalid URL has an empty type, for which defaultApplication returns nothing.
    return defaultApplication(mimeTypeForURL(url));
}

std::optional<DesktopEntry> DefaultApplications::application(const QString& desktopId)
{
    refreshIfChanged();
    const Installed* app = installed(desktopId);
    return app ? app->entry : std::nullopt;
}

QString DefaultApplications::mimeTypeForURL(const QUrl& url)
{
    if (!url.isValid() || url.scheme().isEmpty())
        return {};
    if (url.isLocalFile()) {
        const QFileInfo info(url.toLocalFile());
        // Folders are settled before the database is asked about the file.
        if (info.isDir())
            return QStringLiteral("inode/directory");
        return QMimeDatabase().mimeTypeForFile(info).name();
    }
    // Links are looked up by scheme alone: an https link gives "x-scheme-handler/https", whatever
    // it points to.
    return QStringLiteral("x-scheme-handler/") + url.scheme().toLower();
}

} // namespace platform

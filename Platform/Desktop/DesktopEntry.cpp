/*
 * Parses desktop entry files into key and value maps, encodes values and Exec arguments for
 * writing, and finds entries in the XDG applications folders. Both kinds of lookup share one id
 * rule: the path below an applications folder with "/" turned into "-", so "a/b.desktop" has the
 * id "a-b.desktop". A lookup by identifier goes to the disk on each call. A lookup by window class
 * or executable uses an index held in function statics without a lock, so calls to it must not
 * overlap between threads.
 */
#include "Platform/Desktop/DesktopEntry.h"

#include "Platform/Core/Paths.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <sys/stat.h>

namespace platform {

namespace {

// Takes both characters of an escape in one step, so the second backslash of a pair cannot start
// another escape: backslash, backslash, "n" gives a backslash and an "n", not a line break. An
// unknown escape loses its backslash, and a lone backslash at the end is kept.
QString unescape(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (c == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar n = value[++i];
            switch (n.unicode()) {
            case 's': out += QLatin1Char(' '); break;
            case 'n': out += QLatin1Char('\n'); break;
            case 't': out += QLatin1Char('\t'); break;
            case 'r': out += QLatin1Char('\r'); break;
            default: out += n; break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace

QString DesktopEntry::name() const
{
    const QString lang = QLocale().name(); // e.g. de_DE
    // For de_DE the keys tried are Name[de_DE], Name[de] and Name. The test is whether the key
    // exists, so a translation that is present but empty still wins over plain Name.
    for (const QString& key : {QStringLiteral("Name[%1]").arg(lang), QStringLiteral("Name[%1]").arg(lang.section(u'_', 0, 0)),
                               QStringLiteral("Name")})
        if (values.contains(key))
            return values.value(key);
    return {};
}

QString DesktopEntry::bundleIdentifier() const
{
    QString result = id;
    // 8 is the length of ".desktop"; an id without that suffix is returned unchanged.
    if (result.endsWith(QLatin1String(".desktop")))
        result.chop(8);
    return result;
}

// Gives nothing when the file cannot be opened, is larger than 1 MiB or has no [Desktop Entry]
// group. A file whose group is empty still gives an entry, just without values, so callers check
// the keys they need.
std::optional<DesktopEntry> DesktopEntry::read(const QString& path, const QString& id)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > 1024 * 1024)
        return std::nullopt;
    DesktopEntry entry;
    entry.path = path;
    // The bare file name lacks the prefix of a subfolder, so a caller that walks subfolders passes
    // the full id itself.
    entry.id = id.isEmpty() ? QFileInfo(path).fileName() : id;
    bool inGroup = false;
    bool sawGroup = false;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Other groups, such as those of desktop actions, can repeat Name and Exec; without
            // this flag their keys would replace the main ones. `sawGroup` stays set after the
            // group has ended.
            inGroup = line == QLatin1String("[Desktop Entry]");
            sawGroup = sawGroup || inGroup;
            continue;
        }
        if (!inGroup)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        // Only the first "=" splits the line, so "Exec=env A=1 app" keeps "env A=1 app". Trimming
        // comes before unescaping, which lets a leading "\s" survive as a space. A key that is
        // repeated keeps its last value.
        entry.values.insert(line.left(eq).trimmed(), unescape(line.mid(eq + 1).trimmed()));
    }
    if (!sawGroup)
        return std::nullopt;
    return entry;
}

// The backslash must be doubled too, or a literal backslash followed by "n" would come back from
// read() as a line break.
QString DesktopEntry::escape(const QString& value)
{
    QString out;
    for (QChar c : value) {
        switch (c.unicode()) {
        case '\n': out += QLatin1String("\\n"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\\': out += QLatin1String("\\\\"); break;
        default: out += c; break;
        }
    }
    return out;
}

// Within double quotes these four characters keep a special meaning and need a backslash; "%" is
// doubled because a single one starts a field code. So 50%$x becomes "50%%\$x", quotes included.
// This is the quoting of the Exec line only: read() unescapes values, so a line written to a file
// goes through escape() afterwards.
QString DesktopEntry::quoteExecArgument(const QString& argument)
{
    QString quoted = QStringLiteral("\"");
    for (QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

QStringList applicationFolders()
{
    QStringList folders;
    folders << paths::dataHome() + QStringLiteral("/applications");
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    // An unset and an empty variable both take the default. The order of the result is a ranking,
    // as the lookups below let the earlier folder win.
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& d : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts))
        folders << d + QStringLiteral("/applications");
    return folders;
}

namespace {

// "<folder>/<rest>.desktop", or a "-" of `rest` as a subfolder that exists.
QString findEntryFile(const QString& folder, const QString& rest)
{
    const QString direct = folder + QLatin1Char('/') + rest + QStringLiteral(".desktop");
    if (QFileInfo(direct).isFile())
        return direct;
    // For "a-b-c" the order is a-b-c.desktop, a/b-c.desktop, a/b/c.desktop, then a-b/c.desktop.
    // `rest` gets shorter with each recursion, so it ends. A dash at position 0 stops the loop,
    // since it would name an empty subfolder.
    for (qsizetype dash = rest.indexOf(QLatin1Char('-')); dash > 0; dash = rest.indexOf(QLatin1Char('-'), dash + 1)) {
        const QString sub = rest.left(dash);
        // Otherwise the id "..-x" would reach x.desktop in the parent of `folder`.
        if (sub == QLatin1String(".") || sub == QLatin1String(".."))
            continue;
        const QString subfolder = folder + QLatin1Char('/') + sub;
        if (!QFileInfo(subfolder).isDir())
            continue;
        const QString found = findEntryFile(subfolder, rest.mid(dash + 1));
        if (!found.isEmpty())
            return found;
    }
    return {};
}

} // namespace

QString desktopEntryPathForBundleIdentifier(const QString& bundleID, const QStringList& folders)
{
    if (bundleID.isEmpty() || bundleID.contains(QLatin1Char('/')) || bundleID.contains(QChar(0)))
        return {};
    for (const QString& folder : folders) {
        const QString path = findEntryFile(folder, bundleID);
        if (!path.isEmpty())
            return path;
    }
    return {};
}

// An index older than two seconds still answers a hit without a look at the disk; only a miss goes
// on to changed() and perhaps a new scan. Within the two seconds a miss is final, which keeps a
// burst of lookups cheap.
std::optional<DesktopEntry> findDesktopEntry(const QString& wmInstance, const QString& wmClass,
                                             const QString& executable)
{
    // Entries by id; the first folder that has an id wins. The folders
    // read, with their modification times (-1: missing), tell whether an
    // entry was added or removed since.
    static QHash<QString, DesktopEntry> index;
    static QHash<QString, qint64> folderTimes;
    static QDateTime lastScan;
    const auto modified = [](const QString& folder) {
        struct stat st;
        if (::stat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
            return qint64(-1);
        // Nanoseconds tell apart two changes made within the same second.
        return qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    };
    // A StartupWMClass match returns at once; id and Exec matches are only remembered, because a
    // better match may follow in the unordered hash. An id match beats an Exec match.
    const auto lookup = [&]() -> std::optional<DesktopEntry> {
        const QString cls = wmClass.toLower();
        const QString inst = wmInstance.toLower();
        const QString exe = executable.toLower();
        std::optional<DesktopEntry> byId, byExec;
        for (const auto& entry : std::as_const(index)) {
            const QString wm = entry.value(QStringLiteral("StartupWMClass")).toLower();
            // Without the empty check, an entry that lacks the key would match a window without a
            // class.
            if (!wm.isEmpty() && (wm == cls || wm == inst))
                return entry;
            const QString base = entry.bundleIdentifier().toLower();
            // Lets the class "Editor" find "org.example.Editor" by its last part.
            const QString last = base.section(QLatin1Char('.'), -1);
            if (!byId && ((!cls.isEmpty() && (base == cls || last == cls)) || (!inst.isEmpty() && (base == inst || last == inst))))
                byId = entry;
            if (!byExec && !exe.isEmpty()) {
                // "/usr/bin/editor %F" is compared as "editor".
                const QString exec = entry.value(QStringLiteral("Exec")).section(QLatin1Char(' '), 0, 0);
                if (QFileInfo(exec).fileName().toLower() == exe)
                    byExec = entry;
            }
        }
        return byId ? byId : byExec;
    };
    // A window without an entry (a terminal's, a script's) is looked up on
    // each copy: the entries are read again only when a folder changed, or
    // a minute on (an entry edited in place).
    const auto changed = [&] {
        if (lastScan.secsTo(QDateTime::currentDateTimeUtc()) > 60)
            return true;
        for (const QString& folder : applicationFolders())
            if (!folderTimes.contains(folder))
                return true;
        // Subfolders are recorded as well, since adding a file to one changes only that
        // subfolder's time.
        for (auto it = folderTimes.cbegin(); it != folderTimes.cend(); ++it)
            if (modified(it.key()) != it.value())
                return true;
        return false;
    };
    if (!lastScan.isValid() || lastScan.secsTo(QDateTime::currentDateTimeUtc()) > 2) {
        if (auto hit = lastScan.isValid() ? lookup() : std::nullopt)
            return hit;
        if (lastScan.isValid() && !changed())
            return std::nullopt;
        index.clear();
        folderTimes.clear();
        for (const QString& folder : applicationFolders()) {
            // Times are taken before the entries are read, so a change made during the scan shows
            // as a difference at the next check.
            folderTimes.insert(folder, modified(folder));
            QDirIterator dirs(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
            while (dirs.hasNext()) {
                const QString sub = dirs.next();
                folderTimes.insert(sub, modified(sub));
            }
            QDirIterator it(folder, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                QString id = QDir(folder).relativeFilePath(path);
                id.replace(QLatin1Char('/'), QLatin1Char('-'));
                // Folders come most important first, so the id already there wins. A file that was
                // unreadable or not an Application was not inserted and leaves its id open to a
                // later folder.
                if (index.contains(id))
                    continue;
                if (auto entry = DesktopEntry::read(path, id))
                    if (entry->value(QStringLiteral("Type")) == QLatin1String("Application"))
                        index.insert(id, *entry);
            }
        }
        lastScan = QDateTime::currentDateTimeUtc();
    }
    return lookup();
}

} // namespace platform

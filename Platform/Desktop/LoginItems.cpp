/*
 * Registers the program with the desktop by writing files in the user's folders: an autostart
 * entry under the config folder for a login item, and an application entry plus a line in
 * mimeapps.list for a URL scheme. No state is cached, so the queries read the files again and see
 * changes made by other programs. Identifiers are checked before a file is written or removed
 * under that name, and failures to write or remove surface as Error.
 */
#include "Platform/Desktop/LoginItems.h"

#include "Platform/Core/Paths.h"
#include "Platform/Desktop/DefaultApplications.h"
#include "Platform/Desktop/DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSaveFile>

namespace platform {

namespace {

QString configHome() { return paths::configHome(); }

QString dataHome() { return paths::dataHome(); }

// The identifier becomes a file name. The pattern allows no slash and no leading dot or hyphen, so
// "../x" is refused.
void checkIdentifier(const QString& id)
{
    static const QRegularExpression valid(QStringLiteral("^[A-Za-z0-9_][A-Za-z0-9_.-]*$"));
    if (!valid.match(id).hasMatch())
        throw Error(LoginItemErrorDomain, LoginItemError::WriteFailed, QStringLiteral("Bad identifier \"%1\"").arg(id));
}

// QSaveFile writes to a temporary file and replaces the target on commit, so a failure part way
// leaves the old content in place. If mkpath() fails, the open below fails and reports it.
void writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw Error(LoginItemErrorDomain, LoginItemError::WriteFailed,
                    QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}

// A program path as the Exec line's first word: bare when it holds no
// character the format reserves (older xdg-open reads no quotes), else quoted.
QString execProgram(const QString& executable)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9/._+-]+$"));
    return plain.match(executable).hasMatch() ? executable : DesktopEntry::quoteExecArgument(executable);
}

// Two layers apply in this order: each argument is quoted for the Exec syntax, then the joined
// line is escaped as a desktop entry value. extra is appended unquoted so that a field code such
// as %u is still expanded by the launcher.
QString execLine(const QString& executable, const QStringList& arguments, const QString& extra = {},
                 bool bareProgram = false)
{
    QStringList parts{bareProgram ? execProgram(executable) : DesktopEntry::quoteExecArgument(executable)};
    for (const QString& a : arguments)
        parts << DesktopEntry::quoteExecArgument(a);
    if (!extra.isEmpty())
        parts << extra;
    return DesktopEntry::escape(parts.join(QLatin1Char(' ')));
}

// A line break would end the value and let the rest be read as a separate key, so "A\nB" becomes
// "A B" before escaping.
QString singleLine(const QString& value)
{
    QString v = value;
    v.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    return DesktopEntry::escape(v);
}

} // namespace

// Touches no file and checks nothing; the identifier is tested in registerItem() and
// unregisterItem().
LoginItem::LoginItem(QString identifier, QString name, QString executable, QStringList arguments)
    : m_identifier(std::move(identifier))
    , m_name(std::move(name))
    , m_executable(std::move(executable))
    , m_arguments(std::move(arguments))
{
}

QString LoginItem::autostartFolder() { return configHome() + QStringLiteral("/autostart"); }

QString LoginItem::entryPath() const { return autostartFolder() + QLatin1Char('/') + m_identifier + QStringLiteral(".desktop"); }

// An entry can exist and still be switched off, by either of two keys. If both are absent, it
// counts as enabled.
LoginItem::Status LoginItem::status() const
{
    const auto entry = DesktopEntry::read(entryPath());
    if (!entry)
        return Status::NotRegistered;
    if (entry->value(QStringLiteral("Hidden")) == QLatin1String("true")
        || entry->value(QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false"))
        return Status::Disabled;
    return Status::Enabled;
}

// Only an enabled item is an error. A disabled one is rewritten from scratch, which drops a Hidden
// key and turns it on again.
void LoginItem::registerItem() const
{
    checkIdentifier(m_identifier);
    if (status() == Status::Enabled)
        throw Error(LoginItemErrorDomain, LoginItemError::AlreadyRegistered,
                    QStringLiteral("The login item is already registered"));
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
    text += QStringLiteral("Name=%1\n").arg(singleLine(m_name));
    text += QStringLiteral("Exec=%1\n").arg(execLine(m_executable, m_arguments));
    text += QStringLiteral("Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    writeFile(entryPath(), text.toUtf8());
}

void LoginItem::unregisterItem() const
{
    checkIdentifier(m_identifier);
    QFile file(entryPath());
    if (!file.exists())
        throw Error(LoginItemErrorDomain, LoginItemError::JobNotFound, QStringLiteral("The login item is not registered"));
    if (!file.remove())
        throw Error(LoginItemErrorDomain, LoginItemError::WriteFailed,
                    QStringLiteral("Cannot remove %1: %2").arg(file.fileName(), file.errorString()));
}

namespace {

// The desktop entry registerURLSchemeHandler() writes, and its path.
struct SchemeHandlerEntry {
    QString mime;
    QString file;
    QString path;
    QByteArray text;
};

// Builds the entry without touching the disk. The query and the registration both use it, so they
// can compare the installed file byte for byte. For the scheme "velmo" the MIME type is
// x-scheme-handler/velmo; capitals in a scheme are refused.
SchemeHandlerEntry schemeHandlerEntry(const QString& scheme, const QString& desktopId, const QString& name,
                                      const QString& executable, const QString& iconName, const QString& categories)
{
    static const QRegularExpression validScheme(QStringLiteral("^[a-z][a-z0-9+.-]*$"));
    if (!validScheme.match(scheme).hasMatch())
        throw Error(LoginItemErrorDomain, LoginItemError::WriteFailed, QStringLiteral("Bad URL scheme \"%1\"").arg(scheme));
    checkIdentifier(desktopId);
    SchemeHandlerEntry entry;
    entry.mime = QStringLiteral("x-scheme-handler/") + scheme;
    entry.file = desktopId + QStringLiteral(".desktop");
    QString text = QStringLiteral("[Desktop Entry]\nType=Application\n");
    text += QStringLiteral("Name=%1\n").arg(singleLine(name));
    text += QStringLiteral("Exec=%1\n").arg(execLine(executable, {}, QStringLiteral("%u"), true));
    if (!iconName.isEmpty())
        text += QStringLiteral("Icon=%1\n").arg(singleLine(iconName));
    if (!categories.isEmpty())
        text += QStringLiteral("Categories=%1\n").arg(singleLine(categories));
    text += QStringLiteral("Terminal=false\nMimeType=%1;\n").arg(entry.mime);
    entry.text = text.toUtf8();
    entry.path = dataHome() + QStringLiteral("/applications/") + entry.file;
    return entry;
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString mimeappsPath() { return configHome() + QStringLiteral("/mimeapps.list"); }

} // namespace

// True only if the entry file has exactly the expected bytes and the first line for this type
// under [Default Applications] names it alone. The group is tracked because other groups, such as
// [Added Associations], use the same keys. A missing file reads as empty and gives false.
bool isURLSchemeHandlerRegistered(const QString& scheme, const QString& desktopId, const QString& name,
                                  const QString& executable, const QString& iconName, const QString& categories)
{
    const SchemeHandlerEntry handler = schemeHandlerEntry(scheme, desktopId, name, executable, iconName, categories);
    if (readAll(handler.path) != handler.text)
        return false;
    bool inDefaults = false;
    for (const QString& line : QString::fromUtf8(readAll(mimeappsPath())).split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1Char('[')))
            inDefaults = trimmed == QLatin1String("[Default Applications]");
        else if (inDefaults && trimmed.section(QLatin1Char('='), 0, 0).trimmed() == handler.mime)
            return trimmed.section(QLatin1Char('='), 1).trimmed() == handler.file;
    }
    return false;
}

// Returns false when another application keeps the scheme; our entry file has been written by
// then, so the user can still choose it. It returns true once mimeapps.list names our entry, and
// repeating the call with the same values rewrites nothing.
bool registerURLSchemeHandler(const QString& scheme, const QString& desktopId, const QString& name,
                              const QString& executable, const QString& iconName, const QString& categories)
{
    const SchemeHandlerEntry handler = schemeHandlerEntry(scheme, desktopId, name, executable, iconName, categories);
    const QString& mime = handler.mime;
    const QString& file = handler.file;
    if (readAll(handler.path) != handler.text)
        writeFile(handler.path, handler.text);

    // Another installed application that opens these links stays their handler.
    DefaultApplications applications(ApplicationSearchPaths::fromEnvironment());
    if (const auto current = applications.defaultApplication(mime); current && current->id != file)
        return false;

    // Make it the default handler in the user's mimeapps.list, keeping the rest.
    const QString listPath = mimeappsPath();
    // Blank lines at the end are removed because a single line break is added back below; an
    // absent file becomes an empty list.
    QStringList lines = QString::fromUtf8(readAll(listPath)).split(QLatin1Char('\n'));
    while (!lines.isEmpty() && lines.last().trimmed().isEmpty())
        lines.removeLast();
    qsizetype group = -1;
    for (qsizetype i = 0; i < lines.size(); ++i)
        if (lines[i].trimmed() == QLatin1String("[Default Applications]"))
            group = i;
    const QString entry = mime + QLatin1Char('=') + file;
    if (group < 0) {
        lines << QStringLiteral("[Default Applications]") << entry;
    } else {
        // Stops at the next group header or the end, so i is also the place to insert. With the
        // header at 0, one other entry at 1 and the next group at 2, the new line goes in at 2 and
        // stays inside the group. Repeated lines for the type are all replaced.
        qsizetype i = group + 1;
        bool replaced = false;
        for (; i < lines.size() && !lines[i].trimmed().startsWith(QLatin1Char('[')); ++i) {
            if (lines[i].section(QLatin1Char('='), 0, 0).trimmed() == mime) {
                lines[i] = entry;
                replaced = true;
            }
        }
        if (!replaced)
            lines.insert(i, entry);
    }
    const QByteArray updated = (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8();
    if (readAll(listPath) != updated)
        writeFile(listPath, updated);
    return true;
}

} // namespace platform

#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace platform {

// A freedesktop.org desktop entry: the [Desktop Entry] group's keys.
struct DesktopEntry {
    QString id;    // "org.example.App.desktop"
    QString path;
    QHash<QString, QString> values; // unescaped

    QString value(const QString& key) const { return values.value(key); }
    QString name() const;  // Name in the current language, else Name
    QString icon() const { return value(QStringLiteral("Icon")); }
    // The id without ".desktop", used as the bundle identifier.
    QString bundleIdentifier() const;

    static std::optional<DesktopEntry> read(const QString& path, const QString& id = {});
    // Escapes a value for writing (\s, \n, \t, \r, \\).
    static QString escape(const QString& value);
    // Quotes one argument of an Exec line.
    static QString quoteExecArgument(const QString& argument);
};

// The applications folders of the XDG data folders, most important first.
QStringList applicationFolders();
// Where the entry of an application is, by its bundle identifier (its
// desktop-file id without ".desktop"): "<id>.desktop" in the first of
// `folders` that has it, where a "-" of the id may also stand for a
// subfolder ("a-b" as "a/b.desktop"). Empty when no folder has it, or when
// the id could name a file outside the folders ("/", or a "." or ".."
// subfolder). The file may still be unreadable.
QString desktopEntryPathForBundleIdentifier(const QString& bundleID, const QStringList& folders = applicationFolders());
// Finds the entry of an application by its WM_CLASS or executable.
std::optional<DesktopEntry> findDesktopEntry(const QString& wmInstance, const QString& wmClass,
                                             const QString& executable);

} // namespace platform

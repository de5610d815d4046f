/*
 * Asks the desktop's file manager over D-Bus to show files and falls back to opening their
 * folders. With no usable path or no bus connection, the callbacks run before
 * revealInFileManager() returns; otherwise they run later from the event loop, so callers must
 * cope with both. When both callbacks run, `failed` comes before `done`.
 */
#include "Platform/Desktop/FileManager.h"

#include "Platform/Core/Error.h"
#include "Platform/Desktop/Workspace.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUrl>

#include <optional>

Q_LOGGING_CATEGORY(lcFileManager, "app.velmo.Desktop.FileManager")

namespace platform {

namespace {

// Opens each file's folder; the description of the first failure, if any.
std::optional<QString> openFolders(const QStringList& paths)
{
    // Keeps the order of first appearance: /a/x, /a/y and /b/z open /a and /b once each.
    QStringList folders;
    for (const QString& path : paths) {
        const QString folder = QFileInfo(path).absolutePath();
        if (!folders.contains(folder))
            folders << folder;
    }
    std::optional<QString> failure;
    for (const QString& folder : std::as_const(folders)) {
        // Caught per folder, so one that fails does not keep the rest from opening.
        try {
            openURL(QUrl::fromLocalFile(folder));
        } catch (const Error& error) {
            qCWarning(lcFileManager).noquote() << "Opening a folder failed:" << openFailureInWords(error);
            if (!failure)
                failure = error.localizedDescription();
        }
    }
    return failure;
}

} // namespace

void revealInFileManager(const QStringList& paths, const QDBusConnection& bus,
                         std::function<void(bool shownByFileManager)> done, std::function<void(const QString&)> failed)
{
    QStringList files;
    QStringList uris;
    for (const QString& path : paths) {
        // A relative path would depend on this process' working folder, so it is dropped.
        if (!QDir::isAbsolutePath(path) || files.contains(path))
            continue;
        files << path;
        uris << QUrl::fromLocalFile(QDir::cleanPath(path)).toString(QUrl::FullyEncoded);
    }
    if (files.isEmpty()) {
        if (done)
            done(false);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("/org/freedesktop/FileManager1"),
                                                       QStringLiteral("org.freedesktop.FileManager1"),
                                                       QStringLiteral("ShowItems"));
    call << uris << QString();
    if (!bus.isConnected()) {
        const std::optional<QString> failure = openFolders(files);
        if (failure && failed)
            failed(*failure);
        if (done)
            done(false);
        return;
    }
    // No answer within 5000 ms counts as an error and leads to the fallback. The callbacks are
    // captured by copy because they outlive this call.
    auto* watcher = new QDBusPendingCallWatcher(QDBusConnection(bus).asyncCall(call, 5000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, files, done, failed] {
        // Deleted later, not here: the watcher is still emitting this signal and is read again
        // below.
        watcher->deleteLater();
        const bool shown = !watcher->isError();
        if (!shown) {
            qCInfo(lcFileManager) << "No file manager showed the items:" << watcher->error().name();
            const std::optional<QString> failure = openFolders(files);
            if (failure && failed)
                failed(*failure);
        }
        if (done)
            done(shown);
    });
}

} // namespace platform

/*
 * Finds the file or link behind a history item and hands it to the desktop: to name an application
 * in a menu title, to open it, or to show it in the file manager. fileURL resolves the stored
 * bookmark and lets a failure through, while the menu, open and show functions go through
 * resolvedFile, which turns that failure into nothing. The bus for the file manager is one shared
 * setting that applies to later calls of fileManagerBus.
 */
#include "Velmo/PasteBack/PasteItemOpening.h"

#include "Platform/Core/Localization.h"
#include "Platform/Desktop/FileBookmark.h"
#include "Platform/Desktop/FileManager.h"
#include "Platform/Desktop/Workspace.h"
#include "VelmoKit/Model/PasteItemModel.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcItemOpening, "app.velmo.Velmo.ItemOpening")

using platform::ManagedObject;

namespace pasteitem {

namespace {

std::optional<QUrl> linkOf(const ManagedObject& item)
{
    const std::optional<platform::Url> url = getURL(item);
    if (!url)
        return std::nullopt;
    const QUrl link(url->absoluteString());
    return link.isValid() ? std::optional<QUrl>(link) : std::nullopt;
}

// Catches the error of a bookmark that no longer resolves, so one lost file neither breaks a menu
// nor stops a loop over several items.
std::optional<QUrl> resolvedFile(const ManagedObject& item)
{
    try {
        return fileURL(item);
    } catch (const platform::Error&) {
        return std::nullopt;
    }
}

} // namespace

std::optional<QUrl> fileURL(const ManagedObject& item)
{
    const QByteArray bookmark = item.value(QStringLiteral("fileUrlData")).toByteArray();
    if (bookmark.isEmpty())
        return std::nullopt;
    const platform::FileBookmark::Resolved resolved = platform::FileBookmark::resolve(bookmark);
    // A stale bookmark has still resolved, so its path is used; staleness is only logged.
    if (resolved.isStale)
        qCDebug(lcItemOpening) << "File bookmark is stale";
    return QUrl::fromLocalFile(resolved.path);
}

std::optional<QString> openMenuTitle(const ManagedObject& item, platform::DefaultApplications& applications)
{
    const std::optional<QUrl> link = linkOf(item);
    if (!link)
        return std::nullopt;
    const std::optional<platform::DesktopEntry> app = applications.applicationForURL(*link);
    if (app && link->isLocalFile() && link->toLocalFile() == app->path)
        return platform::localized(QStringLiteral("common.open"), QStringLiteral("Open"));
    // Without an application for the link there is nothing to offer.
    if (!app)
        return std::nullopt;
    // "Browser" stands in for an application whose entry has no name. A link without an
    // application has already returned above.
    const QString name = !app->name().isEmpty() ? app->name()
                                                 : platform::localized(QStringLiteral("common.browser"), QStringLiteral("Browser"));
    return platform::formatLocalized(platform::localized(QStringLiteral("common.open-with-%@"), QStringLiteral("Open with %@")),
                                     {name});
}

std::optional<QString> openFileMenuTitle(const ManagedObject& item, platform::DefaultApplications& applications)
{
    const std::optional<QUrl> file = resolvedFile(item);
    if (!file)
        return std::nullopt;
    const std::optional<platform::DesktopEntry> app = applications.applicationForURL(*file);
    if (!app)
        return std::nullopt;
    const QString name = app->name().isEmpty() ? QStringLiteral("Unknown App") : app->name();
    return platform::formatLocalized(
        platform::localized(QStringLiteral("common.open-file-with-%@"), QStringLiteral("Open File with %@")), {name});
}

bool hasResolvedFile(const ManagedObject& item)
{
    return resolvedFile(item).has_value();
}

int openItems(const QList<platform::ObjectPtr>& items)
{
    int failed = 0;
    for (const platform::ObjectPtr& item : items) {
        if (!item)
            continue;
        // The file wins over the link. An item whose bookmark fails to resolve still gets its link
        // tried.
        std::optional<QUrl> target = resolvedFile(*item);
        if (!target)
            target = linkOf(*item);
        if (!target)
            continue;
        // The error is caught per item, so the rest are still opened. With three items, one
        // refused and one with neither file nor link, the result is 1, because skipped items are
        // not failures.
        try {
            platform::openURL(*target);
        } catch (const platform::Error& error) {
            qCWarning(lcItemOpening).noquote() << "Opening an item failed:" << platform::openFailureInWords(error);
            ++failed;
        }
    }
    return failed;
}

namespace {
// Holds the bus in a function-local static, created on first use. It returns a reference so that
// setFileManagerBus can assign through it; while it is empty, fileManagerBus falls back to the
// session bus.
std::optional<QDBusConnection>& fileManagerBusOverride()
{
    static std::optional<QDBusConnection> bus;
    return bus;
}
} // namespace

QDBusConnection fileManagerBus()
{
    return fileManagerBusOverride() ? *fileManagerBusOverride() : QDBusConnection::sessionBus();
}

void setFileManagerBus(const QDBusConnection& bus)
{
    fileManagerBusOverride() = bus;
}

bool showItemsInFileManager(const QList<platform::ObjectPtr>& items, const QDBusConnection& bus)
{
    QStringList paths;
    for (const platform::ObjectPtr& item : items) {
        if (!item)
            continue;
        if (const std::optional<QUrl> file = resolvedFile(*item))
            paths << file->toLocalFile();
    }
    // Checked before the file manager is asked, so the bus is not used when no item has a file.
    if (paths.isEmpty())
        return false;
    platform::revealInFileManager(paths, bus);
    return true;
}

} // namespace pasteitem

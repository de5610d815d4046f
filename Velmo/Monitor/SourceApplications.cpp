#include "Velmo/Monitor/SourceApplications.h"

#include "Platform/Core/Logging.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMutex>
#include <QSettings>

using namespace platform;

VELMO_LOGGING_CATEGORY(lcSourceApplication, "app.velmo.Velmo.Application")

namespace sourceapplications {

namespace {

QMutex& handlerLock()
{
    static QMutex lock;
    return lock;
}
std::function<void(const ObjectID&, const QDateTime&)>& handlerSlot()
{
    static std::function<void(const ObjectID&, const QDateTime&)> handler;
    return handler;
}

QStringList dataFolders()
{
    QStringList bases;
    bases << qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    bases << dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return bases;
}

// The theme folders of `theme` in lookup order (~/.icons first, as desktops
// look icons up).
QStringList themeFolders(const QString& theme)
{
    QStringList folders{QDir::homePath() + QStringLiteral("/.icons/") + theme};
    for (const QString& base : dataFolders())
        folders << base + QStringLiteral("/icons/") + theme;
    return folders;
}

// The user's icon theme, the themes it inherits from, and hicolor last.
QStringList themeChain()
{
    QStringList chain;
    QStringList pending;
    const QString current = QIcon::themeName();
    if (!current.isEmpty())
        pending << current;
    while (!pending.isEmpty() && chain.size() < 8) {
        const QString theme = pending.takeFirst();
        if (theme.isEmpty() || chain.contains(theme) || theme == QLatin1String("hicolor"))
            continue;
        chain << theme;
        for (const QString& folder : themeFolders(theme)) {
            const QString index = folder + QStringLiteral("/index.theme");
            if (!QFileInfo::exists(index))
                continue;
            const QSettings settings(index, QSettings::IniFormat);
            pending << settings.value(QStringLiteral("Icon Theme/Inherits")).toStringList();
            break;
        }
    }
    chain << QStringLiteral("hicolor");
    return chain;
}

// Where application icons are looked for: the themes' scalable icons first,
// then their bitmaps from large to small, then the pixmaps folders.
QStringList iconFolders()
{
    static const char* const sizes[] = {"scalable", "512x512", "256x256", "192x192", "128x128", "96x96", "72x72",
                                        "64x64", "48x48", "36x36", "32x32", "24x24", "22x22", "16x16"};
    QStringList folders;
    for (const QString& theme : themeChain())
        for (const QString& root : themeFolders(theme))
            if (QFileInfo(root).isDir())
                for (const char* size : sizes)
                    folders << root + QLatin1Char('/') + QLatin1String(size) + QStringLiteral("/apps");
    for (const QString& base : dataFolders())
        folders << base + QStringLiteral("/pixmaps");
    return folders;
}

// Scalable icons are drawn at this size; bitmaps larger than it are scaled down.
constexpr int kStoredIconSize = 128;

std::optional<QByteArray> encodeImage(const QString& path)
{
    QImageReader reader(path);
    reader.setAllocationLimit(64);
    QSize size = reader.size();
    if (size.isValid() && (path.endsWith(QLatin1String(".svg")) || path.endsWith(QLatin1String(".svgz"))
                           || size.width() > kStoredIconSize || size.height() > kStoredIconSize))
        reader.setScaledSize(size.scaled(kStoredIconSize, kStoredIconSize, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    if (image.isNull())
        return std::nullopt;
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG"))
        return std::nullopt;
    return png;
}

// The PNG of each icon file met so far, by path, kept while the file's
// modification time and size stay the same: every copy names the icon of
// its application, and reading, decoding and encoding it each time would
// cost far more than the rest of the capture.
struct EncodedIcon {
    QDateTime modified;
    qint64 size = -1;
    std::optional<QByteArray> png;
};

std::optional<QByteArray> encodeFile(const QString& path)
{
    static QMutex lock;
    static QHash<QString, EncodedIcon> cache;
    const QFileInfo info(path);
    const QDateTime modified = info.lastModified();
    const qint64 size = info.size();
    {
        QMutexLocker locker(&lock);
        const auto found = cache.constFind(path);
        if (found != cache.cend() && found->modified == modified && found->size == size)
            return found->png;
    }
    EncodedIcon entry{modified, size, encodeImage(path)};
    QMutexLocker locker(&lock);
    // Few applications copy; a bound keeps a long session's cache small.
    if (cache.size() >= 64)
        cache.clear();
    cache.insert(path, entry);
    return entry.png;
}

// The application record with `bundleID`, or null. The record found for an
// identifier is remembered and used again while it exists in the context's
// store with that identifier: every copy names its application, and a query
// by identifier cost more than the rest of the copy's lookup. Used on a
// capture's own context, which holds no record deleted elsewhere.
ObjectPtr findApplication(const QString& bundleID, ManagedObjectContext& context)
{
    static QMutex lock;
    static QHash<QString, ObjectID> known;
    ObjectID id;
    {
        QMutexLocker locker(&lock);
        id = known.value(bundleID);
    }
    // An identifier of another model (one of a store closed since) is never
    // looked into.
    const PersistentStoreCoordinator* coordinator = context.persistentStoreCoordinator();
    if (!id.isNull() && coordinator && id.entity() == coordinator->model().entityNamed(Application::entityName)) {
        ObjectPtr app;
        try {
            app = context.existingObject(id); // throws when deleted or gone
        } catch (const Error&) {
        }
        if (app && app->value(QStringLiteral("bundleID")).toString() == bundleID)
            return app;
    }
    ObjectPtr app = application::findApplication(bundleID, context);
    QMutexLocker locker(&lock);
    if (app && !app->objectID().isTemporaryID()) {
        // Few applications copy; a bound keeps a long session's table small.
        if (known.size() >= 256)
            known.clear();
        known.insert(bundleID, app->objectID());
    } else {
        known.remove(bundleID);
    }
    return app;
}

} // namespace

std::optional<QByteArray> iconData(const QString& iconName)
{
    if (iconName.isEmpty())
        return std::nullopt;
    if (QFileInfo(iconName).isAbsolute())
        return encodeFile(iconName);
    if (iconName.contains(QLatin1Char('/')))
        return std::nullopt;
    // The file a name was found at, with the theme and when: looked up again
    // after a minute, or at once when the file is gone or no longer decodes.
    // The lookup reads the theme files and tries every theme folder, and each
    // copy names its application's icon.
    struct Found {
        QString path;
        qint64 at = 0;
    };
    static QMutex lock;
    static QHash<QString, Found> found;
    const QString key = QIcon::themeName() + QLatin1Char('\n') + iconName;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    {
        QMutexLocker locker(&lock);
        const auto it = found.constFind(key);
        const Found known = it == found.cend() ? Found{} : *it;
        locker.unlock();
        if (!known.path.isEmpty() && now - known.at >= 0 && now - known.at < 60000 && QFileInfo::exists(known.path))
            if (auto png = encodeFile(known.path))
                return png;
    }
    for (const QString& folder : iconFolders()) {
        for (const char* ext : {".svg", ".png", ".svgz", ".xpm"}) {
            const QString path = folder + QLatin1Char('/') + iconName + QLatin1String(ext);
            if (QFileInfo::exists(path))
                if (auto png = encodeFile(path)) {
                    QMutexLocker locker(&lock);
                    if (found.size() >= 64)
                        found.clear();
                    found.insert(key, Found{path, now});
                    return png;
                }
        }
    }
    QMutexLocker locker(&lock);
    found.remove(key);
    return std::nullopt;
}

void setIconInvalidationHandler(std::function<void(const ObjectID&, const QDateTime&)> handler)
{
    QMutexLocker locker(&handlerLock());
    handlerSlot() = std::move(handler);
}

void updateIconIfChanged(const ObjectPtr& application, const std::optional<QByteArray>& icon)
{
    if (!application || !icon)
        return;
    const QVariant stored = application->value(QStringLiteral("icon"));
    if (!stored.isNull() && stored.toByteArray().size() == icon->size())
        return;
    qCDebug(lcSourceApplication) << "icon data seems changed, now update";
    const QDateTime oldDate = application->value(QStringLiteral("updateDate")).toDateTime();
    application->setValue(QStringLiteral("icon"), *icon);
    application->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc());
    PasteItemImageCache::shared().invalidateAppIcon(application->objectID(),
                                                    oldDate.isValid() ? std::optional<QDateTime>(oldDate) : std::nullopt);
    std::function<void(const ObjectID&, const QDateTime&)> handler;
    {
        QMutexLocker locker(&handlerLock());
        handler = handlerSlot();
    }
    if (handler)
        handler(application->objectID(), oldDate);
}


ObjectPtr findOrCreate(const QString& desktopEntryPath, ManagedObjectContext& context)
{
    const QFileInfo info(desktopEntryPath);
    const auto entry = DesktopEntry::read(desktopEntryPath, info.fileName());
    if (!entry)
        return nullptr;
    const QString bundleID = entry->bundleIdentifier();
    if (bundleID.isEmpty())
        return nullptr;
    const auto icon = iconData(entry->icon());
    qCDebug(lcSourceApplication).noquote() << QStringLiteral("Get or application from app url: %1) iconData: %2")
                                            .arg(desktopEntryPath)
                                            .arg(icon ? icon->size() : 0);
    if (auto found = findApplication(bundleID, context)) {
        updateIconIfChanged(found, icon);
        return found;
    }
    auto app = context.insertNewObject(Application::entityName);
    app->setValue(QStringLiteral("bundleID"), bundleID);
    if (icon)
        app->setValue(QStringLiteral("icon"), *icon);
    app->setValue(QStringLiteral("name"), info.completeBaseName());
    app->setValue(QStringLiteral("path"), desktopEntryPath);
    app->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc());
    return app;
}

ObjectPtr findOrCreate(const RunningApplication& running, ManagedObjectContext& context)
{
    if (running.bundleIdentifier.isEmpty())
        return nullptr;
    std::optional<QByteArray> icon;
    if (!running.desktopEntryPath.isEmpty()) {
        icon = iconData(running.iconName);
        qCDebug(lcSourceApplication).noquote() << QStringLiteral("Get or create application from app url: %1) iconData: %2")
                                                .arg(running.desktopEntryPath)
                                                .arg(icon ? icon->size() : 0);
    }
    if (auto found = findApplication(running.bundleIdentifier, context)) {
        updateIconIfChanged(found, icon);
        return found;
    }
    qCDebug(lcSourceApplication).noquote() << "Create application with bundle identifier" << running.bundleIdentifier;
    auto app = context.insertNewObject(Application::entityName);
    app->setValue(QStringLiteral("bundleID"), running.bundleIdentifier);
    if (icon)
        app->setValue(QStringLiteral("icon"), *icon);
    app->setValue(QStringLiteral("name"), running.name.isEmpty() ? running.bundleIdentifier : running.name);
    if (!running.desktopEntryPath.isEmpty())
        app->setValue(QStringLiteral("path"), running.desktopEntryPath);
    app->setValue(QStringLiteral("updateDate"), QDateTime::currentDateTimeUtc());
    return app;
}

const QStringList& defaultExclusionEntryIDs()
{
    // Linux counterparts of the platform's password keepers.
    static const QStringList ids{
        QStringLiteral("org.gnome.World.Secrets.desktop"),
        QStringLiteral("org.gnome.seahorse.Application.desktop"),
        QStringLiteral("1password.desktop"),
        QStringLiteral("org.keepassxc.KeePassXC.desktop"),
    };
    return ids;
}

void createDefaultAppExclusionRules(ManagedObjectContext& context)
{
    for (const QString& id : defaultExclusionEntryIDs()) {
        QString path;
        for (const QString& folder : applicationFolders()) {
            const QString candidate = folder + QLatin1Char('/') + id;
            if (QFileInfo::exists(candidate)) {
                path = candidate;
                break;
            }
        }
        if (path.isEmpty())
            continue;
        auto app = findOrCreate(path, context);
        if (!app)
            continue;
        const QString bundleID = app->value(QStringLiteral("bundleID")).toString();
        if (bundleID.isEmpty())
            continue;
        if (application::fetchExcludeRule(bundleID, context))
            continue;
        auto rule = context.insertNewObject(ExcludeRule::entityName);
        rule->setValue(QStringLiteral("enabled"), true);
        rule->setToOne(QStringLiteral("app"), app);
    }
}

} // namespace sourceapplications

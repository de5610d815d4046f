#include "Velmo/Monitor/SourceApplications.h"

#include "Platform/Core/Logging.h"
#include "Platform/Desktop/DesktopEntry.h"
#include "VelmoKit/Media/PasteItemImageCache.h"
#include "VelmoKit/Model/PasteItemModel.h"
#include "VelmoKit/Store/StoreModel.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QMutex>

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

QStringList iconFolders()
{
    QStringList bases;
    const QString home = qEnvironmentVariable("XDG_DATA_HOME", QDir::homePath() + QStringLiteral("/.local/share"));
    bases << home;
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    bases << dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    QStringList folders;
    static const char* const sizes[] = {"256x256", "128x128", "96x96", "64x64", "48x48", "32x32"};
    for (const QString& base : bases)
        for (const char* size : sizes)
            folders << base + QStringLiteral("/icons/hicolor/") + QLatin1String(size) + QStringLiteral("/apps");
    for (const QString& base : bases)
        folders << base + QStringLiteral("/pixmaps");
    return folders;
}

std::optional<QByteArray> encodeImage(const QString& path)
{
    QImageReader reader(path);
    reader.setAllocationLimit(64);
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

} // namespace

std::optional<QByteArray> iconData(const QString& iconName)
{
    if (iconName.isEmpty())
        return std::nullopt;
    if (QFileInfo(iconName).isAbsolute())
        return encodeFile(iconName);
    if (iconName.contains(QLatin1Char('/')))
        return std::nullopt;
    for (const QString& folder : iconFolders()) {
        for (const char* ext : {".png", ".xpm"}) {
            const QString path = folder + QLatin1Char('/') + iconName + QLatin1String(ext);
            if (QFileInfo::exists(path))
                return encodeFile(path);
        }
    }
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
    if (auto found = application::findApplication(bundleID, context)) {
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
    if (auto found = application::findApplication(running.bundleIdentifier, context)) {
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
